// The channel's resonant four-pole filter: two identical biquad sections.
#pragma once

#include <cstdint>

namespace ks {

struct ChannelFilter {
  std::int32_t enabled;
  float cutoff;
  float resonance;
  std::int32_t filterType;
  float stage1X1;
  float stage1X2;
  float stage1Y1;
  float stage1Y2;
  float stage2X1;
  float stage2X2;
  float stage2Y1;
  float stage2Y2;
};

void ResetChannelFilter(ChannelFilter& filter);
// The angular frequency (radians per frame) and Q that cutoff and resonance map to.
float ChannelFilterFrequency(float cutoff);
float ChannelFilterQ(float resonance);
void ProcessChannelFilter(ChannelFilter& filter, const float* in, float* out, std::uint32_t frames);
// ProcessChannelFilter for count channels, each in place on its block, side
// by side: the same output and state as one by one.
void ProcessChannelFilters(ChannelFilter* const* filters, float* const* blocks, int count, std::uint32_t frames);

}  // namespace ks
