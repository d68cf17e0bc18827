#include "engine/fx/channel_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/dsp/random.h"
#include "support/lane_width_fixture.h"

namespace ks {
namespace {

class ChannelFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetChannelFilter(filter);
    filter.enabled = 1;
  }

  // Runs the signal through in blocks of 256 frames, in place, like the chain.
  void Run(std::vector<float>& signal) {
    for (std::size_t start = 0; start < signal.size(); start += 256) {
      const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(256, signal.size() - start));
      ProcessChannelFilter(filter, signal.data() + start, signal.data() + start, frames);
    }
  }

  // Peak magnitude over the tail, once the transient has died away.
  double SteadyPeak(std::vector<float> signal) {
    Run(signal);
    double peak = 0.0;
    for (std::size_t i = signal.size() - 1024; i < signal.size(); ++i) peak = std::max(peak, std::fabs(double(signal[i])));
    return peak;
  }

  ChannelFilter filter{};
};

TEST_F(ChannelFilterTest, ResetSetsDefaultsAndClearsState) {
  ChannelFilter f;
  f.enabled = 1;
  f.filterType = 3;
  f.stage1X1 = f.stage1X2 = f.stage1Y1 = f.stage1Y2 = 5.0f;
  f.stage2X1 = f.stage2X2 = f.stage2Y1 = f.stage2Y2 = 5.0f;
  ResetChannelFilter(f);
  EXPECT_EQ(f.enabled, 0);
  EXPECT_EQ(f.cutoff, 0.5f);
  EXPECT_EQ(f.resonance, 0.3f);
  EXPECT_EQ(f.filterType, 0);
  for (float s : {f.stage1X1, f.stage1X2, f.stage1Y1, f.stage1Y2, f.stage2X1, f.stage2X2, f.stage2Y1, f.stage2Y2})
    EXPECT_EQ(s, 0.0f);
}

TEST_F(ChannelFilterTest, ParametersMapOntoFrequencyAndQ) {
  // A controller value of 127 gives cutoff 1.0, so w = 1.0001 rad per frame.
  EXPECT_EQ(ChannelFilterFrequency(1.0f), 1.0001f);
  EXPECT_EQ(ChannelFilterFrequency(0.0f), 0.0001f);
  EXPECT_NEAR(ChannelFilterFrequency(0.5f), 0.41431, 1e-5);
  EXPECT_EQ(ChannelFilterQ(0.0f), 0.001f);
  EXPECT_NEAR(ChannelFilterQ(0.3f), 2.3124, 1e-4);
  EXPECT_FLOAT_EQ(ChannelFilterQ(1.0f), 10.001f);
}

TEST_F(ChannelFilterTest, DisabledPassesItsInputAndKeepsItsState) {
  filter.enabled = 0;
  std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.0f};
  std::vector<float> out = {7.0f, 7.0f, 7.0f, 7.0f};
  ProcessChannelFilter(filter, in.data(), out.data(), 4);
  EXPECT_EQ(out, in);
  EXPECT_EQ(filter.stage1X1, 0.0f);
}

// Each response's gain at zero frequency, at the Nyquist frequency and at
// its own centre w, where a section's low-pass and high-pass gain is Q.
TEST_F(ChannelFilterTest, ResponsesHaveTheirGains) {
  const double w = ChannelFilterFrequency(0.5f);
  const double q = ChannelFilterQ(0.3f);
  struct Case {
    std::int32_t type;
    double dc;
    double nyquist;
    double atCentre;
  };
  const Case cases[] = {
      {0, 1.0, 0.0, q * q},  // low-pass
      {1, 0.0, 1.0, q * q},  // high-pass
      {2, 0.0, 0.0, 1.0},    // band-pass, 0 dB peak
      {3, 1.0, 1.0, 0.0},    // notch
  };
  const std::size_t n = 8192;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<float> dc(n, 1.0f), nyquist(n), centre(n);
    for (std::size_t i = 0; i < n; ++i) {
      nyquist[i] = (i % 2 == 0) ? 1.0f : -1.0f;
      centre[i] = float(std::sin(w * double(i)));
    }
    SetUp();
    filter.filterType = c.type;
    std::vector<float> settled = dc;
    Run(settled);
    EXPECT_NEAR(settled.back(), c.dc, 1e-6);
    SetUp();
    filter.filterType = c.type;
    EXPECT_NEAR(SteadyPeak(nyquist), c.nyquist, 1e-4);
    SetUp();
    filter.filterType = c.type;
    // Sampled peaks of a sine with ~15 frames per cycle fall a little short.
    EXPECT_NEAR(SteadyPeak(centre), c.atCentre, 0.03 * std::max(1.0, c.atCentre));
  }
}

TEST_F(ChannelFilterTest, SilenceGivesTinyNonZeroOutput) {
  for (std::int32_t type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    SetUp();
    filter.filterType = type;
    std::vector<float> signal(1024, 0.0f);
    Run(signal);
    for (float v : signal) {
      EXPECT_NE(v, 0.0f);
      EXPECT_LT(std::fabs(v), 1e-15f);
    }
  }
}

TEST_F(ChannelFilterTest, UnknownTypePassesBlockThroughAndKeepsState) {
  std::vector<float> warmUp(300, 0.75f);
  Run(warmUp);
  const ChannelFilter before = filter;
  for (std::int32_t type : {-1, 4, 1000}) {
    SCOPED_TRACE(type);
    filter.filterType = type;
    std::vector<float> in = {0.1f, -0.9f, 0.3f};
    std::vector<float> out(3, 9.0f);
    ProcessChannelFilter(filter, in.data(), out.data(), 3);
    EXPECT_EQ(out, in);
    EXPECT_EQ(filter.stage1X1, before.stage1X1);
    EXPECT_EQ(filter.stage1Y1, before.stage1Y1);
    EXPECT_EQ(filter.stage2X2, before.stage2X2);
    EXPECT_EQ(filter.stage2Y2, before.stage2Y2);
  }
}

// A cutoff change (as controller 10 makes) acts from the next block on: a
// low-pass moved from w ~ 0 to w ~ 1 passes a tone it blocked before.
TEST_F(ChannelFilterTest, CutoffChangeActsFromTheNextBlock) {
  filter.cutoff = 0.0f;
  const double tone = 0.8;
  std::vector<float> signal(4096);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = float(std::sin(tone * double(i)));
  std::vector<float> low(signal.begin(), signal.begin() + 2048);
  Run(low);
  for (std::size_t i = 1024; i < low.size(); ++i) EXPECT_LT(std::fabs(low[i]), 1e-3f);
  filter.cutoff = 1.0f;
  std::vector<float> high(signal.begin() + 2048, signal.end());
  Run(high);
  double peak = 0.0;
  for (std::size_t i = 1024; i < high.size(); ++i) peak = std::max(peak, std::fabs(double(high[i])));
  EXPECT_GT(peak, 0.5);
}

// Channels' filters run side by side: each must come out bit for bit as it
// does alone, whatever its response, settings and state, with disabled ones
// and unknown responses passed over, at every width of lanes. The calls take
// one filter (alone), three (a register of four, or of two and one alone)
// and ten (eight and two, or two fours and a pair, or five pairs), in blocks
// longer and shorter than the render's.
class ChannelFiltersTest : public test::LaneWidthTest {};

TEST_P(ChannelFiltersTest, SideBySideEachComesOutAsAlone) {
  constexpr int kCount = 16;
  std::vector<ChannelFilter> side(kCount), alone;
  std::vector<std::vector<float>> signals;
  RandomSource random{12345};
  for (int k = 0; k < kCount; ++k) {
    ChannelFilter& f = side[k];
    ResetChannelFilter(f);
    f.enabled = k == 6 ? 0 : 1;
    f.filterType = k == 9 ? 7 : k % 4;
    f.cutoff = float(k) / kCount;
    f.resonance = float(k % 5) / 4.0f;
    std::vector<float> lead(100 + 37 * k);
    for (float& x : lead) x = float(RandomRange(random, -0.9f, 0.9f));
    ProcessChannelFilter(f, lead.data(), lead.data(), static_cast<std::uint32_t>(lead.size()));
    std::vector<float> signal(2000);
    for (float& x : signal) x = float(RandomRange(random, -0.9f, 0.9f));
    signals.push_back(signal);
  }
  alone = side;
  std::vector<std::vector<float>> sideOut = signals, aloneOut = signals;
  std::size_t start = 0;
  for (std::uint32_t n : {1u, 3u, 256u, 77u, 300u, 2u, 256u}) {
    ChannelFilter* filters[kCount];
    float* blocks[kCount];
    for (int k = 0; k < kCount; ++k) {
      filters[k] = &side[k];
      blocks[k] = sideOut[k].data() + start;
      ProcessChannelFilter(alone[k], aloneOut[k].data() + start, aloneOut[k].data() + start, n);
    }
    for (const auto& [first, end] : {std::pair{0, 1}, std::pair{1, 4}, std::pair{4, kCount}}) {
      ProcessChannelFilters(filters + first, blocks + first, end - first, n);
    }
    start += n;
  }
  for (int k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    for (std::size_t i = 0; i < start; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(sideOut[k][i]), std::bit_cast<std::uint32_t>(aloneOut[k][i])) << i;
    }
    EXPECT_EQ(0, std::memcmp(&side[k], &alone[k], sizeof(ChannelFilter)));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ChannelFiltersTest, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace ks
