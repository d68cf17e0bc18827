// Chorus: a short delay line swept by a slow triangle LFO, added to the dry
// signal.
#pragma once

#include <cstdint>

#include "engine/dsp/oscillator.h"

namespace ks {

constexpr int kChorusLength = 4096;

struct Chorus {
  float delayLow;
  float delayHigh;
  float wet;
  std::int32_t enabled;
  Oscillator lfo;
  std::int32_t writeIndex;
  float buffer[kChorusLength];
};

void ResetChorus(Chorus& chorus);
// The LFO's wraps draw from random.
void ProcessChorus(Chorus& chorus, RandomSource& random, const float* in, float* out, std::uint32_t frames);

}  // namespace ks
