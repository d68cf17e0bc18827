// What a file handed to a command is, known by its content whatever its name:
// a song container, a song text, a MIDI file, or something else named in
// plain words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ks::app {

enum class FileKind : std::uint8_t { kContainer, kText, kMidi, kEmpty, kOther };

struct FileIdentity {
  FileKind kind;
  const char* what;  // "a song container", "a WAV audio file", ...
};

FileIdentity IdentifyFile(std::span<const std::uint8_t> bytes);

}  // namespace ks::app
