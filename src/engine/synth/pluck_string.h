// Plucked string: a delay line loaded with noise, averaged with a random
// weight at every step, and a gliding period.
#pragma once

#include <cstdint>

#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"

namespace ks {

constexpr int kPluckLineLength = 2048;

struct PluckString {
  float output;
  std::uint32_t index;
  float targetPeriod;
  float period;
  float glideCoef;
  std::int32_t glideOn;
  float blend;
  float line[kPluckLineLength];
};

void FillPluckString(PluckString& pluck);
// Inline (defined below), like every per-frame step.
inline void StepPluckString(PluckString& pluck, RandomSource& random);

namespace pluck_string_detail {

// Length of the loop a step runs through: the period truncated toward zero,
// but never longer than the line itself (a note below ~21.5 Hz would otherwise
// read past it). Negative or NaN periods count as 0.
inline std::uint32_t LoopLength(float period) {
  if (!(period > 0.0f)) return 0;
  if (period >= static_cast<float>(kPluckLineLength)) return kPluckLineLength;
  return static_cast<std::uint32_t>(period);
}

}  // namespace pluck_string_detail

// The fields of a PluckString besides its line, for a frame loop to keep in
// registers: stores into the line (floats too) would otherwise force every
// field to be read again from memory after each step. (Not a base of
// PluckString: the song's command table takes field offsets in a Layer,
// which must stay a standard-layout record.)
struct PluckHead {
  float output;
  std::uint32_t index;
  float targetPeriod;
  float period;
  float glideCoef;
  std::int32_t glideOn;
  float blend;
};

inline PluckHead HeadOf(const PluckString& pluck) {
  return PluckHead{pluck.output,    pluck.index,   pluck.targetPeriod, pluck.period,
                   pluck.glideCoef, pluck.glideOn, pluck.blend};
}
inline void StoreHead(const PluckHead& head, PluckString& pluck) {
  pluck.output = head.output;
  pluck.index = head.index;
  pluck.targetPeriod = head.targetPeriod;
  pluck.period = head.period;
  pluck.glideCoef = head.glideCoef;
  pluck.glideOn = head.glideOn;
  pluck.blend = head.blend;
}

// The step on a PluckString, or on a PluckHead and the line it belongs to.
template <class Pluck>
[[gnu::always_inline]] inline void StepPluckLine(Pluck& pluck, float* line, RandomSource& random) {
  const std::uint32_t length = pluck_string_detail::LoopLength(pluck.period);

  pluck.index = pluck.index + 1;
  if (pluck.index >= length) pluck.index = 0;
  std::uint32_t j = pluck.index + 1;
  if (j >= length) j = 0;

  const double x = RandomRange(random, pluck.blend, F(1.0 - D(pluck.blend)));
  pluck.output = line[j];
  line[pluck.index] = F((1.0 - x) * D(line[j]) + x * D(line[pluck.index]));

  if (pluck.glideOn != 0) {
    pluck.period = F(D(pluck.period) + (D(pluck.targetPeriod) - D(pluck.period)) * D(pluck.glideCoef));
  } else {
    pluck.period = pluck.targetPeriod;
  }
}

inline void StepPluckString(PluckString& pluck, RandomSource& random) { StepPluckLine(pluck, pluck.line, random); }

}  // namespace ks
