// A synth's random source. Oscillator wraps, plucked-string steps, the chorus
// LFO and the noise table all draw from the one source of their synth, so the
// order in which rendering steps them fixes every value anyone sees.
#pragma once

#include <cstdint>

#include "engine/dsp/fp.h"

namespace ks {

struct RandomSource {
  std::uint32_t state;
};

// 0..32767, advancing the state.
constexpr int NextRandom(RandomSource& random) {
  random.state = random.state * 214013u + 2531011u;
  return static_cast<int>((random.state >> 16) & 32767u);
}

// a + r * (1/32767) * (b - a), in double.
constexpr double RandomRange(RandomSource& random, float a, float b) {
  constexpr float kInv32767 = 3.0518509e-05f;
  const double r = NextRandom(random);
  return D(a) + (r * D(kInv32767)) * (D(b) - D(a));
}

}  // namespace ks
