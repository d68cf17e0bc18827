// An LFO swept over a block in which it neither wraps nor glides, a register
// of frames at a time (lfo_sweep.inc), instead of frame by frame: the parts
// that every width shares.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/dsp/fp.h"
#include "engine/dsp/oscillator.h"

namespace ks {

// Whether a shape depends on the phase alone (and on the random pair, which
// stands still without a wrap), so that its outputs follow from guessed
// phases.
template <std::int32_t kWaveform>
constexpr bool kSweptShape =
    kWaveform == kWaveTriangle || kWaveform == kWaveSawtooth || kWaveform == kWaveSmoothRandom;

// The step the LFO's phase takes in the block's first frame, as the
// oscillator takes it (its frequency is its target without a glide), which
// the lanes then guess for every frame; 0 where the LFO cannot be swept (a
// glide, a negative phase, or no step forward).
inline double LfoSweepStep(const Oscillator& lfo) {
  if (lfo.glideOn != 0 || std::signbit(lfo.phase)) return 0.0;
  Oscillator stepped = lfo;
  stepped.freq = lfo.targetFreq;
  const double step = D(NextPhase(stepped)) - D(lfo.phase);
  return step > 0.0 && std::isfinite(step) ? step : 0.0;
}

// The state n frame by frame steps leave, after a sweep of n > 0 frames that
// held: no wrap, so the pulse turns once the phase passes the width (the
// phase only grows, so the last one tells), and the phase has moved on.
inline void FinishLfoSweep(Oscillator& lfo, double step, std::uint32_t n, float lastOutput) {
  const float last = F(D(lfo.phase) + static_cast<double>(n) * step);
  if (last > lfo.pulseWidth) lfo.pulse = lfo.squareSign;
  lfo.freq = lfo.targetFreq;
  lfo.phase = last;
  lfo.output = lastOutput;
}

}  // namespace ks
