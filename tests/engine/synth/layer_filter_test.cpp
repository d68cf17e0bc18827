#include "engine/synth/layer_filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

namespace ks {
namespace {

TEST(LayerFilterTest, ParametersAreClampedBeforeTheCurve) {
  struct Case {
    float resonance, cutoff;
    float sameResonance, sameCutoff;
  };
  const Case cases[] = {
      {-5.0f, 2.0f, 0.03f, 0.97f},
      {0.0f, 1.0f, 0.03f, 0.97f},
      {1.0f, 0.0f, 0.97f, 0.03f},
      {0.5f, 0.25f, 0.5f, 0.25f},
  };
  for (const Case& c : cases) {
    LayerFilter a{}, b{};
    SetupLayerFilter(a, c.resonance, c.cutoff);
    SetupLayerFilter(b, c.sameResonance, c.sameCutoff);
    EXPECT_EQ(a.dampCoef, b.dampCoef) << c.resonance;
    EXPECT_EQ(a.cutoffBase, b.cutoffBase) << c.cutoff;
    EXPECT_EQ(a.cutoffFollow, b.cutoffFollow) << c.cutoff;
  }
}

TEST(LayerFilterTest, CoefficientRanges) {
  LayerFilter low{}, high{};
  SetupLayerFilter(low, 0.03f, 0.03f);
  SetupLayerFilter(high, 0.97f, 0.97f);
  EXPECT_NEAR(low.dampCoef, 0.318, 0.001);
  EXPECT_NEAR(high.dampCoef, 0.023, 0.001);
  // 2^c - 1 ranges over about 0.021 .. 0.959.
  EXPECT_NEAR(low.cutoffBase, 0.0121, 0.0001);
  EXPECT_NEAR(low.cutoffFollow, 0.0310, 0.0001);
  EXPECT_NEAR(high.cutoffBase, 0.1059, 0.0001);
  EXPECT_NEAR(high.cutoffFollow, 0.9688, 0.0001);
}

TEST(LayerFilterTest, SetupKeepsTheRunningState) {
  LayerFilter filter{};
  filter.low1 = 0.5f;
  filter.band2 = -0.25f;
  SetupLayerFilter(filter, 0.4f, 0.6f);
  EXPECT_EQ(filter.low1, 0.5f);
  EXPECT_EQ(filter.band2, -0.25f);
}

// Coefficients chosen so every state of the first two steps is a short
// binary fraction; each stage reads the states it has just stored.
TEST(LayerFilterTest, TwoStepsByHand) {
  LayerFilter filter{};
  filter.cutoffBase = 0.25f;
  filter.cutoffFollow = 0.5f;
  filter.dampCoef = 0.5f;

  struct Step {
    float follow;
    float cutoff, high1, band1, low1, high2, band2, low2;
  };
  const Step steps[] = {
      {0.5f, 0.5f, 1.0f, 0.5f, 0.25f, 0.25f, 0.125f, 0.0625f},
      {0.5f, 0.5f, 0.5f, 0.75f, 0.625f, 0.4375f, 0.34375f, 0.234375f},
      // high1 cancels to 0 and keeps only the guard.
      {0.0f, 0.25f, 1e-20f, 0.75f, 0.8125f, 0.234375f, 0.40234375f, 0.3349609375f},
  };
  for (const Step& s : steps) {
    StepLayerFilter(filter, 1.0, s.follow);
    EXPECT_EQ(filter.cutoffCoef, s.cutoff);
    EXPECT_EQ(filter.high1, s.high1);
    EXPECT_EQ(filter.band1, s.band1);
    EXPECT_EQ(filter.low1, s.low1);
    EXPECT_EQ(filter.high2, s.high2);
    EXPECT_EQ(filter.band2, s.band2);
    EXPECT_EQ(filter.low2, s.low2);
  }
}

TEST(LayerFilterTest, ZerosStayNearZeroAndDirectCurrentPasses) {
  LayerFilter filter{};
  SetupLayerFilter(filter, 0.9f, 0.5f);
  for (int k = 0; k < 10000; ++k) {
    StepLayerFilter(filter, 0.0, 1.0f);
    ASSERT_LT(std::fabs(filter.low1), 1e-18f);
    ASSERT_LT(std::fabs(filter.low2), 1e-18f);
  }
  for (int k = 0; k < 20000; ++k) StepLayerFilter(filter, 0.5, 1.0f);
  EXPECT_NEAR(filter.low1, 0.5f, 1e-5f);
  EXPECT_NEAR(filter.low2, 0.5f, 1e-5f);
}

// Every field, compared bit for bit (so -0 differs from 0 and NaNs compare).
void ExpectSameBits(const LayerFilter& a, const LayerFilter& b, int step, int lane) {
  const float LayerFilter::*fields[] = {
      &LayerFilter::cutoffBase, &LayerFilter::cutoffFollow, &LayerFilter::high1, &LayerFilter::band1,
      &LayerFilter::low1,       &LayerFilter::high2,        &LayerFilter::band2, &LayerFilter::low2,
      &LayerFilter::cutoffCoef, &LayerFilter::dampCoef,
  };
  for (const auto field : fields) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a.*field), std::bit_cast<std::uint32_t>(b.*field))
        << "step " << step << " lane " << lane << ": " << a.*field << " vs " << b.*field;
  }
}

// Two filters stepped together in the lanes of a LayerFilterLanes<DoublePair>
// round exactly as each one stepped alone. The inputs wander over every magnitude
// a float has (subnormal to near overflow) so that each rounding is hit.
TEST(LayerFilterTest, PairedFiltersStepExactlyLikeSingleOnes) {
  struct Case {
    float resonance[2], cutoff[2];
  };
  const Case cases[] = {
      {{0.2f, 0.9f}, {0.5f, 0.1f}},
      {{0.97f, 0.0f}, {0.97f, 1.0f}},
      {{0.5f, 0.5f}, {0.3f, 0.3f}},
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-140, 100);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Case& c : cases) {
    LayerFilter single[2] = {};
    for (int lane = 0; lane < 2; ++lane) SetupLayerFilter(single[lane], c.resonance[lane], c.cutoff[lane]);
    LayerFilterLanes<DoublePair> pair;
    const LayerFilter* filters[2] = {&single[0], &single[1]};
    GatherFilters(filters, pair);
    for (int step = 0; step < 4000; ++step) {
      // Mostly moderate inputs, now and then one far from them.
      double x[2];
      float follow[2];
      for (int lane = 0; lane < 2; ++lane) {
        x[lane] = step % 50 == 0 ? std::ldexp(mantissa(rng), exponent(rng)) : mantissa(rng);
        follow[lane] = step % 97 == 0 ? 0.0f : unit(rng);
        StepLayerFilter(single[lane], x[lane], follow[lane]);
      }
      StepFilterLanes(pair, DoublePair{x[0], x[1]}, DoublePair{double(follow[0]), double(follow[1])});
      for (int lane = 0; lane < 2; ++lane) {
        ExpectSameBits(FilterInLane(pair, lane), single[lane], step, lane);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace ks
