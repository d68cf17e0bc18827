// The facts every part of the synth shares, named once.
#pragma once

#include <cstdint>

namespace ks {

constexpr std::uint32_t kSampleRate = 44100;      // frames per second, everywhere
constexpr float kInvSampleRate = 2.2675737e-05f;  // 1 / 44100, as the synth's arithmetic takes it
constexpr std::uint32_t kMaxBlock = 256;          // the most frames rendered at once

}  // namespace ks
