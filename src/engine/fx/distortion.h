// Memoryless waveshaper with four curves.
#pragma once

#include <cstdint>

namespace ks {

struct Distortion {
  std::int32_t mode;
  float amount;
  std::int32_t enabled;
};

// There is no reset of its own: the channel defaults set mode and amount.
void SetDistortionDefaults(Distortion& distortion);
void ProcessDistortion(Distortion& distortion, const float* in, float* out, std::uint32_t frames);

}  // namespace ks
