// One-second mono feedback delay with a wet/dry mix.
#pragma once

#include <cstdint>

namespace ks {

constexpr int kEchoLength = 44100;

struct EchoDelay {
  float echoTime;
  float feedback;
  float wet;
  std::int32_t enabled;
  float buffer[kEchoLength];
  std::int32_t writeIndex;
};

void ResetEchoDelay(EchoDelay& echo);
void SetEchoDelayDefaults(EchoDelay& echo);
// out and in may be the same buffer.
void ProcessEchoDelay(EchoDelay& echo, const float* in, float* out, std::uint32_t frames);

}  // namespace ks
