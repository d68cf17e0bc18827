// The text form of songs: a YAML tree of the commands of a container, with
// the parameter names of the streams they read. Dumping and compiling are
// exact inverses: compiling a dump gives back the container byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ks::authoring {

// Writes the YAML text of a container. Refuses (false, error set) whatever
// the loader refuses.
bool DumpSong(std::span<const std::uint8_t> container, std::string& text, std::string& error);

// Builds a container from YAML text. Errors read "file:line:column: problem"
// with the position of the offending node; fileName only names the source.
bool CompileSong(const std::string& text, const std::string& fileName, std::vector<std::uint8_t>& container,
                 std::string& error);

}  // namespace ks::authoring
