/*
 * Checks the loop of a plucked string: a step moves the index on by one, wraps it at the period,
 * puts out the next slot and writes a weighted mean of the two slots back. The tests set line,
 * period and blend by hand and compare index, output and written value after each step. The weight
 * comes from a random source whose state is a plain number, so a test can rewind it and draw the
 * same weight again.
 */
#include "engine/synth/pluck_string.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine/dsp/random.h"
#include "engine/dsp/tables.h"

namespace ks {
namespace {

// The random source these tests step and draw from.
RandomSource random{0};

class PluckStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pluck = std::make_unique<PluckString>();
    // Multiples of 1/16 are exact as floats.
    for (int i = 0; i < kPluckLineLength; ++i) pluck->line[i] = float(i % 16) * 0.0625f;
  }
  // With both periods equal there is nothing to glide to, so the loop length stays fixed.
  void Tune(float period) {
    pluck->period = period;
    pluck->targetPeriod = period;
  }
  std::unique_ptr<PluckString> pluck;
};

TEST_F(PluckStringTest, FillCopiesTheNoiseTableAndRewinds) {
  pluck->index = 37;
  FillPluckString(*pluck);
  EXPECT_EQ(pluck->index, 0u);
  for (int i = 0; i < kPluckLineLength; ++i) ASSERT_EQ(pluck->line[i], NoiseTable[i]) << i;
}

// The weight is drawn between blend and 1 - blend. At 0.5 that range is a single point, so the
// results do not depend on the random source.
TEST_F(PluckStringTest, HalfBlendAveragesNeighboursAroundTheLoop) {
  Tune(4.0f);
  pluck->blend = 0.5f;  // the weight is then fixed at 0.5
  pluck->line[0] = 1.0f;
  pluck->line[1] = 0.0f;
  pluck->line[2] = 0.5f;
  pluck->line[3] = -1.0f;

  struct Frame {
    std::uint32_t index;
    float output;
    float written;
  };
  // The output is the neighbour as read, not the mean that is written. In the last row the mean is
  // (0.25 + 1.0) / 2 = 0.625.
  const Frame frames[] = {
      {1, 0.5f, 0.25f},    // line[1] = (line[2] + line[1]) / 2
      {2, -1.0f, -0.25f},  // line[2] = (line[3] + line[2]) / 2
      {3, 1.0f, 0.0f},     // j wraps to 0
      {0, 0.25f, 0.625f},  // index wraps to 0 and reads the updated line[1]
  };
  for (const Frame& f : frames) {
    StepPluckString(*pluck, random);
    EXPECT_EQ(pluck->index, f.index);
    EXPECT_EQ(pluck->output, f.output) << "index " << f.index;
    EXPECT_EQ(pluck->line[f.index], f.written) << "index " << f.index;
  }
  EXPECT_EQ(pluck->line[4], 0.25f);  // beyond the period: untouched
}

TEST_F(PluckStringTest, EveryStepDrawsOneWeightWithinTheBlendBounds) {
  Tune(50.0f);
  pluck->blend = 0.2f;
  random.state = 0;
  std::uint32_t state = 0;
  for (int k = 0; k < 200; ++k) {
    const std::uint32_t i = (pluck->index + 1) % 50;
    const std::uint32_t j = (i + 1) % 50;
    // Read before the step, which overwrites line[i].
    const double a = pluck->line[j], b = pluck->line[i];
    StepPluckString(*pluck, random);

    // Rewinds to the state the step started from and draws the weight again. The next step then
    // continues from the state after this one draw.
    random.state = state;
    const double x = RandomRange(random, 0.2f, float(1.0 - double(0.2f)));
    state = random.state;
    EXPECT_GE(x, 0.2 - 1e-7);
    EXPECT_LE(x, 0.8 + 1e-7);
    ASSERT_EQ(pluck->line[i], float((1.0 - x) * a + x * b)) << "step " << k;
  }
}

TEST_F(PluckStringTest, ZeroPeriodHoldsTheFirstValue) {
  Tune(0.0f);
  pluck->blend = 0.1f;
  // With a single slot in the loop, i and j are both 0, and the mean of -1 with itself is -1 for
  // any weight.
  pluck->line[0] = -1.0f;
  for (int k = 0; k < 100; ++k) {
    StepPluckString(*pluck, random);
    ASSERT_EQ(pluck->index, 0u);
    ASSERT_EQ(pluck->output, -1.0f);
    ASSERT_EQ(pluck->line[0], -1.0f);
  }
}

TEST_F(PluckStringTest, StepUsesThePeriodFromBeforeItsGlide) {
  pluck->period = 4.0f;
  pluck->targetPeriod = 2.0f;
  pluck->index = 2;
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->index, 3u);  // a length of 2 would have wrapped to 0
  // The new length counts from the next step on: there 3 + 1 is past 2, and the index goes to 0.
  EXPECT_EQ(pluck->period, 2.0f);
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->index, 0u);
}

TEST_F(PluckStringTest, GlideCoefficientMattersOnlyWithGlideOn) {
  pluck->period = 100.0f;
  pluck->targetPeriod = 200.0f;
  pluck->glideCoef = 0.5f;
  pluck->glideOn = 1;
  // Half of the gap closes per step: 100 + (200 - 100) * 0.5 = 150, then 175. With the glide off,
  // the period jumps to its target although glideCoef is still 0.5.
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->period, 150.0f);
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->period, 175.0f);

  pluck->glideOn = 0;
  pluck->targetPeriod = 10.0f;
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->period, 10.0f);
}

TEST_F(PluckStringTest, PeriodsBeyondTheLineStayInsideIt) {
  const float periods[] = {2048.0f, 2049.5f, 5000.0f, 1e30f,
                           std::numeric_limits<float>::infinity(),
                           -3.0f, std::numeric_limits<float>::quiet_NaN()};
  for (float period : periods) {
    SetUp();
    Tune(period);
    pluck->blend = 0.3f;
    // 5000 steps go round the full line of 2048 slots more than twice.
    for (int k = 0; k < 5000; ++k) {
      StepPluckString(*pluck, random);
      ASSERT_LT(pluck->index, std::uint32_t(kPluckLineLength)) << period;
      ASSERT_TRUE(std::isfinite(pluck->output)) << period;
    }
  }
  // A long period runs through the whole line.
  SetUp();
  Tune(5000.0f);
  // From 2046 the step reaches the last slot, whose neighbour is line[0], and the next one wraps.
  // The loop is thus 2048 long, not 5000.
  pluck->index = 2046;
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->index, 2047u);
  EXPECT_EQ(pluck->output, pluck->line[0]);
  StepPluckString(*pluck, random);
  EXPECT_EQ(pluck->index, 0u);
}

}  // namespace
}  // namespace ks
