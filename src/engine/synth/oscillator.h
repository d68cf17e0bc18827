// Phase-accumulating oscillator with six shapes, glide and a random-value
// generator. A phase cycle is half a waveform period.
#pragma once

#include <cstdint>

namespace ks {

struct Oscillator {
  float targetFreq;
  float freq;
  float phase;
  float output;
  float squareSign;
  float prevRandom;
  float nextRandom;
  float pulse;
  float phaseMod;
  std::int32_t waveform;
  float pulseWidth;
  std::int32_t glideOn;
  float glideCoef;
};

void ResetOscillator(Oscillator& osc);
void StepOscillator(Oscillator& osc);

}  // namespace ks
