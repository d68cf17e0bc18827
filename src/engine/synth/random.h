// The program's one shared random source. Oscillator wraps, plucked-string
// steps, the chorus LFO and the noise table all draw from it, so the order in
// which rendering steps them fixes every value anyone sees.
#pragma once

#include <cstdint>

namespace ks {

// Reset to 0 by every ResetReverb while a synth is built; single-threaded.
extern std::uint32_t randomState;

// 0..32767, advancing randomState.
int NextRandom();

// a + r * (1/32767) * (b - a), in double.
double RandomRange(float a, float b);

}  // namespace ks
