/*
 * Turns YAML nodes of the song text into checked C++ values, throwing a CompileFailure with the
 * node's position when one has the wrong shape. The readers build on one another: ScalarValue
 * fetches the text that NumberValue, Base64Value and CheckKeys examine, while IntegerValue adds a
 * range and messages to IntegerText. CheckTextTree bounds the cost of following aliases, so it has
 * to run before any other walk of the tree. Nothing is kept between calls.
 */
#include "authoring/text/text_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "authoring/text/compile_failure.h"

namespace ks::authoring {

// A null node is refused along with mappings and lists, so a key left without a value fails here
// rather than in a parser.
std::string ScalarValue(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) {
    const char* kind = node.IsMap() ? "a mapping" : node.IsSequence() ? "a list" : "nothing";
    throw CompileFailure{node.Mark(), what + " must be a single value, not " + kind};
  }
  return node.Scalar();
}

double NumberValue(const YAML::Node& node, const std::string& what) {
  const std::string text = ScalarValue(node, what);
  // from_chars takes a leading minus but no plus, so the plus is dropped first; errors still quote
  // the text as written.
  const std::string t = !text.empty() && text[0] == '+' ? text.substr(1) : text;
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Each test catches a different failure: ec an overflow such as 1e999, ptr trailing letters as
  // in "1.5x", and isfinite the words "inf" and "nan", which from_chars reads as numbers.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    throw CompileFailure{node.Mark(), "expected a number for " + what + ", found '" + text + "'"};
  return v;
}

// Sign and 0x prefix are taken off by hand and the rest is parsed as unsigned, where from_chars
// accepts no sign, so "--5" yields nothing. "-0x10" skips three characters, reads 16 and returns
// -16.
std::optional<std::int64_t> IntegerText(std::string_view text) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  int base = 10;
  // The size test keeps text[at + 1] inside the view. A bare "0x" passes it, leaves no digits and
  // is refused below by first == last.
  if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    base = 16;
    at += 2;
  }
  std::uint64_t magnitude = 0;
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  const auto r = std::from_chars(first, last, magnitude, base);
  // The limit of 2^62 also keeps the cast to signed and the negation from overflowing.
  if (first == last || r.ec != std::errc() || r.ptr != last || magnitude > kLimit) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::int64_t IntegerValue(const YAML::Node& node, const std::string& what, std::int64_t min, std::int64_t max) {
  const std::string expected = "expected an integer" + (what.empty() ? std::string() : " for " + what) + ", found ";
  if (!node.IsScalar())
    throw CompileFailure{node.Mark(), expected + (node.IsMap() ? "a mapping" : node.IsSequence() ? "a list" : "nothing")};
  const std::string& text = node.Scalar();
  const std::optional<std::int64_t> value = IntegerText(text);
  if (!value) throw CompileFailure{node.Mark(), expected + "'" + text + "'"};
  // Both ends of the range are allowed.
  if (*value < min || *value > max) {
    const auto grouped = [](std::int64_t n) {
      // Negated as unsigned, because negating the lowest int64 as signed would overflow.
      const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      return (n < 0 ? "-" : "") + Grouped(magnitude);
    };
    throw CompileFailure{node.Mark(), (what.empty() ? std::string("the integer") : what) + " is " + text + ", outside " +
                                          grouped(min) + " to " + grouped(max)};
  }
  return *value;
}

namespace {

// The value of a base64 letter, or -1.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::uint8_t> Base64Value(const YAML::Node& node, const std::string& what) {
  const std::string text = ScalarValue(node, what);
  std::vector<std::uint8_t> bytes;
  // Four letters make three bytes, and up to three left over make two more: 7 letters need 3 + 2 =
  // 5.
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int letters = 0;  // in the group under way
  int padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsBase64Space(c)) continue;
    // Padding counts only after two letters, the fewest that fill a byte. An earlier '=' falls
    // through and is refused as no base64 letter.
    if (c == '=' && letters >= 2) {
      ++padding;
      // One '=' too many ends the loop, and the check after it reports the error.
      if (letters + padding > 4) break;
      continue;
    }
    const int digit = Base64Digit(c);
    // Once padding has begun, even a valid letter is refused. The position in the message counts
    // from 1 and includes white space.
    if (digit < 0 || padding > 0)
      throw CompileFailure{node.Mark(), what + " must be base64 text; character " + std::to_string(i + 1) +
                                            " is not a base64 letter"};
    group = group << 6 | static_cast<std::uint32_t>(digit);
    if (++letters == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      letters = 0;
    }
  }
  // One leftover letter holds six bits, too few for a byte. Padding, if given, must fill the group
  // to four: "QQ" and "QQ==" pass, "QQ=" does not.
  if (letters == 1 || letters + padding > 4 || (padding > 0 && letters + padding != 4))
    throw CompileFailure{node.Mark(), what + " must be base64 text; its letters stop in the middle of a byte"};
  // Two or three letters left over carry one or two bytes.
  if (letters >= 2) bytes.push_back(static_cast<std::uint8_t>(group >> (6 * letters - 8)));
  // Three letters hold 18 bits: the line above shifts by 10 for the first byte, this one by 2 for
  // the second, and the lowest two bits are dropped.
  if (letters == 3) bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  return bytes;
}

namespace {

// Walks depth first and counts visits, not distinct nodes, so an anchored list is counted again
// for each alias to it. Keys count as well as values.
class TreeCheck {
 public:
  void Walk(const YAML::Node& node, int depth) {
    if (++nodes_ > kMaxTextNodes)
      throw CompileFailure{node.Mark(), "the song text grows past " + Grouped(kMaxTextNodes) +
                                            " values here once its aliases are followed"};
    // Leaves return before the depth test: a scalar may sit at depth 256, where a mapping or list
    // is refused.
    if (node.IsScalar() || node.IsNull()) return;
    if (depth >= kMaxTextDepth)
      throw CompileFailure{node.Mark(), "the song text nests deeper than " + std::to_string(kMaxTextDepth) +
                                            " levels here"};
    // Mappings and lists of a parsed text start at distinct places, so the
    // place finds the open node an alias could lead back to.
    std::vector<YAML::Node>& here = open_[node.Mark().pos];
    // Only nodes on the path from the root are held here, so two aliases to one list side by side
    // pass, while an alias to an enclosing node throws instead of recursing until the limit.
    for (const YAML::Node& open : here)
      if (open.is(node)) throw CompileFailure{node.Mark(), "this node holds itself through an alias"};
    here.push_back(node);
    if (node.IsMap()) {
      for (const auto& entry : node) {
        Walk(entry.first, depth + 1);
        Walk(entry.second, depth + 1);
      }
    } else {
      for (const YAML::Node& item : node) Walk(item, depth + 1);
    }
    // Closes the node, so that meeting it again elsewhere is not taken for a loop.
    open_[node.Mark().pos].pop_back();
  }

 private:
  std::unordered_map<int, std::vector<YAML::Node>> open_;  // the mappings and lists being walked, by place
  std::size_t nodes_ = 0;
};

}  // namespace

void CheckTextTree(const YAML::Node& root) { TreeCheck().Walk(root, 0); }

YAML::Node NodeIn(const YAML::Node& tree, YAML::NodeType::value type) {
  YAML::Node node(type);
  // A const lookup with a node as key merges the key's pool into the tree's
  // and changes nothing else.
  static_cast<void>(tree[node]);
  return node;
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right so that positions still to come stay valid: 1234567 gets commas at 4,
  // then 1. The index is signed because it may fall below zero.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// Levenshtein distance in a single row: after pass i, row[j] is the distance from the first i
// letters of a to the first j of b.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      // Keeps the previous pass's value, already overwritten in row, for the substitution at j +
      // 1.
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string Suggestion(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (const std::string& k : known) {
    const std::size_t d = EditDistance(key, k);
    // Strictly less, so the earliest of equally near names wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  // Names of up to 8 letters allow two edits, one of 12 allows four. An empty known list leaves
  // best empty.
  if (best.empty() || bestDistance > std::max<std::size_t>(2, best.size() / 3)) return "";
  return " (did you mean '" + best + "'?)";
}

const char* NodeKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Null: return "nothing";
    default: return "a value";
  }
}

void CheckKeys(const YAML::Node& node, const std::string& what, std::span<const char* const> known) {
  if (!node.IsMap()) throw CompileFailure{node.Mark(), what + " must be a mapping, not " + NodeKind(node)};
  // Copied into strings so that the search compares text, not pointers.
  const std::vector<std::string> names(known.begin(), known.end());
  std::vector<std::string> seen;
  for (const auto& entry : node) {
    const std::string key = ScalarValue(entry.first, "a key of " + what);
    if (std::find(names.begin(), names.end(), key) == names.end())
      throw CompileFailure{entry.first.Mark(), "unknown key '" + key + "' in " + what + Suggestion(key, names)};
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      throw CompileFailure{entry.first.Mark(), "key '" + key + "' appears twice in " + what};
    // Only known, unrepeated keys get here, so seen never outgrows names.
    seen.push_back(key);
  }
}

}  // namespace ks::authoring
