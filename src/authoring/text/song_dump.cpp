// Container to text: walks the command tree the way the loader reads it,
// value by value, and writes each value under its parameter's name.
#include <yaml-cpp/yaml.h>

#include <bit>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "authoring/text/song_text.h"
#include "engine/song/commands.h"
#include "engine/song/load.h"

namespace ks::authoring {
namespace {

// One stored element as read for a field: its raw bytes as a number.
struct Element {
  std::uint32_t raw = 0;
  std::uint32_t width = 0;  // 0: the stream's format reads nothing for this field
};

// Without a precision, to_chars writes the fewest digits that read back as exactly the same
// double. It adds no terminating zero, so the string is cut at r.ptr.
std::string Shortest(double v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

// The float overload is needed because it finds the shortest digits for a float: 0.1f gives 0.1,
// while widened to double it would give 0.10000000149011612.
std::string ShortestFloat(float v) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

std::string Hex(std::uint32_t raw) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", raw);
  return text;
}

// Flipping the sign bit and subtracting it again copies it into the upper bytes: for raw 0xFE of
// width 1, sign is 0x80, 0xFE ^ 0x80 is 0x7E, and 0x7E - 0x80 wraps to 0xFFFFFFFE, which is -2.
// Widths 0 and 4 leave early, as neither shift would be valid or useful.
std::int64_t SignExtend(std::uint32_t raw, std::uint32_t width) {
  if (width == 0 || width >= 4) return static_cast<std::int32_t>(raw);
  const std::uint32_t sign = 1u << (8 * width - 1);
  return static_cast<std::int32_t>((raw ^ sign) - sign);
}

// The loader has accepted the container before the walk starts, so the
// reads below stay inside their streams; they are still bounded.
class Dumper {
 public:
  // The container opens with one little-endian 16-bit size per stream, and the streams lie back to
  // back from kHeaderSize, so each start is the sum of the sizes before it. Size bytes 0x10 0x01,
  // for instance, make a stream of 272 bytes. The header is read here without a length check, so
  // the container must already have been accepted by LoadToCheck.
  Dumper(std::span<const std::uint8_t> container, YAML::Emitter& out) : bytes_(container), out_(out) {
    std::uint32_t position = kHeaderSize;
    for (int s = 0; s < kStreamCount; ++s) {
      start_[s] = cursor_[s] = position;
      position += bytes_[2 * s] | (bytes_[2 * s + 1] << 8);
      end_[s] = position;
      format_[s] = {bytes_[kReaderKindsOffset + s], bytes_[kElementTypesOffset + s]};
    }
    tailStart_ = position;
  }

  // The leftovers come last because only the finished walk has moved the cursors to their final
  // places. On failure the emitter is left with open maps, so its text must then be discarded, as
  // DumpSong does.
  bool Run() {
    out_ << YAML::BeginMap;
    EmitFormats();
    out_ << YAML::Key << "song" << YAML::Value;
    const std::uint32_t end = List(true);
    if (!ok_) return false;
    if (end != 0) out_ << YAML::Key << "end" << YAML::Value << end;
    EmitUnread();
    out_ << YAML::EndMap;
    return ok_;
  }

 private:
  static constexpr std::size_t kReaderKindsOffset = 658;
  static constexpr std::size_t kElementTypesOffset = 987;

  // Assembles the element low byte first and moves only this stream's cursor. A failed read clears
  // ok_, and from then on every read returns width 0 and raw 0 without moving. Width 0 alone
  // therefore doesn't tell a failure from a format that stores nothing; ok_ does.
  Element Read(int stream) {
    Element e;
    e.width = FieldWidth(stream, format_[stream]);
    if (!ok_ || cursor_[stream] + e.width > end_[stream]) {
      ok_ = false;
      e.width = 0;
      return e;
    }
    for (std::uint32_t i = 0; i < e.width; ++i) e.raw |= std::uint32_t{bytes_[cursor_[stream] + i]} << (8 * i);
    cursor_[stream] += e.width;
    return e;
  }

  // What the loader makes of an integer element (0 when nothing is read).
  std::uint32_t Number(int stream, Element e) const {
    // A signed element keeps its two's complement pattern, so a stored byte 0xFF becomes
    // 0xFFFFFFFF.
    return IsSignedRead(format_[stream]) ? static_cast<std::uint32_t>(SignExtend(e.raw, e.width)) : e.raw;
  }

  std::string Text(int stream, Element e) const {
    const StreamFormat f = format_[stream];
    // Float fields are stored either as the bits of a 32-bit float or as an integer times the
    // scale of its element type. NaN and infinity are written as their bits in hex, since a
    // decimal form would lose a NaN's payload.
    if (StreamFieldKind(stream) == FieldKind::kFloat) {
      if (f.elementType == kElemF32) {
        const float v = std::bit_cast<float>(e.raw);
        return std::isfinite(v) ? ShortestFloat(v) : Hex(e.raw);
      }
      return Shortest(static_cast<double>(SignExtend(e.raw, e.width)) * FloatScale(f.elementType));
    }
    if (IsSignedRead(f)) return std::to_string(SignExtend(e.raw, e.width));
    return std::to_string(e.raw);
  }

  void EmitValue(int stream, Element e) {
    // The null holds the column's place, so the later values of a row keep their positions.
    if (e.width == 0)
      out_ << YAML::Null;
    else
      out_ << Text(stream, e);
  }

  // Leaves the key out altogether when the stream stores nothing, unlike a row, which writes a
  // null. A value found in names is written as that name, and others as numbers.
  void EmitParam(const char* name, int stream, std::span<const NamedValue> names = {}) {
    const Element e = Read(stream);
    if (e.width == 0) return;
    out_ << YAML::Key << name << YAML::Value;
    // Sixty-four bits hold both readings: signed 0xFFFFFFFF becomes -1, unsigned it stays
    // 4294967295.
    const std::int64_t value = IsSignedRead(format_[stream]) ? SignExtend(e.raw, e.width) : e.raw;
    if (const char* named = NameOfValue(names, value)) {
      out_ << named;
    } else {
      out_ << Text(stream, e);
    }
  }

  // Reads and writes one row; ~ stands for a stream that reads nothing.
  template <std::size_t N>
  void EmitRow(const int (&streams)[N]) {
    out_ << YAML::Flow << YAML::BeginSeq;
    // Reads follow the order of the array, and a stream listed several times gives successive
    // elements.
    for (int s : streams) EmitValue(s, Read(s));
    out_ << YAML::EndSeq;
  }

  template <std::size_t N>
  void EmitRows(const char* name, std::uint32_t n, const int (&streams)[N]) {
    if (n == 0) return;
    out_ << YAML::Key << name << YAML::Value << YAML::Block << YAML::BeginSeq;
    for (std::uint32_t i = 0; i < n && ok_; ++i) EmitRow(streams);
    out_ << YAML::EndSeq;
  }

  // Writes only the formats that differ from the default. The map is opened at the first
  // difference, so a song with default formats has no streams key.
  void EmitFormats() {
    bool any = false;
    for (int s = 0; s < kStreamCount; ++s) {
      const StreamFormat d = DefaultStreamFormat(s);
      if (format_[s].readerKind == d.readerKind && format_[s].elementType == d.elementType) continue;
      if (!any) out_ << YAML::Key << "streams" << YAML::Value << YAML::BeginMap;
      any = true;
      out_ << YAML::Key << s << YAML::Value << YAML::Flow << YAML::BeginSeq << int{format_[s].readerKind}
           << int{format_[s].elementType} << YAML::EndSeq;
    }
    if (any) out_ << YAML::EndMap;
  }

  // Writes the bytes from from up to but not including to, as base64. The caller checks the range.
  void EmitBinary(const char* name, std::uint32_t from, std::uint32_t to) {
    out_ << YAML::Key << name << YAML::Value << YAML::Binary(bytes_.data() + from, to - from);
  }

  // Keeps the bytes no command consumed, and those after the last stream, since the recompiled
  // container must match byte for byte. It must run after the walk, when the distance from cursor
  // to end is what was left over.
  void EmitUnread() {
    bool any = false;
    for (int s = 0; s < kStreamCount; ++s) {
      if (cursor_[s] == end_[s]) continue;
      if (!any) out_ << YAML::Key << "unread" << YAML::Value << YAML::BeginMap;
      any = true;
      out_ << YAML::Key << s << YAML::Value << YAML::Binary(bytes_.data() + cursor_[s], end_[s] - cursor_[s]);
    }
    if (any) out_ << YAML::EndMap;
    if (tailStart_ < bytes_.size())
      out_ << YAML::Key << "tail" << YAML::Value
           << YAML::Binary(bytes_.data() + tailStart_, bytes_.size() - tailStart_);
  }

  // A command list up to its closing code; returns the closing argument.
  // The top level is always written as a sequence, nested lists only when
  // they hold a command.
  std::uint32_t List(bool topLevel) {
    // Code and argument come from two streams that advance together, one element each per command.
    // The closing code takes an argument too, which is what the caller gets back.
    std::uint32_t code = Number(sCommandCode, Read(sCommandCode));
    std::uint32_t argument = Number(sCommandArgument, Read(sCommandArgument));
    if (code == kCmdEnd && !topLevel) return argument;
    if (!topLevel) out_ << YAML::Key << "commands" << YAML::Value;
    out_ << YAML::BeginSeq;
    // A failed read gives code 0, which need not be the closing code, so ok_ has to end the loop
    // as well.
    while (ok_ && code != kCmdEnd) {
      Command(code, argument);
      code = Number(sCommandCode, Read(sCommandCode));
      argument = Number(sCommandArgument, Read(sCommandArgument));
    }
    out_ << YAML::EndSeq;
    return argument;
  }

  // Writes a map with the command's key as its single entry and, inside it, the argument, the
  // parameters, the data special to the command and then the nested list. List and Command call
  // each other, so nested commands are read depth first. An unknown code fails the whole dump,
  // because how much data belongs to it can't be known.
  void Command(std::uint32_t code, std::uint32_t argument) {
    const CommandInfo* info = FindCommandInfo(code);
    if (info == nullptr) {
      ok_ = false;
      return;
    }
    out_ << YAML::BeginMap << YAML::Key << info->key << YAML::Value << YAML::BeginMap;
    const ArgumentInfo& a = info->argument;
    // A nonzero argument is written even though its role is to be ignored, or its bytes would be
    // lost.
    if (a.role == ArgumentRole::kIgnored && argument != 0) out_ << YAML::Key << "argument" << YAML::Value << argument;
    // An index is written even when it is 0, but not when the argument stream stores nothing.
    if (a.role == ArgumentRole::kIndex && FieldWidth(sCommandArgument, format_[sCommandArgument]) > 0)
      out_ << YAML::Key << a.name << YAML::Value << argument;
    for (const ParamInfo& p : info->params) EmitParam(p.name, p.stream, p.names);

    switch (code) {
      case kCmdChannel: Keymap(); break;
      case kCmdLayer: Layer(); break;
      case kCmdCompressedSample: CompressedSample(); break;
      case kCmdSequence: Sequence(); break;
      case kCmdDeltaTable: DeltaTable(argument); break;
      case kCmdNoteOnList: EmitRows("events", argument, kNoteOnRows); break;
      case kCmdNoteOffList: EmitRows("events", argument, kNoteOffRows); break;
      case kCmdControllerList: EmitRows("events", argument, kControllerRows); break;
      default: break;
    }
    const std::uint32_t end = List(false);
    if (end != 0) out_ << YAML::Key << "end" << YAML::Value << end;
    out_ << YAML::EndMap << YAML::EndMap;
  }

  void Keymap() {
    // Without this test a stream that stores nothing would give a row of twelve nulls.
    if (FieldWidth(sKeymap, format_[sKeymap]) == 0) return;
    out_ << YAML::Key << "keymap" << YAML::Value;
    EmitRow(kKeymapRows);
  }

  void Layer() {
    // One storing stream is enough for the row; the others show as nulls in it.
    if (FieldWidth(sOscOn1, format_[sOscOn1]) + FieldWidth(sOscOn2, format_[sOscOn2]) +
            FieldWidth(sOscOn3, format_[sOscOn3]) >
        0) {
      out_ << YAML::Key << "oscOn" << YAML::Value;
      EmitRow(kOscOnRows);
    }
    // The word count isn't written itself: it follows from the text's length or from the number of
    // entries in textWords.
    const Element length = Read(sTextLength);
    const std::uint32_t words = Number(sTextLength, length);
    EmitParam("bankOffset", sBankOffset);
    EmitParam("bankLength", sBankLength);
    if (words == 0 || !ok_) return;

    std::vector<Element> text(words);
    for (Element& e : text) e = Read(sTextWord);
    if (!ok_) return;
    const StreamFormat f = format_[sTextWord];
    // Only unsigned four-byte words map directly to four characters each, low byte first.
    if (f.readerKind == kReadUnsigned && FieldWidth(sTextWord, f) == 4) {
      std::string chars;
      for (const Element& e : text)
        for (int i = 0; i < 4; ++i) chars.push_back(static_cast<char>((e.raw >> (8 * i)) & 0xFF));
      // Plain text when it reads back as itself: printable characters, then
      // zeros only up to the end of the last word.
      const std::size_t used = std::min(chars.find('\0'), chars.size());
      // The padded length must give back the stored word count. Hello uses 5 characters, (5 + 3) /
      // 4 is 2 words, and the last 3 characters must be zero. The same text stored in 3 words
      // fails here and is written as textWords.
      bool plain = (used + 3) / 4 == words;
      for (std::size_t i = 0; plain && i < chars.size(); ++i)
        plain = i < used ? (chars[i] >= 0x20 && chars[i] < 0x7F) : chars[i] == '\0';
      if (plain) {
        out_ << YAML::Key << "text" << YAML::Value << YAML::DoubleQuoted << chars.substr(0, used);
        return;
      }
    }
    out_ << YAML::Key << "textWords" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const Element& e : text) EmitValue(sTextWord, e);
    out_ << YAML::EndSeq;
  }

  void CompressedSample() {
    const std::uint32_t formatSize = Number(sFormatSize, Read(sFormatSize));
    const std::uint32_t dataSize = Number(sDataSize, Read(sDataSize));
    const std::uint32_t sizes[2] = {formatSize, dataSize};
    const int streams[2] = {sFormatBytes, sDataBytes};
    const char* names[2] = {"format", "data"};
    for (int i = 0; i < 2 && ok_; ++i) {
      const int s = streams[i];
      // The sum is taken in 64 bits because a size can be any 32-bit value: 0xFFFFFFF0 added to a
      // cursor of 0x20 would wrap to 0x10 and pass the test.
      if (std::uint64_t{cursor_[s]} + sizes[i] > end_[s]) {
        ok_ = false;
        return;
      }
      EmitBinary(names[i], cursor_[s], cursor_[s] + sizes[i]);
      // EmitBinary doesn't move the cursor; without this step the same bytes would appear again
      // under unread.
      cursor_[s] += sizes[i];
    }
  }

  // The tick length is a double split over two successive elements, low half first: 1.5 is stored
  // as 0 and 0x3FF80000. The halves are written as separate words when the format isn't four-byte
  // unsigned or the double isn't finite.
  void Sequence() {
    const StreamFormat f = format_[sSamplesPerTick];
    const std::uint32_t width = FieldWidth(sSamplesPerTick, f);
    if (width == 0) return;
    const Element low = Read(sSamplesPerTick);
    const Element high = Read(sSamplesPerTick);
    if (f.readerKind == kReadUnsigned && width == 4) {
      const double v = std::bit_cast<double>(std::uint64_t{low.raw} | (std::uint64_t{high.raw} << 32));
      if (std::isfinite(v)) {
        out_ << YAML::Key << "samplesPerTick" << YAML::Value << Shortest(v);
        return;
      }
    }
    out_ << YAML::Key << "samplesPerTickWords" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    EmitValue(sSamplesPerTick, low);
    EmitValue(sSamplesPerTick, high);
    out_ << YAML::EndSeq;
  }

  // Each delta is spread over three streams, lowest byte first, so 300 is stored as 44, 1 and 0.
  // The deltas are gathered before anything is emitted, because an element that doesn't fit a byte
  // may turn up only in the last row.
  void DeltaTable(std::uint32_t n) {
    if (n == 0) return;
    bool bytewise = true;
    for (int s : kDeltaRows)
      bytewise = bytewise && format_[s].readerKind == kReadUnsigned && FieldWidth(s, format_[s]) > 0;
    if (!bytewise) return EmitRows("deltaBytes", n, kDeltaRows);
    // Whole deltas when every byte fits its place; otherwise the bytes as stored.
    const std::uint32_t saved[3] = {cursor_[sDeltaByte0], cursor_[sDeltaByte1], cursor_[sDeltaByte2]};
    std::vector<std::uint32_t> deltas;
    for (std::uint32_t i = 0; i < n && ok_ && bytewise; ++i) {
      std::uint32_t d = 0;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t b = Read(kDeltaRows[k]).raw;
        // Elements can be wider than a byte, and 256 in the first stream would land on the same
        // bit as 1 in the second, so the joined number couldn't be split again.
        bytewise = bytewise && b < 256;
        d |= b << (8 * k);
      }
      deltas.push_back(d);
    }
    if (!ok_) return;
    if (!bytewise) {
      // The trial pass has already consumed elements, so the cursors go back before EmitRows reads
      // the rows afresh. saved is in the order of kDeltaRows.
      for (int k = 0; k < 3; ++k) cursor_[kDeltaRows[k]] = saved[k];
      return EmitRows("deltaBytes", n, kDeltaRows);
    }
    out_ << YAML::Key << "deltas" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (std::uint32_t d : deltas) out_ << d;
    out_ << YAML::EndSeq;
  }

  static constexpr int kKeymapRows[12] = {sKeymap, sKeymap, sKeymap, sKeymap, sKeymap, sKeymap,
                                          sKeymap, sKeymap, sKeymap, sKeymap, sKeymap, sKeymap};
  static constexpr int kOscOnRows[3] = {sOscOn1, sOscOn2, sOscOn3};
  static constexpr int kDeltaRows[3] = {sDeltaByte0, sDeltaByte1, sDeltaByte2};
  static constexpr int kNoteOnRows[3] = {sNoteOnDelta, sNoteOnNote, sNoteOnVelocity};
  static constexpr int kNoteOffRows[2] = {sNoteOffDelta, sNoteOffNote};
  static constexpr int kControllerRows[2] = {sControllerDelta, sControllerValue};

  std::span<const std::uint8_t> bytes_;
  YAML::Emitter& out_;
  std::uint32_t start_[kStreamCount] = {};
  std::uint32_t end_[kStreamCount] = {};
  // Offsets into bytes_, not into the stream. Each cursor runs from its stream's start to its end,
  // which is exclusive.
  std::uint32_t cursor_[kStreamCount] = {};
  StreamFormat format_[kStreamCount] = {};
  std::uint32_t tailStart_ = 0;
  // Once false it stays false, so callers may finish a step and test it later.
  bool ok_ = true;
};

}  // namespace

// Text counts only when the result is true: it is already filled when the comparison at the end
// fails.
bool DumpSong(std::span<const std::uint8_t> container, std::string& text, std::string& error) {
  {
    // The loaded song serves only as a check and is released before the walk, which works on the
    // raw bytes.
    LoadedSong song;
    if (!LoadToCheck(container, song, error)) return false;
  }

  YAML::Emitter out;
  out.SetIndent(2);
  Dumper dumper(container, out);
  if (!dumper.Run() || !out.good()) {
    error = "the song could not be written as text";
    return false;
  }
  text = std::string("# kilosynth song\n") + out.c_str() + "\n";

  // The text must compile back to the very same bytes; anything else is a
  // fault of this program, reported rather than written.
  std::vector<std::uint8_t> again;
  std::string compileError;
  // Compiled with default options, so no conveniences run and the dump has to consist of plain
  // commands. The four-iterator std::equal also rejects a difference in length. When compiling
  // succeeds but the bytes differ, compileError has nothing to add.
  if (!CompileSong(text, "dump", again, compileError) ||
      !std::equal(again.begin(), again.end(), container.begin(), container.end())) {
    error = "internal error: the text form does not compile back to the same song" +
            (compileError.empty() ? std::string() : " (" + compileError + ")");
    return false;
  }
  return true;
}

}  // namespace ks::authoring
