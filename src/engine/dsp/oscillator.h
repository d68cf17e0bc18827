// Phase-accumulating oscillator with six shapes, glide and a random-value
// generator. A phase cycle is half a waveform period.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"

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

// The step is inline: layer rendering runs up to six oscillators per frame on
// local copies, and only inlined steps let their states stay in registers.
// StepOscillatorAs is the same step with the waveform fixed at compile time.
[[gnu::always_inline]] inline void StepOscillator(Oscillator& osc, RandomSource& random);
template <std::int32_t kWaveform>
[[gnu::always_inline]] inline void StepOscillatorAs(Oscillator& osc, RandomSource& random);
// The same steps with a wrap's draw left to onWrap(osc), which makes it
// (DrawNextRandom) at once or, in its turn, later.
template <class OnWrap>
[[gnu::always_inline]] inline void StepOscillatorWith(Oscillator& osc, OnWrap onWrap);
template <std::int32_t kWaveform, class OnWrap>
[[gnu::always_inline]] inline void StepOscillatorAsWith(Oscillator& osc, OnWrap onWrap);

enum OscillatorWaveform : std::int32_t {
  kWaveTriangle = 0,
  kWaveSmoothSquare = 1,
  kWaveSawtooth = 2,
  kWaveSmoothRandom = 3,
  kWaveSmoothPulse = 4,
  kWaveFallingRamp = 7,
  kWaveHold = -1,  // stands for every code without a shape: the output holds
};

// Whether a waveform's next output is computed from the last one.
template <std::int32_t kWaveform>
constexpr bool kShapeReadsOutput = kWaveform == kWaveSmoothSquare || kWaveform == kWaveSmoothPulse ||
                                   kWaveform == kWaveFallingRamp || kWaveform == kWaveHold;

#include "engine/dsp/oscillator_shape.inc"

// Calls shaped(w) with the waveform code as a compile-time constant
// (std::integral_constant), kWaveHold standing for every code without a
// shape: the one place that maps codes to shapes.
template <class Shaped>
inline decltype(auto) WithWaveform(std::int32_t code, Shaped shaped) {
  const auto as = [&](auto w) -> decltype(auto) { return shaped(w); };
  switch (code) {
    case kWaveTriangle:     return as(std::integral_constant<std::int32_t, kWaveTriangle>{});
    case kWaveSmoothSquare: return as(std::integral_constant<std::int32_t, kWaveSmoothSquare>{});
    case kWaveSawtooth:     return as(std::integral_constant<std::int32_t, kWaveSawtooth>{});
    case kWaveSmoothRandom: return as(std::integral_constant<std::int32_t, kWaveSmoothRandom>{});
    case kWaveSmoothPulse:  return as(std::integral_constant<std::int32_t, kWaveSmoothPulse>{});
    case kWaveFallingRamp:  return as(std::integral_constant<std::int32_t, kWaveFallingRamp>{});
    default:                return as(std::integral_constant<std::int32_t, kWaveHold>{});
  }
}

// The next output for the waveform code the oscillator carries.
inline double CurrentShape(const Oscillator& osc) {
  return WithWaveform(osc.waveform, [&](auto w) { return OscillatorShape<w>(osc); });
}

// The phase a step moves to, before any wrap.
//
// Without a phase offset (+0 or -0 adds nothing to the increment) this is
// one float addition wherever its result is at least 2^-11 in magnitude: a
// sum of two floats rounded to double and then to float is their float sum
// (double's 53 bits are more than twice float's 24 and two more), and from a
// binade of 2^-12 on the guard lies below half the double spacing, so it
// moves nothing. The phase's recursion then waits on one addition instead
// of three and the round trip through double.
[[gnu::always_inline]] inline float NextPhase(const Oscillator& osc) {
  if (osc.phaseMod == 0.0f) {
    const float sum = osc.freq + osc.phase;
    if (__builtin_fabsf(sum) >= 0x1p-11f) [[likely]] return sum;
  }
  return F(D(osc.phaseMod) + D(osc.freq) + D(osc.phase) + D(kDenormalGuard));
}

// A wrap's draw: the random pair moves on by one value.
inline void DrawNextRandom(Oscillator& osc, RandomSource& random) {
  osc.prevRandom = osc.nextRandom;
  osc.nextRandom = F(RandomRange(random, -1.0f, 1.0f));
}

// The rest of a step once the output is shaped: glide, phase and wrap.
template <class OnWrap>
[[gnu::always_inline]] inline void AdvanceOscillator(Oscillator& osc, double shaped, OnWrap onWrap) {
  osc.output = WithGuard(F(shaped));

  if (osc.glideOn != 0) {
    osc.freq = F(D(osc.freq) + (D(osc.targetFreq) - D(osc.freq)) * D(osc.glideCoef) +
                 D(kDenormalGuard));
  } else {
    osc.freq = osc.targetFreq;
  }

  osc.phase = NextPhase(osc);

  // A single subtraction even when the increment exceeds a cycle; every wrap
  // draws one random value whatever the waveform, to keep the shared sequence.
  if (osc.phase >= 1.0f) [[unlikely]] {
    osc.phase = F(D(osc.phase) - 1.0);
    osc.squareSign = -osc.squareSign;
    osc.pulse = 1.0f;
    onWrap(osc);
  }
  if (osc.phase > osc.pulseWidth) osc.pulse = osc.squareSign;
}

template <class OnWrap>
[[gnu::always_inline]] inline void StepOscillatorWith(Oscillator& osc, OnWrap onWrap) {
  AdvanceOscillator(osc, CurrentShape(osc), onWrap);
}

// kWaveform must be the code the oscillator carries, or kWaveHold for a code
// without a shape.
template <std::int32_t kWaveform, class OnWrap>
[[gnu::always_inline]] inline void StepOscillatorAsWith(Oscillator& osc, OnWrap onWrap) {
  AdvanceOscillator(osc, OscillatorShape<kWaveform>(osc), onWrap);
}

[[gnu::always_inline]] inline void StepOscillator(Oscillator& osc, RandomSource& random) {
  StepOscillatorWith(osc, [&](Oscillator& o) { DrawNextRandom(o, random); });
}

template <std::int32_t kWaveform>
[[gnu::always_inline]] inline void StepOscillatorAs(Oscillator& osc, RandomSource& random) {
  StepOscillatorAsWith<kWaveform>(osc, [&](Oscillator& o) { DrawNextRandom(o, random); });
}

}  // namespace ks
