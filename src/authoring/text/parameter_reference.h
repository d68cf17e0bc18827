// The README's reference of the song text's commands and parameters and of
// the element types, written from the command table so that it cannot drift
// from what the loader and the compiler do.
#pragma once

#include <string>

namespace ks::authoring {

// Markdown, from the heading to the last table.
std::string ParameterReference();

// The README's generated section sits between these two lines.
inline constexpr const char* kReferenceBegin =
    "<!-- parameter reference: written by scripts/update_reference.sh from the command table -->";
inline constexpr const char* kReferenceEnd = "<!-- end of parameter reference -->";

}  // namespace ks::authoring
