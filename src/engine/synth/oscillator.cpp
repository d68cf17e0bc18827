#include "engine/synth/oscillator.h"

#include "engine/synth/fp.h"
#include "engine/synth/random.h"

namespace ks {

namespace {

constexpr float kDenormalGuard = 1e-20f;
constexpr float kDefaultGlideCoef = 0.002f;
constexpr float kSmoothing = 0.95f;

enum Waveform : std::int32_t {
  kTriangle = 0,
  kSmoothSquare = 1,
  kSawtooth = 2,
  kSmoothRandom = 3,
  kSmoothPulse = 4,
  kFallingRamp = 7,
};

// The next output from the state before the step; unknown codes hold.
double Shape(const Oscillator& osc) {
  const double phase = D(osc.phase);
  const double out = D(osc.output);
  const bool firstHalf = osc.squareSign > 0.0f;
  switch (osc.waveform) {
    case kTriangle:     return firstHalf ? 1.0 - 2.0 * phase : 2.0 * phase - 1.0;
    case kSmoothSquare: return out + (D(osc.squareSign) - out) * D(kSmoothing);
    case kSawtooth:     return firstHalf ? phase - 1.0 : phase;
    case kSmoothRandom: return (1.0 - phase) * D(osc.prevRandom) + phase * D(osc.nextRandom);
    case kSmoothPulse:  return out + (D(osc.pulse) - out) * D(kSmoothing);
    case kFallingRamp:  return out - D(osc.targetFreq);
    default:            return out;
  }
}

}  // namespace

void ResetOscillator(Oscillator& osc) {
  osc = Oscillator{};
  osc.squareSign = 1.0f;
  osc.glideCoef = kDefaultGlideCoef;
}

void StepOscillator(Oscillator& osc) {
  osc.output = F(Shape(osc));
  osc.output = F(D(osc.output) + D(kDenormalGuard));

  if (osc.glideOn != 0) {
    osc.freq = F(D(osc.freq) + (D(osc.targetFreq) - D(osc.freq)) * D(osc.glideCoef) +
                 D(kDenormalGuard));
  } else {
    osc.freq = osc.targetFreq;
  }

  osc.phase = F(D(osc.phaseMod) + D(osc.freq) + D(osc.phase) + D(kDenormalGuard));

  // A single subtraction even when the increment exceeds a cycle; every wrap
  // draws one random value whatever the waveform, to keep the shared sequence.
  if (osc.phase >= 1.0f) {
    osc.phase = F(D(osc.phase) - 1.0);
    osc.prevRandom = osc.nextRandom;
    osc.squareSign = -osc.squareSign;
    osc.pulse = 1.0f;
    osc.nextRandom = F(RandomRange(-1.0f, 1.0f));
  }
  if (osc.phase > osc.pulseWidth) osc.pulse = osc.squareSign;
}

}  // namespace ks
