// Small readers every part of the song text shares: scalar values with the
// position of their node in errors, and the distance behind "did you mean".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ks::authoring {

// The node's text; a mapping or list is refused with "what must be a value".
std::string ScalarValue(const YAML::Node& node, const std::string& what);
// A finite decimal number ("+1.5" too).
double NumberValue(const YAML::Node& node, const std::string& what);
// Edits (insertions, deletions, substitutions) between two names, letter
// case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b);
// " (did you mean 'x'?)" for the known name nearest a misspelt one, or ""
// when none is near enough.
std::string Suggestion(const std::string& key, const std::vector<std::string>& known);

}  // namespace ks::authoring
