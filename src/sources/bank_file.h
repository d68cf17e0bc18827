// The wavetable bank: the first 4 MiB of a sound bank file, read as raw
// bytes. Songs name byte ranges of 16-bit sample data inside it; the file's
// own structure is never parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/song/load.h"

namespace ks::sources {

// The General MIDI SoundFont that Debian's timgm6mb-soundfont installs.
constexpr const char* kDefaultBankPath = "/usr/share/sounds/sf2/default-GM.sf2";

// Fills image with kBankImageSize bytes: the file's first bytes, zeros past
// the end of a shorter file. On failure returns false with the reason.
bool ReadBankImage(const std::string& path, std::vector<std::uint8_t>& image, std::string& problem);

}  // namespace ks::sources
