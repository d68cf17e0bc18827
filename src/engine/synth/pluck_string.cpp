#include "engine/synth/pluck_string.h"

#include <cstring>

#include "engine/synth/fp.h"
#include "engine/synth/random.h"
#include "engine/synth/tables.h"

namespace ks {

namespace {

// Length of the loop a step runs through: the period truncated toward zero,
// but never longer than the line itself (a note below ~21.5 Hz would otherwise
// read past it). Negative or NaN periods count as 0.
std::uint32_t LoopLength(float period) {
  if (!(period > 0.0f)) return 0;
  if (period >= static_cast<float>(kPluckLineLength)) return kPluckLineLength;
  return static_cast<std::uint32_t>(period);
}

}  // namespace

void FillPluckString(PluckString& pluck) {
  static_assert(sizeof(pluck.line) == sizeof(NoiseTable));
  std::memcpy(pluck.line, NoiseTable, sizeof(pluck.line));
  pluck.index = 0;
}

void StepPluckString(PluckString& pluck) {
  const std::uint32_t length = LoopLength(pluck.period);

  pluck.index = pluck.index + 1;
  if (pluck.index >= length) pluck.index = 0;
  std::uint32_t j = pluck.index + 1;
  if (j >= length) j = 0;

  const double x = RandomRange(pluck.blend, F(1.0 - D(pluck.blend)));
  pluck.output = pluck.line[j];
  pluck.line[pluck.index] = F((1.0 - x) * D(pluck.line[j]) + x * D(pluck.line[pluck.index]));

  if (pluck.glideOn != 0) {
    pluck.period = F(D(pluck.period) + (D(pluck.targetPeriod) - D(pluck.period)) * D(pluck.glideCoef));
  } else {
    pluck.period = pluck.targetPeriod;
  }
}

}  // namespace ks
