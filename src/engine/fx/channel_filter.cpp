// Resonant four-pole filter: two identical biquad sections in series, with the
// coefficients re-derived from cutoff and resonance at every block.
#include "engine/fx/channel_filter.h"

#include <cmath>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/biquad.h"
#include "engine/dsp/constants.h"
#include "engine/dsp/curve.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/vector_target.h"
#include "engine/dsp/fp.h"
#include "engine/fx/effect.h"

namespace ks {

namespace {

constexpr float kMinFrequency = 0.0001f;
constexpr float kQScale = 10.0f;
constexpr float kMinQ = 0.001f;

enum FilterResponse : std::int32_t { kLowPass = 0, kHighPass = 1, kBandPass = 2, kNotch = 3 };

// Coefficients are rounded to float, like the state they act on.
struct FloatCoefficients {
  float b0, b1, b2, a1, a2;
};

// Returns false for a response type without coefficients.
bool DesignBiquad(const ChannelFilter& filter, FloatCoefficients& c) {
  const float w = ChannelFilterFrequency(filter.cutoff);
  const float q = ChannelFilterQ(filter.resonance);
  const float sn = F(std::sin(D(w)));
  const float cs = F(std::cos(D(w)));
  const float alpha = F(D(sn) / (2.0 * D(q)));
  const float n = F(1.0 / (1.0 + D(alpha)));
  c.a1 = F(-2.0 * D(cs) * D(n));
  c.a2 = F((1.0 - D(alpha)) * D(n));
  switch (filter.filterType) {
    case kLowPass:
      c.b1 = F((1.0 - D(cs)) * D(n));
      c.b0 = c.b2 = F(D(c.b1) * 0.5);
      return true;
    case kHighPass:
      c.b1 = F(-(1.0 + D(cs)) * D(n));
      c.b0 = c.b2 = F(D(c.b1) * -0.5);
      return true;
    case kBandPass:
      c.b0 = F(D(alpha) * D(n));
      c.b1 = 0.0f;
      c.b2 = F(-(D(alpha) * D(n)));
      return true;
    case kNotch:
      c.b0 = n;
      c.b1 = c.a1;
      c.b2 = n;
      return true;
    default:
      return false;
  }
}

// Filters side by side, one to a lane of a register: a filter alone leaves
// the processor waiting on its recursions, which across channels are
// independent. A spare lane filters silence with zero coefficients into a
// block of its own. The kernel (channel_filter_lanes.inc) is compiled for two
// lanes, and for four and eight where the processor has AVX2 and AVX-512.
#define KS_LANE_KERNEL "engine/fx/channel_filter_lanes.inc"
#include "engine/dsp/lane_widths.inc"

}  // namespace

float ChannelFilterFrequency(float cutoff) {
  return F(Curve(D(cutoff)) + D(kMinFrequency));
}

float ChannelFilterQ(float resonance) {
  return F(Curve(D(resonance)) * D(kQScale) + D(kMinQ));
}

void ResetChannelFilter(ChannelFilter& filter) {
  filter = ChannelFilter{};
  filter.resonance = 0.3f;
  filter.cutoff = 0.5f;
}

void ProcessChannelFilter(ChannelFilter& filter, const float* in, float* out, std::uint32_t frames) {
  FloatCoefficients f;
  // An unknown response passes the block through and leaves the sections alone.
  if (filter.enabled == 0 || !DesignBiquad(filter, f)) return PassThrough(in, out, frames);
  const Biquad c{D(f.b0), D(f.b1), D(f.b2), D(f.a1), D(f.a2)};
  const double guard = D(kDenormalGuard);
  // The sections work on local copies: stores into out (floats, as the
  // states are) would otherwise make every state be read again from memory.
  float x1 = filter.stage1X1, x2 = filter.stage1X2, y1 = filter.stage1Y1, y2 = filter.stage1Y2;
  float u1 = filter.stage2X1, u2 = filter.stage2X2, v1 = filter.stage2Y1, v2 = filter.stage2Y2;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double x = D(in[i]) + guard;
    const double u = BiquadSum(c, x, D(x1), D(x2), D(y1), D(y2)) + guard;
    x2 = x1;
    x1 = F(x);
    y2 = y1;
    y1 = F(u);
    // The second section takes u at full precision; only its stored copy is rounded.
    const double y = BiquadSum(c, u, D(u1), D(u2), D(v1), D(v2)) + guard;
    u2 = u1;
    u1 = F(u);
    v2 = v1;
    v1 = F(y);
    out[i] = F(y);
  }
  filter.stage1X1 = x1;
  filter.stage1X2 = x2;
  filter.stage1Y1 = y1;
  filter.stage1Y2 = y2;
  filter.stage2X1 = u1;
  filter.stage2X2 = u2;
  filter.stage2Y1 = v1;
  filter.stage2Y2 = v2;
}

void ProcessChannelFilters(ChannelFilter* const* filters, float* const* blocks, int count, std::uint32_t frames) {
  const int width = LaneWidth();
  constexpr int kMostLanes = 8;
  ChannelFilter* lanes[kMostLanes];
  FloatCoefficients designs[kMostLanes];
  float* laneBlocks[kMostLanes];
  int n = 0;
  const auto run = [&] {
    for (int k = n; k < kMostLanes; ++k) lanes[k] = nullptr;
    // One alone runs the plain loop, and the rest the narrowest register
    // that holds them: spare lanes would only add work.
    if (n == 1) {
      ProcessChannelFilter(*lanes[0], laneBlocks[0], laneBlocks[0], frames);
    } else if (n == 2 || width == 2) {
      pair_lanes::RunFilterLanes(lanes, designs, laneBlocks, frames);
#if defined(KS_QUAD_LANES)
    } else if (n <= 4 || width == 4) {
      quad_lanes::RunFilterLanes(lanes, designs, laneBlocks, frames);
    } else {
      octet_lanes::RunFilterLanes(lanes, designs, laneBlocks, frames);
#endif
    }
    n = 0;
  };
  for (int k = 0; k < count; ++k) {
    if (filters[k]->enabled == 0 || !DesignBiquad(*filters[k], designs[n])) continue;
    lanes[n] = filters[k];
    laneBlocks[n] = blocks[k];
    if (++n == width) run();
  }
  if (n > 0) run();
}

}  // namespace ks
