// Plucked string: a delay line loaded with noise, averaged with a random
// weight at every step, and a gliding period.
#pragma once

#include <cstdint>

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
void StepPluckString(PluckString& pluck);

}  // namespace ks
