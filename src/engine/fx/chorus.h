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
void SetChorusDefaults(Chorus& chorus);
// The LFO's wraps draw from random.
void ProcessChorus(Chorus& chorus, RandomSource& random, const float* in, float* out, std::uint32_t frames);
// ProcessChorus in two halves, for renders that run the effect chains apart
// from the generators: the sweep steps the LFO (drawing from random in the
// generators' order) and gives each frame's delay, the apply needs no random.
void SweepChorus(Chorus& chorus, RandomSource& random, std::int32_t* delays, std::uint32_t frames);
// The same sweep stepping the LFO frame by frame, as SweepChorus does where
// the LFO may wrap (or its shape or glide follow its own output); SweepChorus
// gives the same bits in every case.
void SweepChorusFrameByFrame(Chorus& chorus, RandomSource& random, std::int32_t* delays, std::uint32_t frames);
void ApplyChorus(Chorus& chorus, const std::int32_t* delays, const float* in, float* out, std::uint32_t frames);

}  // namespace ks
