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

inline void StepPluckString(PluckString& pluck, RandomSource& random) {
  const std::uint32_t length = pluck_string_detail::LoopLength(pluck.period);

  pluck.index = pluck.index + 1;
  if (pluck.index >= length) pluck.index = 0;
  std::uint32_t j = pluck.index + 1;
  if (j >= length) j = 0;

  const double x = RandomRange(random, pluck.blend, F(1.0 - D(pluck.blend)));
  pluck.output = pluck.line[j];
  pluck.line[pluck.index] = F((1.0 - x) * D(pluck.line[j]) + x * D(pluck.line[pluck.index]));

  if (pluck.glideOn != 0) {
    pluck.period = F(D(pluck.period) + (D(pluck.targetPeriod) - D(pluck.period)) * D(pluck.glideCoef));
  } else {
    pluck.period = pluck.targetPeriod;
  }
}

}  // namespace ks
