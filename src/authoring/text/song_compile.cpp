// Text to container: every value is encoded by its stream's element type,
// each command's values in the order the loader reads them. Any problem is
// reported with the position of the node that caused it. With "streams:
// smallest" the values of the streams whose format can follow them are
// gathered first and the formats chosen afterwards.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "authoring/text/compile_failure.h"
#include "authoring/text/smallest_formats.h"
#include "authoring/text/song_resolve.h"
#include "authoring/text/song_text.h"
#include "authoring/text/text_values.h"
#include "engine/memory/arena.h"
#include "engine/song/commands.h"
#include "engine/song/load.h"
#include "engine/song/object_table.h"

namespace ks::authoring {
namespace {

// Builds the bytes or values of each stream from a parsed YAML tree, joins them into one container
// and has the loader accept it before handing it out. CompileSong and PlanSongFormats both go
// through RunCompiler, which parses, applies the conveniences and lends one Compiler to a step.
// Gather has to run before Encode or Plan: it settles the formats, walks the commands and records
// the marks a later overflow report needs. Problems travel as CompileFailure with a YAML mark and
// become text in RunCompiler alone.
constexpr std::size_t kCheckArenaSize = std::size_t{1} << 22;
// Bounds the mutual recursion of List and Command. The song's own list is depth 0, so lists at
// depths 0 to 63 compile and one at depth 64 is refused.
constexpr int kMaxDepth = 64;

std::string FormatText(StreamFormat f) {
  return "reader kind " + std::to_string(f.readerKind) + ", element type " + std::to_string(f.elementType);
}

// A mapping's entries by key, refusing unknown and repeated keys.
class Fields {
 public:
  // A null node counts as an empty mapping, so a command written without a body simply has every
  // key absent. The mapping is walked entry by entry instead of looked up by name, because that is
  // what lets a repeated key be seen and refused.
  Fields(const YAML::Node& node, const std::string& what, std::vector<std::string> known) : node_(node) {
    if (node.IsNull()) return;
    if (!node.IsMap()) throw CompileFailure{node.Mark(), what + " must be a mapping, not " + NodeKind(node)};
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      if (!key.IsScalar()) throw CompileFailure{key.Mark(), "keys of " + what + " must be plain names"};
      const std::string name = key.Scalar();
      if (std::find(known.begin(), known.end(), name) == known.end())
        throw CompileFailure{key.Mark(), "unknown key '" + name + "' in " + what + Suggestion(name, known)};
      if (entries_.count(name) != 0) throw CompileFailure{key.Mark(), "key '" + name + "' appears twice in " + what};
      entries_.emplace(name, entry.second);
    }
  }

  // Tells a missing key (nullopt) from a key written with nothing after it (a null node). Callers
  // rely on the difference: Rows takes both as no rows, while Field uses its default for a missing
  // key and hands a null node on to be parsed.
  std::optional<YAML::Node> Get(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  YAML::Mark Mark() const { return node_.Mark(); }

 private:
  YAML::Node node_;
  std::map<std::string, YAML::Node> entries_;
};

std::string ScalarText(const YAML::Node& node, const char* expected) {
  if (!node.IsScalar()) throw CompileFailure{node.Mark(), std::string("expected ") + expected + ", found " + NodeKind(node)};
  return node.Scalar();
}

// Far beyond any field; each field's own range is checked where it is filled.
constexpr std::int64_t kMaxTextInteger = std::int64_t{1} << 40;

// The bounds passed here, 2^40 either way, leave a 64-bit integer plenty of headroom, for example
// for the running sums in EventRows.
std::int64_t ParseInteger(const YAML::Node& node) { return IntegerValue(node, "", -kMaxTextInteger, kMaxTextInteger); }

// In a float field, hexadecimal text gives the stored element itself and not a number to be
// converted. "0x" alone is too short to count; it goes on to the number parsers, which stop at the
// x and refuse it.
bool IsRawText(const std::string& text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A remark that doesn't stop the compilation. It keeps the bare mark, because the file name is
// added in RunCompiler once the whole step has succeeded.
struct CompileWarning {
  YAML::Mark mark;
  std::string message;
};

// Each write appends to its stream, so the order in which the methods run is the order of the
// values within a stream and must follow the loader's. A settled stream collects bytes in
// streams_; an open one collects numbers in values_ with a matching entry in marks_. The formats
// must not change once the first value is written.
class Compiler {
 public:
  // All streams start in their default formats, so a "streams" mapping needs to name just those
  // that differ. The progress function is kept by reference and must outlive the compiler.
  Compiler(const YAML::Node& root, const std::function<void(double)>& progress) : root_(root), progress_(progress) {
    for (int s = 0; s < kStreamCount; ++s) format_[s] = DefaultStreamFormat(s);
  }

  const std::vector<CompileWarning>& Warnings() const { return warnings_; }

  // The song's streams; under "streams: smallest" the choosable ones hold
  // values, their formats still open.
  SongStreams Gather() {
    Fields top(root_, "the song file", {"streams", "song", "end", "unread", "tail"});
    if (root_.IsNull()) throw CompileFailure{root_.Mark(), "the file holds no song"};
    // Formats come before anything is written, since Width, Open and every range check read them.
    if (auto streams = top.Get("streams")) Formats(*streams);
    const auto song = top.Get("song");
    if (song) List(*song, 0);
    // The outermost list ends as a nested one does, with code 0 and then an argument, which is 0
    // unless "end" gives another. Without a song node the root supplies the position for errors.
    Local(sCommandCode, 0, song ? *song : root_, "the end of the song");
    const auto end = top.Get("end");
    Local(sCommandArgument, end ? ParseInteger(*end) : 0, end ? *end : root_, "end");
    // These bytes go in after all commands, so they land behind everything the song itself put in
    // the same streams.
    if (auto unread = top.Get("unread")) Unread(*unread);

    // The buffers are moved out, which leaves the compiler without its values: Gather serves once
    // per compiler. marks_ stays behind on purpose, because Overflow looks positions up there
    // during Encode or Plan.
    SongStreams streams;
    for (int s = 0; s < kStreamCount; ++s) {
      streams.format[s] = format_[s];
      streams.bytes[s] = std::move(streams_[s]);
      streams.open[s] = Open(s);
      streams.values[s] = std::move(values_[s]);
    }
    if (auto tail = top.Get("tail")) streams.tail = Base64Value(*tail, "'tail'");
    return streams;
  }

  // The container, with a plan for the open formats when one is given.
  std::vector<std::uint8_t> Encode(const SongStreams& streams, const FormatPlan* plan) {
    // With fixed formats a given plan is ignored. Put and PutBytes have already refused any stream
    // that outgrew its length, so the bytes meet what AssembleContainer asks of its caller.
    if (!smallest_) {
      const std::vector<std::uint8_t>* bytes[kStreamCount];
      for (int s = 0; s < kStreamCount; ++s) bytes[s] = &streams.bytes[s];
      return AssembleContainer(streams.format, bytes, streams.tail);
    }
    std::vector<std::uint8_t> out;
    StreamOverflow overflow;
    const bool fits = plan != nullptr ? FinishSmallest(streams, *plan, out, overflow)
                                      : EncodeSmallest(streams, out, overflow, nullptr, progress_);
    if (!fits) Overflow(overflow);
    return out;
  }

  // Under fixed formats there is nothing to choose, and the plan is left as it was.
  void Plan(const SongStreams& streams, FormatPlan& plan) {
    StreamOverflow overflow;
    if (smallest_ && !PlanSmallest(streams, plan, overflow, progress_)) Overflow(overflow);
  }

 private:
  // The index of the value that no longer fits is also the index of its mark, because Record adds
  // to both lists together. An index past the end falls back to the last mark, and a stream
  // without marks to the root.
  [[noreturn]] void Overflow(const StreamOverflow& overflow) const {
    const std::vector<YAML::Mark>& marks = marks_[overflow.stream];
    throw CompileFailure{marks.empty() ? root_.Mark() : marks[std::min(overflow.value, marks.size() - 1)],
                         "stream " + std::to_string(overflow.stream) +
                             " outgrows its 65,535 bytes here in every format that holds its values"};
  }

  // A width of 0 means that the stream reads nothing under its format. Field, Row, Integer and
  // others test for it before they write, and the shifts by 8 * width - 1 elsewhere depend on
  // that.
  std::uint32_t Width(int stream) const { return FieldWidth(stream, format_[stream]); }

  // Under "streams: smallest" a choosable stream gathers values, not bytes.
  bool Open(int stream) const { return smallest_ && IsChoosableStream(stream); }

  // Values and marks must grow in step, one mark for each value, or Overflow would name the wrong
  // place.
  void Record(int stream, std::int64_t value, const YAML::Mark& mark) {
    values_[stream].push_back(value);
    marks_[stream].push_back(mark);
  }

  // Stores the low bytes of raw, lowest first: 0x1234 with width 2 becomes 34 12. The length is
  // checked before the first byte goes in, so an element is stored whole or not at all; a stream
  // of 65,534 bytes refuses a 2-byte element. The width can be 4 at most, as raw has 32 bits.
  void Put(int stream, std::uint32_t raw, std::uint32_t width, const YAML::Node& at) {
    std::vector<std::uint8_t>& bytes = streams_[stream];
    if (bytes.size() + width > kMaxStreamLength)
      throw CompileFailure{at.Mark(), "stream " + std::to_string(stream) + " outgrows its 65,535 bytes here"};
    for (std::uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  }

  void PutBytes(int stream, const std::vector<std::uint8_t>& data, const YAML::Node& at) {
    if (streams_[stream].size() + data.size() > kMaxStreamLength)
      throw CompileFailure{at.Mark(), "stream " + std::to_string(stream) + " outgrows its 65,535 bytes here"};
    streams_[stream].insert(streams_[stream].end(), data.begin(), data.end());
  }

  // An integer of a stream under its format: range-checked against the
  // element's width and signedness, or in an open stream against its field's.
  void Integer(int stream, std::int64_t value, const YAML::Node& at, const std::string& what,
               const YAML::Mark* mark = nullptr) {
    // An open stream has no final width yet, so the current format's range would be the wrong
    // limit. The field's own range applies, and whichever format is chosen later has to hold the
    // value.
    if (Open(stream)) {
      const IntegerRange range = FieldRange(stream);
      if (value < range.low || value > range.high)
        throw CompileFailure{at.Mark(), what + " " + std::to_string(value) + " is outside " +
                                            std::to_string(range.low) + " to " + std::to_string(range.high) +
                                            ", the range of its field"};
      // A defaulted value arrives with an empty node that has no position, hence the separate mark
      // from Value.
      return Record(stream, value, mark != nullptr ? *mark : at.Mark());
    }
    const std::uint32_t width = Width(stream);
    // A stream that reads nothing yields 0 to the loader, so 0 needs no bytes, and any other value
    // would be lost.
    if (width == 0) {
      if (value == 0) return;
      throw CompileFailure{at.Mark(), what + " can't be stored: stream " + std::to_string(stream) +
                                          " reads nothing under " + FormatText(format_[stream])};
    }
    // Computed in 64 bits so that a width of 4 works too. Width 1 gives 0 to 255 unsigned or -128
    // to 127 signed; width 4 unsigned reaches 4,294,967,295.
    std::int64_t low = 0;
    std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
    if (IsSignedRead(format_[stream])) {
      low = -(std::int64_t{1} << (8 * width - 1));
      high = (std::int64_t{1} << (8 * width - 1)) - 1;
    }
    if (value < low || value > high)
      throw CompileFailure{at.Mark(), what + " " + std::to_string(value) + " is outside " + std::to_string(low) +
                                          " to " + std::to_string(high) + ", the range of " +
                                          (low < 0 ? "a signed " : "an unsigned ") + std::to_string(8 * width) +
                                          "-bit value"};
    // The cast keeps the two's complement pattern and Put cuts it to the width: -2 in two bytes
    // becomes 0xFFFFFFFE and is stored as FE FF.
    Put(stream, static_cast<std::uint32_t>(value), width, at);
  }

  // A value the loader keeps in a local (codes, arguments, sizes, counts):
  // 0 is all a stream that reads nothing can give, which Integer allows.
  void Local(int stream, std::int64_t value, const YAML::Node& at, const std::string& what) {
    Integer(stream, value, at, what);
  }

  // Takes one of three ways: hexadecimal text is the element itself, a 32-bit float element is
  // parsed directly, and a scaled element is counted in steps. A fallback skips the text and is
  // converted like a parsed number. All but values beyond the steps' range end in FloatElement,
  // which decides between bytes and a recorded value.
  void Float(int stream, const YAML::Node& node, std::optional<double> fallback, const std::string& what) {
    const StreamFormat f = format_[stream];
    const std::uint32_t width = Width(stream);
    const double scale = FloatScale(f.elementType);
    // A scale of 0 marks an element type without a fixed step; of those, the plain 32-bit float
    // alone is accepted. Later code divides by the scale, so this test has to come first.
    if (f.readerKind != kReadFloat1 || (scale == 0.0 && f.elementType != kElemF32))
      throw CompileFailure{node.Mark(), what + " needs a float format for stream " + std::to_string(stream) +
                                            ", not " + FormatText(f)};
    // The shift is done in 64 bits because a width of 4 would shift a 32-bit one out of range.
    // Width 2 gives 0xFFFF.
    const std::uint64_t mask = (std::uint64_t{1} << (8 * width)) - 1;
    if (!fallback) {
      const std::string text = ScalarText(node, "a number");
      if (IsRawText(text)) {
        // The check is against the unsigned pattern, not a signed value: with two bytes, 0xFFFF
        // fits and stands for -1 step, while 0x10000 is refused.
        const std::int64_t raw = ParseInteger(node);
        if (raw < 0 || static_cast<std::uint64_t>(raw) > mask)
          throw CompileFailure{node.Mark(), what + ": the stored element " + text + " does not fit " +
                                                std::to_string(width) + " bytes"};
        return FloatElement(stream, static_cast<std::uint32_t>(raw), node);
      }
      if (f.elementType == kElemF32) {
        float v = 0;
        // std::from_chars takes no leading plus sign, so it is dropped first. The text is parsed
        // straight into a float, since going through a double would round twice and could end on
        // the neighbouring float.
        const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size())
          throw CompileFailure{node.Mark(), "expected a number for " + what + ", found '" + text + "'"};
        if (r.ec == std::errc::result_out_of_range)
          throw CompileFailure{node.Mark(), what + " " + text + " is out of range for a 32-bit float"};
        return FloatElement(stream, std::bit_cast<std::uint32_t>(v), node);
      }
    }
    double v = 0;
    if (fallback) {
      v = *fallback;
    } else {
      const std::string text = node.Scalar();
      const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
        throw CompileFailure{node.Mark(), "expected a number for " + what + ", found '" + text + "'"};
    }
    if (f.elementType == kElemF32)
      return FloatElement(stream, std::bit_cast<std::uint32_t>(static_cast<float>(v)), node);
    // Scaled types hold whole steps; a value between steps takes the nearest.
    const double steps = std::nearbyint(v / scale);
    // The limits are counted in steps, not in values: a width of 2 gives -32768 to 32767. If a
    // step were 1/256, the value 0.5 would be step 128 and the highest value 127.99609375.
    const double low = -std::ldexp(1.0, 8 * static_cast<int>(width) - 1);
    const double high = std::ldexp(1.0, 8 * static_cast<int>(width) - 1) - 1;
    // Written as a negated range test so that a step count that is not a number would fail it as
    // well.
    if (!(steps >= low && steps <= high) && Open(stream)) {
      // Beyond the default format's range the value stands for itself, and
      // only formats that hold it exactly are chosen.
      float exact = static_cast<float>(v);
      // The text is parsed again, this time as a float, to avoid rounding first to a double and
      // then to a float. It has already passed as a complete number above, so what can still fail
      // is the range.
      if (!fallback) {
        const std::string text = node.Scalar();
        const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), exact);
        if (r.ec != std::errc())
          throw CompileFailure{node.Mark(), what + " " + text + " is out of range for a 32-bit float"};
      }
      return Record(stream, FloatBits(exact), node.Mark());
    }
    if (!(steps >= low && steps <= high)) {
      char range[96];
      // The limits are turned back from steps into values, the unit the text uses.
      std::snprintf(range, sizeof range, "%.17g to %.17g", low * scale, high * scale);
      throw CompileFailure{node.Mark(), what + " " + (fallback ? std::to_string(v) : node.Scalar()) +
                                            " is outside " + range + ", the range of " +
                                            std::to_string(8 * width) + "-bit steps of 1/" +
                                            std::to_string(static_cast<int>(1.0 / scale))};
    }
    // Goes through a signed integer to get the two's complement pattern, then cuts it to the
    // element's width: step -1 in two bytes becomes 0xFFFF.
    const auto element = static_cast<std::uint32_t>(static_cast<std::int64_t>(steps)) & static_cast<std::uint32_t>(mask);
    FloatElement(stream, element, node);
  }

  // One element of a float stream in its current format; an open stream keeps
  // the float the loader would decode from it.
  void FloatElement(int stream, std::uint32_t raw, const YAML::Node& at) {
    // For an open stream, a value within the default format's range is recorded after rounding to
    // a whole step. The song therefore gets the same float whether or not its formats are chosen
    // for size.
    const StreamFormat f = format_[stream];
    const std::uint32_t width = Width(stream);
    if (!Open(stream)) return Put(stream, raw, width, at);
    if (f.elementType == kElemF32) return Record(stream, raw, at.Mark());
    // Extends the sign of a narrow element. With two bytes, 0xFFFF becomes 0x7FFF after the
    // exclusive or, and subtracting 0x8000 gives 0xFFFFFFFF, which is -1; 0x0001 comes out as 1
    // again.
    const std::uint32_t sign = 1u << (8 * width - 1);
    const auto steps = static_cast<std::int32_t>((raw ^ sign) - sign);
    // The product is formed in double and rounded to float once, at the end.
    Record(stream, FloatBits(static_cast<float>(static_cast<double>(steps) * FloatScale(f.elementType))), at.Mark());
  }

  // A record field: absent when its stream reads nothing, else a value or
  // the default.
  void Field(const ParamInfo& p, const Fields& fields) {
    const auto node = fields.Get(p.name);
    // Even the default isn't written here, because a stream without bytes has no place for it. A
    // value in the text would vanish silently, so it is refused.
    if (Width(p.stream) == 0) {
      if (node)
        throw CompileFailure{node->Mark(), std::string("leave out '") + p.name + "': stream " +
                                               std::to_string(p.stream) + " reads nothing under " +
                                               FormatText(format_[p.stream])};
      return;
    }
    // A named value stands for its number.
    if (node && node->IsScalar() && !p.names.empty()) {
      if (const std::optional<std::int64_t> named = ValueOfName(p.names, node->Scalar())) {
        // The node made from the number has no place in the text, so the mark of the name the user
        // wrote goes along.
        Value(p.stream, YAML::Node(*named), p.defaultValue, p.name, p.min, p.max, node->Mark());
        return;
      }
      // Text that is neither a known name nor an integer ends here, where the message can list the
      // names.
      if (!IntegerText(node->Scalar())) {
        std::vector<std::string> known;
        std::string list;
        for (const NamedValue& n : p.names) {
          known.emplace_back(n.name);
          list += (list.empty() ? "" : ", ") + std::string(n.name);
        }
        throw CompileFailure{node->Mark(), std::string(p.name) + " must be a number or one of " + list + ", not '" +
                                               node->Scalar() + "'" + Suggestion(node->Scalar(), known)};
      }
      // A number that no name stands for loads, and plays as the engine
      // plays any code it has no meaning for; worth a word, not a refusal.
      const std::int64_t value = ParseInteger(*node);
      if (NameOfValue(p.names, value) == nullptr) {
        std::string list;
        for (const NamedValue& n : p.names)
          list += (list.empty() ? "" : ", ") + std::string(n.name) + " " + std::to_string(n.value);
        Warn(node->Mark(), std::string(p.name) + " " + std::to_string(value) + " is none of " + list);
      }
    }
    // An absent field is still written, with its default, because the loader reads its stream
    // regardless. Errors about it point at the command.
    Value(p.stream, node, p.defaultValue, p.name, p.min, p.max, node ? node->Mark() : fields.Mark());
  }


  // Sends a value down the path its stream's field kind calls for: float, object reference or
  // integer. An absent node means the fallback. Callers without limits of their own pass min 1 and
  // max 0. The mark stands in wherever the node has no position.
  void Value(int stream, const std::optional<YAML::Node>& node, double fallback, const std::string& what,
             std::int64_t min, std::int64_t max, YAML::Mark mark) {
    const YAML::Node at = node ? *node : YAML::Node();
    const FieldKind kind = StreamFieldKind(stream);
    if (kind == FieldKind::kFloat) {
      try {
        return Float(stream, at, node ? std::nullopt : std::optional<double>(fallback), what);
      } catch (CompileFailure& failure) {
        // A failure about a written node already has the right position; one about a default
        // carries the empty node's mark and needs this one.
        if (!node) failure.mark = mark;
        throw;
      }
    }
    const std::int64_t value = node ? ParseInteger(*node) : static_cast<std::int64_t>(fallback);
    if (const std::string problem = ParamProblem({what.c_str(), stream, 0, "", min, max}, value); !problem.empty())
      throw CompileFailure{mark, problem};
    if (kind == FieldKind::kReference) {
      if (format_[stream].readerKind != kReadReference)
        throw CompileFailure{mark, what + " needs reader kind 9 for stream " + std::to_string(stream)};
      // Objects count from 1 in the order they are made. After two compressed samples 0, 1 and 2
      // are accepted, while 3 would refer ahead to one not made yet.
      if (value < 0 || value > objects_)
        throw CompileFailure{mark, what + " " + std::to_string(value) + " refers to no object: " +
                                       std::to_string(objects_) + " made before it"};
      return Put(stream, static_cast<std::uint32_t>(value), 2, at);
    }
    try {
      // The mark is passed in for an open stream to record, and set again on failure, because at
      // may be an empty node.
      Integer(stream, value, at, what, &mark);
    } catch (CompileFailure& failure) {
      failure.mark = mark;
      throw;
    }
  }

  // A fixed row of values, one per stream; ~ stands for a stream that reads
  // nothing. Without a node every value takes its default of 0.
  void Row(std::span<const int> streams, const std::optional<YAML::Node>& node, const std::string& what,
           std::int64_t min = 1, std::int64_t max = 0, YAML::Mark mark = YAML::Mark(),
           std::span<const char* const> columns = {}) {
    // The length must match even when some streams read nothing, as each entry belongs to the
    // stream at the same index. Those entries are written as ~ and not left out.
    if (node && (!node->IsSequence() || node->size() != streams.size()))
      throw CompileFailure{node->Mark(), what + " must be a list of " + std::to_string(streams.size()) + " values"};
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const int s = streams[i];
      std::optional<YAML::Node> entry;
      if (node) entry = (*node)[i];
      const bool empty = !entry || entry->IsNull();
      if (Width(s) == 0) {
        if (!empty)
          throw CompileFailure{entry->Mark(), "entry " + std::to_string(i) + " of " + what + " must be ~: stream " +
                                                  std::to_string(s) + " reads nothing under " +
                                                  FormatText(format_[s])};
        continue;
      }
      // ~ is reserved for streams that read nothing. In a written row it doesn't mean the default;
      // zeros are filled in when the whole row is absent.
      if (entry && entry->IsNull())
        throw CompileFailure{entry->Mark(), "entry " + std::to_string(i) + " of " + what + " needs a value"};
      Value(s, entry, 0, columns.empty() ? what : columns[i], min, max,
            entry ? entry->Mark() : (node ? node->Mark() : mark));
    }
  }

  // An event list. Each list's values run from 0, and only the low eight
  // bits of a running value reach its event, where a note, velocity or
  // controller value above 127 means nothing a player expects (a note-off
  // that matches no note-on, say): the first row that makes one is named.
  void EventRows(std::span<const int> streams, const std::optional<YAML::Node>& node,
                 std::span<const char* const> columns, std::span<const char* const> running) {
    // Rows goes first: it checks that each row is a list of the right length and that its entries
    // parse, which the loop below takes for granted.
    Rows(streams, node, "events", columns);
    if (!node || node->IsNull()) return;
    std::int64_t sums[3] = {};
    bool told[3] = {};
    for (const YAML::Node& row : *node) {
      // Starts at 1 because column 0 is an index into the delta table and doesn't accumulate. The
      // arrays have three places, enough for the widest event row.
      for (std::size_t c = 1; c < streams.size(); ++c) {
        const YAML::Node entry = row[c];
        if (entry.IsNull()) continue;
        sums[c] += ParseInteger(entry);
        // Masking follows the eight bits that reach the event. A sum of -1 gives 255 and is warned
        // about, while 300 gives 44 and passes.
        const std::int64_t byte = sums[c] & 0xFF;
        // One warning per column is enough: after the first bad row the sum often stays out of
        // range and would repeat it for each row that follows.
        if (byte <= 127 || told[c]) continue;
        told[c] = true;
        // A small sum is shown as it is, so -1 reads as -1 and not 255. Beyond 255 either way the
        // wrapped byte is shown: a sum of 400 appears as 144.
        const std::int64_t shown = sums[c] > -256 && sums[c] < 256 ? sums[c] : byte;
        Warn(entry.Mark(), std::string(columns[c]) + " " + entry.Scalar() + " takes the " + running[c] + " to " +
                               std::to_string(shown) + ", outside 0 to 127 (the values of each list run from 0)");
      }
    }
  }

  void Warn(const YAML::Mark& mark, std::string message) { warnings_.push_back({mark, std::move(message)}); }

  // A list of rows; returns how many.
  std::uint32_t Rows(std::span<const int> streams, const std::optional<YAML::Node>& node, const std::string& what,
                     std::span<const char* const> columns = {}) {
    // No node and a null node both mean an empty list, matching CountOf, which gives 0 for the
    // same cases. The count stored as the command's argument has to agree with the rows written
    // here.
    if (!node || node->IsNull()) return 0;
    if (!node->IsSequence()) throw CompileFailure{node->Mark(), what + " must be a list, not " + NodeKind(*node)};
    for (const YAML::Node& row : *node) Row(streams, row, what, 1, 0, YAML::Mark(), columns);
    return static_cast<std::uint32_t>(node->size());
  }

  void Formats(const YAML::Node& node) {
    // The formats stay at their defaults here. Streams that can't be chosen are written in them at
    // once, and open float streams still use them to interpret the numbers in the text.
    if (node.IsScalar() && node.Scalar() == "smallest") {
      smallest_ = true;
      return;
    }
    if (!node.IsMap())
      throw CompileFailure{node.Mark(), "streams must be 'smallest' or a mapping of stream numbers to [kind, type]"};
    for (const auto& entry : node) {
      const std::int64_t s = ParseInteger(entry.first);
      if (s < 0 || s >= kStreamCount)
        throw CompileFailure{entry.first.Mark(), "stream " + std::to_string(s) + " does not exist (0 to 328)"};
      const YAML::Node& f = entry.second;
      if (!f.IsSequence() || f.size() != 2)
        throw CompileFailure{f.Mark(), "the format of a stream is a list [readerKind, elementType]"};
      const std::int64_t kind = ParseInteger(f[0]);
      const std::int64_t type = ParseInteger(f[1]);
      // Just the bounds of the two numbers are checked. Whether the pair suits the stream's fields
      // shows when a value is written, in Float, Value or the methods for text, ticks and deltas.
      if (kind < 0 || kind >= kReaderKindCount)
        throw CompileFailure{f[0].Mark(), "reader kind " + std::to_string(kind) + " is outside 0 to 10"};
      if (type < 0 || type >= kElementTypeCount)
        throw CompileFailure{f[1].Mark(), "element type " + std::to_string(type) + " is outside 0 to 14"};
      format_[s] = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(type)};
    }
  }

  // Adds raw bytes that no command accounts for to the ends of streams. An open stream is refused
  // because it holds numbers and has no bytes yet to append to.
  void Unread(const YAML::Node& node) {
    if (!node.IsMap()) throw CompileFailure{node.Mark(), "unread must be a mapping of stream numbers to bytes"};
    for (const auto& entry : node) {
      const std::int64_t s = ParseInteger(entry.first);
      if (s < 0 || s >= kStreamCount)
        throw CompileFailure{entry.first.Mark(), "stream " + std::to_string(s) + " does not exist (0 to 328)"};
      if (Open(static_cast<int>(s)))
        throw CompileFailure{entry.first.Mark(), "unread bytes of stream " + std::to_string(s) +
                                                     " need a fixed format, not 'streams: smallest'"};
      PutBytes(static_cast<int>(s), Base64Value(entry.second, "the unread bytes of stream " + std::to_string(s)),
               entry.second);
    }
  }

  std::vector<std::string> CommandKeys() const {
    std::vector<std::string> keys;
    for (const CommandInfo& c : kCommandTable) keys.emplace_back(c.key);
    return keys;
  }

  // Writes the commands of one list in order; the caller writes the code that ends it. A null node
  // is an empty list.
  void List(const YAML::Node& node, int depth) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) throw CompileFailure{node.Mark(), std::string("a command list must be a list, not ") + NodeKind(node)};
    if (depth >= kMaxDepth) throw CompileFailure{node.Mark(), "commands nest deeper than 64 levels"};
    for (const YAML::Node& item : node) {
      if (!item.IsMap() || item.size() != 1)
        throw CompileFailure{item.Mark(), "each command is a mapping with one key, the command's name"};
      const auto entry = *item.begin();
      if (!entry.first.IsScalar()) throw CompileFailure{entry.first.Mark(), "a command's name must be a plain name"};
      const std::string key = entry.first.Scalar();
      const int code = CommandOfKey(key);
      // Code 0 ends a list in the container, so it can double as the answer for an unknown name.
      if (code == 0)
        throw CompileFailure{entry.first.Mark(), "unknown command '" + key + "'" + Suggestion(key, CommandKeys())};
      Command(code, key, entry.second, depth);
    }
  }

  // A command whose argument is a count doesn't accept that argument as a key, because CountOf
  // derives it from the rows; a written count could disagree with them.
  static std::vector<std::string> KnownKeys(const CommandInfo& c) {
    std::vector<std::string> keys = {"commands", "end"};
    if (c.argument.role != ArgumentRole::kCount) keys.emplace_back(c.argument.name);
    for (const ParamInfo& p : c.params) keys.emplace_back(p.name);
    keys.insert(keys.end(), c.moreKeys.begin(), c.moreKeys.end());
    return keys;
  }

  // Writes a command in the loader's order: code, argument, parameters in table order, the
  // command's own data, nested commands, then code 0 with the end argument. The code comes from
  // CommandOfKey and isn't 0, which is why the table lookup is used without a test.
  void Command(int code, const std::string& key, const YAML::Node& body, int depth) {
    const CommandInfo& info = *FindCommandInfo(static_cast<std::uint32_t>(code));
    const Fields fields(body, "'" + key + "'", KnownKeys(info));
    const YAML::Node& at = body;
    YAML::Mark mark = fields.Mark();

    // The argument, read with the code before anything else.
    const ArgumentInfo& a = info.argument;
    std::int64_t argument = 0;
    std::optional<YAML::Node> argumentNode;
    // An argument that isn't a count and isn't written stays 0, and still has to pass
    // ArgumentProblem below.
    if (a.role == ArgumentRole::kCount) {
      argument = CountOf(code, fields);
    } else if ((argumentNode = fields.Get(a.name))) {
      argument = ParseInteger(*argumentNode);
      mark = argumentNode->Mark();
    }
    if (const std::string problem = ArgumentProblem(info, argument); !problem.empty())
      throw CompileFailure{mark, problem};
    Local(sCommandCode, code, at, key);
    try {
      Local(sCommandArgument, argument, at, key + " " + (a.role == ArgumentRole::kCount ? "count" : a.name));
    } catch (CompileFailure& failure) {
      // Local was given the whole body as its position; the argument's own mark is more exact
      // where there is one.
      failure.mark = mark;
      throw;
    }

    for (const ParamInfo& p : info.params) Field(p, fields);
    switch (code) {
      case kCmdChannel: {
        // Twelve entries of the same stream, so Row adds twelve values to it one after the other,
        // each limited to 0 to 7. Without a keymap it adds twelve zeros.
        static constexpr int kKeymap[12] = {sKeymap, sKeymap, sKeymap, sKeymap, sKeymap, sKeymap,
                                            sKeymap, sKeymap, sKeymap, sKeymap, sKeymap, sKeymap};
        Row(kKeymap, fields.Get("keymap"), "keymap", 0, 7, fields.Mark());
        break;
      }
      case kCmdLayer: Layer(fields); break;
      case kCmdCompressedSample: CompressedSample(fields); break;
      case kCmdSequence: Sequence(fields); break;
      case kCmdDeltaTable: DeltaTable(fields); break;
      case kCmdNoteOnList: EventRows(kNoteOnRows, fields.Get("events"), kNoteOnColumns, kNoteOnRunning); break;
      case kCmdNoteOffList: EventRows(kNoteOffRows, fields.Get("events"), kNoteOffColumns, kNoteOffRunning); break;
      case kCmdControllerList:
        EventRows(kControllerRows, fields.Get("events"), kControllerColumns, kControllerRunning);
        break;
      default: break;
    }

    if (auto nested = fields.Get("commands")) List(*nested, depth + 1);
    // The end is written for commands without nested ones as well, since the code that closes the
    // list is read either way.
    Local(sCommandCode, 0, at, "the end of '" + key + "'");
    const auto end = fields.Get("end");
    Local(sCommandArgument, end ? ParseInteger(*end) : 0, end ? *end : at, "end");
  }

  // Counts the rows before any are written, because the count goes out ahead of them as the
  // argument. It also makes sure that the node is a list; DeltaTable loops over its deltas without
  // testing that again.
  std::int64_t CountOf(int code, const Fields& fields) const {
    std::optional<YAML::Node> rows;
    if (code == kCmdDeltaTable) {
      const auto deltas = fields.Get("deltas");
      rows = fields.Get("deltaBytes");
      if (deltas && rows) throw CompileFailure{rows->Mark(), "give either deltas or deltaBytes, not both"};
      if (deltas) rows = deltas;
    } else {
      rows = fields.Get("events");
    }
    if (!rows || rows->IsNull()) return 0;
    if (!rows->IsSequence()) throw CompileFailure{rows->Mark(), "expected a list, found " + std::string(NodeKind(*rows))};
    return static_cast<std::int64_t>(rows->size());
  }

  // The text comes either as characters, packed here into 4-byte words, or as the words
  // themselves. Both are counted before anything of the text is stored, since the length in words
  // precedes them.
  void Layer(const Fields& fields) {
    static constexpr int kOscOn[3] = {sOscOn1, sOscOn2, sOscOn3};
    Row(kOscOn, fields.Get("oscOn"), "oscOn", 1, 0, fields.Mark());

    const auto text = fields.Get("text");
    const auto words = fields.Get("textWords");
    if (text && words) throw CompileFailure{words->Mark(), "give either text or textWords, not both"};
    std::vector<std::uint32_t> packed;
    std::uint32_t count = 0;
    YAML::Mark mark = fields.Mark();
    if (text) {
      mark = text->Mark();
      const std::string chars = ScalarText(*text, "a text");
      // The unused bytes of the last word are zero, so a zero at the end of a text could not be
      // told from that padding.
      if (chars.find('\0') != std::string::npos) throw CompileFailure{mark, "a text can't hold a zero character"};
      if (format_[sTextWord].readerKind != kReadUnsigned || Width(sTextWord) != 4)
        throw CompileFailure{mark, "text needs stream 306 to store 4-byte words with reader kind 1; use textWords"};
      // Rounds up to whole words and puts the first character in the lowest byte. "abcde" takes
      // two words, 0x64636261 and 0x00000065; an empty text takes none.
      packed.assign((chars.size() + 3) / 4, 0);
      for (std::size_t i = 0; i < chars.size(); ++i)
        packed[i / 4] |= std::uint32_t{static_cast<std::uint8_t>(chars[i])} << (8 * (i % 4));
      count = static_cast<std::uint32_t>(packed.size());
    } else if (words) {
      mark = words->Mark();
      if (!words->IsSequence()) throw CompileFailure{mark, "textWords must be a list"};
      count = static_cast<std::uint32_t>(words->size());
    }
    if (count > kMaxTextWords)
      throw CompileFailure{mark, "the text takes " + std::to_string(count) + " words, more than 4095"};
    try {
      // The length has no node of its own, so a failure gets the position of the text, the words
      // or the command.
      Local(sTextLength, count, YAML::Node(), "the text length");
    } catch (CompileFailure& failure) {
      failure.mark = mark;
      throw;
    }
    Field({"bankOffset", sBankOffset, 0, ""}, fields);
    Field({"bankLength", sBankLength, 0, ""}, fields);
    if (text) {
      for (std::uint32_t w : packed) Put(sTextWord, w, 4, *text);
    } else if (words) {
      for (const YAML::Node& w : *words) {
        // When the word stream reads nothing, the entries still count towards the length stored
        // above, although no bytes follow.
        if (Width(sTextWord) == 0) {
          if (!w.IsNull()) throw CompileFailure{w.Mark(), "text words must be ~: stream 306 reads nothing"};
          continue;
        }
        if (w.IsNull()) throw CompileFailure{w.Mark(), "a text word needs a value"};
        Value(sTextWord, w, 0, "text word", 1, 0, w.Mark());
      }
    }
  }

  // Writes both sizes and then both blocks of bytes; a missing block counts as empty, with size 0.
  void CompressedSample(const Fields& fields) {
    if (objects_ >= kMaxObjects) throw CompileFailure{fields.Mark(), "more than 1024 compressed samples"};
    ++objects_;  // the object exists before its bytes are read
    const auto format = fields.Get("format");
    const auto data = fields.Get("data");
    using Bytes = std::vector<std::uint8_t>;
    const Bytes formatBytes = format ? Base64Value(*format, "'format'") : Bytes();
    const Bytes dataBytes = data ? Base64Value(*data, "'data'") : Bytes();
    const YAML::Node formatAt = format ? *format : YAML::Node();
    const YAML::Node dataAt = data ? *data : YAML::Node();
    try {
      Local(sFormatSize, static_cast<std::int64_t>(formatBytes.size()), formatAt, "the format size");
      Local(sDataSize, static_cast<std::int64_t>(dataBytes.size()), dataAt, "the data size");
      PutBytes(sFormatBytes, formatBytes, formatAt);
      PutBytes(sDataBytes, dataBytes, dataAt);
    } catch (CompileFailure& failure) {
      // With neither block written, the empty nodes have no position to report, so the command's
      // is used.
      if (!format && !data) failure.mark = fields.Mark();
      throw;
    }
  }

  // samplesPerTick is a 64-bit float stored as two 32-bit words in one stream. samplesPerTickWords
  // gives the two words directly, for formats in which the number can't be split into plain 4-byte
  // words.
  void Sequence(const Fields& fields) {
    static constexpr int kWords[2] = {sSamplesPerTick, sSamplesPerTick};
    const auto value = fields.Get("samplesPerTick");
    const auto words = fields.Get("samplesPerTickWords");
    if (value && words) throw CompileFailure{words->Mark(), "give either samplesPerTick or samplesPerTickWords, not both"};
    if (words) return Row(kWords, words, "samplesPerTickWords");
    if (Width(sSamplesPerTick) == 0) {
      if (value) throw CompileFailure{value->Mark(), "leave out samplesPerTick: stream 316 reads nothing"};
      return;
    }
    if (!value) throw CompileFailure{fields.Mark(), "a sequence needs samplesPerTick"};
    if (format_[sSamplesPerTick].readerKind != kReadUnsigned || Width(sSamplesPerTick) != 4)
      throw CompileFailure{value->Mark(), "samplesPerTick needs 4-byte words in stream 316; use samplesPerTickWords"};
    const std::string text = ScalarText(*value, "a number");
    const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v) || v < 0)
      throw CompileFailure{value->Mark(), "samplesPerTick must be a number of 0 or more, found '" + text + "'"};
    if (v == 0) Warn(value->Mark(), "samplesPerTick 0 puts every event at the start of the song");
    // The low word goes first: 1.0 has the pattern 0x3FF0000000000000 and is stored as 0 and then
    // 0x3FF00000. Put is enough here because this stream is not among the choosable ones and is
    // never open.
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Put(sSamplesPerTick, static_cast<std::uint32_t>(bits), 4, *value);
    Put(sSamplesPerTick, static_cast<std::uint32_t>(bits >> 32), 4, *value);
  }

  // Takes the table either as rows of three bytes or as whole deltas, which are split here.
  // CountOf has already refused a table that gives both.
  void DeltaTable(const Fields& fields) {
    if (auto bytes = fields.Get("deltaBytes")) return static_cast<void>(Rows(kDeltaRows, bytes, "deltaBytes"));
    const auto deltas = fields.Get("deltas");
    if (!deltas || deltas->IsNull()) return;
    // The split parts are 0 to 255, so the streams must read them unsigned; a signed one-byte read
    // would turn 200 into -56.
    for (int s : kDeltaRows)
      if (format_[s].readerKind != kReadUnsigned || Width(s) == 0)
        throw CompileFailure{deltas->Mark(), "deltas need reader kind 1 in streams 317 to 319; use deltaBytes"};
    for (const YAML::Node& d : *deltas) {
      const std::int64_t v = ParseInteger(d);
      if (v < 0 || v > 0xFFFFFF) throw CompileFailure{d.Mark(), "delta " + std::to_string(v) + " is outside 0 to 16777215"};
      // The lowest byte goes to the first stream: 70000 is 0x011170 and becomes 0x70, 0x11 and
      // 0x01. A wider element gets zeros in its upper bytes.
      for (int k = 0; k < 3; ++k) Put(kDeltaRows[k], static_cast<std::uint32_t>(v >> (8 * k)) & 0xFF, Width(kDeltaRows[k]), d);
    }
  }

  static constexpr int kDeltaRows[3] = {sDeltaByte0, sDeltaByte1, sDeltaByte2};
  static constexpr int kNoteOnRows[3] = {sNoteOnDelta, sNoteOnNote, sNoteOnVelocity};
  static constexpr int kNoteOffRows[2] = {sNoteOffDelta, sNoteOffNote};
  static constexpr int kControllerRows[2] = {sControllerDelta, sControllerValue};
  static constexpr const char* kNoteOnColumns[3] = {"delta index", "note change", "velocity change"};
  static constexpr const char* kNoteOffColumns[2] = {"delta index", "note change"};
  static constexpr const char* kControllerColumns[2] = {"delta index", "value change"};
  // Runs parallel to the rows and columns above. The first entry is empty because EventRows never
  // names a running value for column 0.
  static constexpr const char* kNoteOnRunning[3] = {"", "note", "velocity"};
  static constexpr const char* kNoteOffRunning[2] = {"", "note"};
  static constexpr const char* kControllerRunning[2] = {"", "controller value"};

  YAML::Node root_;
  const std::function<void(double)>& progress_;
  StreamFormat format_[kStreamCount];
  std::vector<std::uint8_t> streams_[kStreamCount];
  // Set in Formats, before any value is written; Open would otherwise give different answers for
  // the same stream during one song.
  bool smallest_ = false;
  // Open streams: the values in reading order and where each came from.
  std::vector<std::int64_t> values_[kStreamCount];
  std::vector<YAML::Mark> marks_[kStreamCount];
  // Compressed samples made so far. It is both the highest reference Value accepts and the count
  // held to the limit in CompressedSample.
  std::int64_t objects_ = 0;
  std::vector<CompileWarning> warnings_;
};

std::string Where(const std::string& file, const YAML::Mark& mark) {
  if (mark.line < 0) return file + ": ";
  return file + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": ";
}

}  // namespace

bool LoadToCheck(std::span<const std::uint8_t> container, LoadedSong& song, std::string& error) {
  Arena arena;
  if (!ArenaInit(arena, kCheckArenaSize)) {
    error = "no memory to load the song";
    return false;
  }
  LoadError loadError;
  LoadOptions options;
  options.realTime = false;  // checks render offline
  const bool loaded = LoadSong(container, arena, song, loadError, options);
  // The arena goes before the function returns, on success and failure alike, so nothing the song
  // keeps in it may be used afterwards. What the caller gets is the verdict and the error text.
  ArenaFree(arena);
  if (!loaded) error = loadError.Text();
  return loaded;
}

namespace {

// Parses the text, resolves its conveniences and hands the compiler to step;
// false with error set when any of it fails. The conveniences' notes and the
// compiler's warnings go to warnings.
template <class Step>
bool RunCompiler(const std::string& text, const std::string& fileName, std::string& error,
                 const CompileOptions& options, std::vector<std::string>& warnings, Step step) {
  std::vector<std::string> notes;
  std::vector<std::string> found;
  try {
    // The order matters: the tree is checked as written, then the conveniences change it in place,
    // one after the other, and the compiler sees the tree they leave behind.
    YAML::Node root = YAML::Load(text);
    CheckTextTree(root);
    ResolveContext context{options, notes};
    for (const Convenience resolve : options.conveniences) resolve(root, context);
    Compiler compiler(root, options.progress);
    step(compiler);
    for (const CompileWarning& w : compiler.Warnings())
      found.push_back(Where(fileName, w.mark) + "warning: " + w.message);
  } catch (const CompileFailure& failure) {
    error = Where(fileName, failure.mark) + failure.message;
    return false;
  } catch (const YAML::Exception& e) {
    // This handler has to stand before the one for std::exception, from which YAML's exceptions
    // derive; otherwise their position would be lost.
    error = Where(fileName, e.mark) + e.msg;
    return false;
  } catch (const std::exception& e) {
    error = fileName + ": " + e.what();
    return false;
  }
  // Reached on success only, so a failed run reports its error and no warnings. The conveniences'
  // notes come first, without a position.
  for (const std::string& note : notes) warnings.push_back(fileName + ": warning: " + note);
  warnings.insert(warnings.end(), found.begin(), found.end());
  return true;
}

}  // namespace

// The container and the warnings are touched only once everything has succeeded, so after a
// failure the caller still has its previous ones and the error to show.
bool CompileSong(const std::string& text, const std::string& fileName, std::vector<std::uint8_t>& container,
                 std::string& error, const CompileOptions& options, std::vector<std::string>* warnings) {
  std::vector<std::uint8_t> out;
  std::vector<std::string> found;
  if (!RunCompiler(text, fileName, error, options, found,
                   [&](Compiler& compiler) { out = compiler.Encode(compiler.Gather(), options.plan); }))
    return false;

  // The result is loaded once as a final test, because the checks above look at single values and
  // streams, while the loader judges the container as a whole.
  LoadedSong song;
  std::string problem;
  if (!LoadToCheck(out, song, problem)) {
    error = fileName + ": the song compiles to a container the loader refuses: " + problem;
    return false;
  }
  container = std::move(out);
  if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
  return true;
}

// Runs the same parsing and gathering as CompileSong but stops at the plan: nothing is assembled
// or loaded. Warnings are dropped here; CompileSong gathers them itself when it compiles a text. A
// song with fixed formats also returns true, with the plan unchanged.
bool PlanSongFormats(const std::string& text, const std::string& fileName, FormatPlan& plan, std::string& error,
                     const CompileOptions& options) {
  std::vector<std::string> warnings;
  return RunCompiler(text, fileName, error, options, warnings,
                     [&](Compiler& compiler) { compiler.Plan(compiler.Gather(), plan); });
}

}  // namespace ks::authoring
