/*
 * Builds the Markdown reference of the song text by walking kCommandTable and then kElementTypes
 * and appending to one string. ParameterReference drives the walk: each command gets a heading, a
 * sentence on its place and argument, and a table row per parameter. The small helpers turn one
 * table entry or number into a phrase and keep no state, so the text depends on the tables alone
 * and follows their order.
 */
#include "authoring/text/parameter_reference.h"

#include <charconv>
#include <cmath>

#include "engine/song/commands.h"

namespace ks::authoring {
namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// choosing plain or exponent form by length: 65535 stays 65535, while 100000 becomes 1e+05. That
// needs at most 24 characters, so the buffer always suffices.
std::string Number(double v) {
  char text[32];
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

std::string Code(const std::string& text) { return "`" + text + "`"; }

// "1/128" for the scaled float types.
std::string Step(double step) { return step == 1.0 ? "1" : "1/" + Number(std::round(1.0 / step)); }

// "-1 to 0.9921875": what a scaled float type holds.
std::string ScaledRange(const ElementTypeInfo& e) {
  // With one byte and a step of 1/128 the limit is 2^7 = 128, giving -128/128 = -1 and 127/128 =
  // 0.9921875.
  const double limit = std::pow(2.0, 8.0 * e.width - 1);
  return Number(-limit * e.step) + " to " + Number((limit - 1) * e.step);
}

// What a value of a stream is under its default format.
std::string Kind(const ParamInfo& p) {
  const StreamFormat f = DefaultStreamFormat(p.stream);
  const ElementTypeInfo& e = kElementTypes[f.elementType];
  std::string kind;
  switch (StreamFieldKind(p.stream)) {
    case FieldKind::kFloat:
      kind = e.decode == ElementDecode::kScaled ? "float, " + ScaledRange(e) + " in steps of " + Step(e.step)
                                                : "float, 32-bit";
      break;
    case FieldKind::kReference: kind = "object number"; break;
    default:
      kind = std::string(e.signedInteger ? "signed" : "unsigned") + " " + Number(8.0 * e.width) + "-bit integer";
      break;
  }
  if (p.min <= p.max) kind += ", " + Number(static_cast<double>(p.min)) + " to " + Number(static_cast<double>(p.max));
  if (!p.names.empty()) {
    kind += ", or a name:";
    // The loop must bind by reference: the separator is chosen by comparing each entry's address
    // with that of the first, which a copy would never match.
    for (const NamedValue& n : p.names)
      kind += std::string(&n == p.names.data() ? " " : ", ") + Code(n.name) + " " + Number(static_cast<double>(n.value));
  }
  return kind;
}

// Where a command may stand: inside the command whose list hands on the
// object it acts on.
std::string Place(const CommandInfo& c) {
  struct Maker {
    ContextKind kind;
    const char* key;
  };
  static constexpr Maker kMakers[] = {{ContextKind::kSynth, "synth"},   {ContextKind::kChannel, "channel"},
                                      {ContextKind::kPatch, "patch"},   {ContextKind::kLayer, "layer"},
                                      {ContextKind::kSequence, "sequence"}};
  // anyContext wins over takes, and a context kind absent from kMakers also ends up as "anywhere",
  // so a new kind needs its row there.
  if (!c.anyContext)
    for (const Maker& m : kMakers)
      if (m.kind == c.takes) return "inside " + Code(m.key);
  return "anywhere";
}

std::string Sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// An empty result makes ParameterReference drop the "; " as well. A negative max means no limit:
// an index then reads "0 and up" and a row count is not mentioned.
std::string Argument(const CommandInfo& c) {
  const ArgumentInfo& a = c.argument;
  switch (a.role) {
    case ArgumentRole::kIndex:
      return Code(a.name) + (a.max >= 0 ? " 0 to " + Number(static_cast<double>(a.max)) : " 0 and up");
    case ArgumentRole::kCount:
      return a.max >= 0 ? "at most " + Number(static_cast<double>(a.max)) + " rows" : "";
    case ArgumentRole::kIgnored: return "";
  }
  return "";
}

std::string ElementText(int type) {
  const ElementTypeInfo& e = kElementTypes[type];
  const double bits = 8.0 * e.width;
  switch (e.decode) {
    case ElementDecode::kZero: {
      // Zero width has to leave first, since with 0 bits the signed formulas below would give -0.5
      // for both ends.
      if (e.width == 0) return "nothing";
      const double low = e.signedInteger ? -std::pow(2.0, bits - 1) : 0.0;
      const double high = e.signedInteger ? std::pow(2.0, bits - 1) - 1 : std::pow(2.0, bits) - 1;
      return std::string(e.signedInteger ? "signed" : "unsigned") + " integer, " + Number(low) + " to " +
             Number(high) + "; 0 for a float";
    }
    case ElementDecode::kScaled:
      return "float: signed " + Number(bits) + "-bit integer times " + Step(e.step) + ", " + ScaledRange(e);
    case ElementDecode::kHigh24: return "float: its three high bytes (the low byte 0)";
    case ElementDecode::kBits: return "float: its four bytes";
  }
  return "";
}

}  // namespace

std::string ParameterReference() {
  std::string out = "### Parameter reference\n\n";
  out +=
      "Every command of the song text, where it may stand, its index or count, and its parameters in the order "
      "they are stored. Kinds are those of the default stream format; a parameter left out takes its default.\n";
  for (const CommandInfo& c : kCommandTable) {
    out += "\n#### " + Code(c.key) + "\n\n";
    std::string head = Sentence(c.about) + " (" + Place(c);
    if (const std::string a = Argument(c); !a.empty()) head += "; " + a;
    out += head + ").\n";
    if (!c.params.empty()) {
      out += "\n| Parameter | Kind | Default | Meaning |\n|---|---|---|---|\n";
      for (const ParamInfo& p : c.params)
        out += "| " + Code(p.name) + " | " + Kind(p) + " | " + Number(p.defaultValue) + " | " + p.about + " |\n";
    }
    // The text is dereferenced unchecked, so a command with nothing to add needs an empty string,
    // not null.
    if (*c.more != '\0') out += "\n" + Sentence(c.more) + ".\n";
  }
  out += "\n#### Element types\n\nThe `type` of a `streams:` entry: how many bytes one value takes and what it "
         "holds.\n\n| Type | Bytes | Holds |\n|---|---|---|\n";
  for (int t = 0; t < kElementTypeCount; ++t)
    out += "| " + std::to_string(t) + " | " + std::to_string(kElementTypes[t].width) + " | " + ElementText(t) + " |\n";
  return out;
}

}  // namespace ks::authoring
