// Small readers every part of the song text shares: scalar values with the
// position of their node in errors, and the distance behind "did you mean".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ks::authoring {

// "a mapping", "a list", "nothing" or "a value", for messages.
const char* NodeKind(const YAML::Node& node);
// Refuses a node that is not a mapping, a key that is none of known (with the
// nearest known one suggested) and a key given twice; what names the node.
void CheckKeys(const YAML::Node& node, const std::string& what, std::span<const char* const> known);

// The node's text; a mapping or list is refused with "what must be a value".
std::string ScalarValue(const YAML::Node& node, const std::string& what);
// A finite decimal number ("+1.5" too).
double NumberValue(const YAML::Node& node, const std::string& what);
// An integer written in decimal or as 0x hex, with an optional sign; nothing
// when the text is none or lies beyond 2^62 either way.
std::optional<std::int64_t> IntegerText(std::string_view text);
// An integer from min to max; what names it in errors ("" for a bare value).
std::int64_t IntegerValue(const YAML::Node& node, const std::string& what, std::int64_t min, std::int64_t max);
// Base64 bytes (a !!binary value): white space between the letters is
// skipped, the padding may be left out, anything else is refused.
std::vector<std::uint8_t> Base64Value(const YAML::Node& node, const std::string& what);

// How deep and how large a song text may be once every alias is followed: far
// beyond any real song, yet small enough that walking it costs well under a
// second. A song's commands nest at most 64 deep, three text levels each.
constexpr int kMaxTextDepth = 256;
constexpr std::size_t kMaxTextNodes = std::size_t{1} << 22;

// Checks the whole tree once before anything else walks it: a node that holds
// itself through an alias, nesting deeper than kMaxTextDepth, or aliases that
// expand to more than kMaxTextNodes nodes are refused at the node concerned.
void CheckTextTree(const YAML::Node& root);

// A new node of the type in the node pool of tree (a mapping or a list).
// Adding a node of another pool to a tree copies that whole pool into the
// tree's: a tree built from nodes made on their own copies its lower nodes
// once for every level above them. A node made in the pool of the tree it
// joins copies only itself.
YAML::Node NodeIn(const YAML::Node& tree, YAML::NodeType::value type);

// 1234567 as "1,234,567".
std::string Grouped(std::uint64_t n);

// Edits (insertions, deletions, substitutions) between two names, letter
// case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b);
// " (did you mean 'x'?)" for the known name nearest a misspelt one, or ""
// when none is near enough.
std::string Suggestion(const std::string& key, const std::vector<std::string>& known);

}  // namespace ks::authoring
