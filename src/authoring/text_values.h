// Small readers every part of the song text shares: scalar values with the
// position of their node in errors, and the distance behind "did you mean".
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ks::authoring {

// The node's text; a mapping or list is refused with "what must be a value".
std::string ScalarValue(const YAML::Node& node, const std::string& what);
// A finite decimal number ("+1.5" too).
double NumberValue(const YAML::Node& node, const std::string& what);
// Edits (insertions, deletions, substitutions) between two names, letter
// case ignored.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace ks::authoring
