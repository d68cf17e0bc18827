/*
 * Checks the sample player frame by frame, mostly with exact float comparison. A test sets loop
 * points, positions or a target step on the shared player, then calls StepSamplePlayer or
 * WrapPosition. One step settles the speed, wraps position, blends the sample at previousPosition
 * with the one at position, copies position into previousPosition and finally advances position by
 * the step in the current direction. The end, length and bounce values used for wrapping are
 * derived by UpdateLoopBounds, so it has to run after the loop fields or the sample count change.
 */
#include "engine/synth/sample_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/dsp/tables.h"

namespace ks {
namespace {

// Reciprocal of 44100, the rate that ResetSamplePlayer's rateScale is built on; the two cancel in
// the tuning test.
constexpr float kInvSampleRate = 2.2675737e-05f;

class SamplePlayerTest : public ::testing::Test {
 protected:
  // Reset comes first because it clears samples and sampleCount; attaching before it would leave
  // the player empty.
  void SetUp() override {
    ResetSamplePlayer(player);
    data.resize(10);
    for (int i = 0; i < 10; ++i) data[i] = float(i + 1);  // no zeros, so 0 means "outside"
    Attach(data);
  }
  // The player keeps a raw pointer into the vector. Tests may overwrite elements afterwards, but a
  // resize could leave the pointer dangling.
  void Attach(std::vector<float>& samples) {
    player.samples = samples.data();
    player.sampleCount = std::uint32_t(samples.size());
  }
  // Call after Attach: without a loop the end position comes from sampleCount.
  void Loop(std::uint32_t mode, std::uint32_t start, std::uint32_t end) {
    player.loopMode = mode;
    player.loopStart = start;
    player.loopEnd = end;
    UpdateLoopBounds(player);
  }
  SamplePlayer player;
  std::vector<float> data;
};

TEST_F(SamplePlayerTest, ResetTunesNoteSixtyToUnitSpeed) {
  player.position = 12.0f;
  player.loopMode = kPingPongLoop;
  player.direction = -1.0f;
  ResetSamplePlayer(player);
  EXPECT_EQ(player.rateScale, float(44100.0 / double(NoteFrequencyTable[60])));
  EXPECT_NEAR(player.rateScale, 168.561f, 0.001f);
  EXPECT_EQ(player.direction, 1.0f);
  EXPECT_EQ(player.samples, nullptr);
  EXPECT_EQ(player.sampleCount, 0u);
  EXPECT_EQ(player.position, 0.0f);
  EXPECT_EQ(player.loopMode, 0u);

  // Frequencies are expressed in cycles per sample here, so multiplying by rateScale gives a step
  // in samples per frame: 1 at note 60, 2 an octave higher.
  const float f60 = float(double(NoteFrequencyTable[60]) * double(kInvSampleRate));
  const float f120 = float(2.0 * double(NoteFrequencyTable[60]) * double(kInvSampleRate));
  EXPECT_NEAR(float(double(f60) * double(player.rateScale)), 1.0f, 1e-6f);
  EXPECT_NEAR(float(double(f120) * double(player.rateScale)), 2.0f, 2e-6f);
}

TEST_F(SamplePlayerTest, OneShotRunsOneFrameBehindThenFallsSilent) {
  Loop(kNoLoop, 0, 0);
  player.targetStep = 1.0f;
  for (int frame = 1; frame <= 15; ++frame) {
    StepSamplePlayer(player);
    // previousPosition and position both start at 0, so frames 1 and 2 both read data[0]. Frame 3
    // reads data[1], frame 11 reads data[9], and frame 12 reaches index 10, which is outside.
    const float expected = frame <= 2 ? data[0] : frame < 12 ? data[frame - 2] : 0.0f;
    EXPECT_EQ(player.output, expected) << "frame " << frame;
  }
  EXPECT_EQ(player.position, 15.0f);  // it keeps going past the end
}

TEST_F(SamplePlayerTest, UnknownLoopModeBehavesAsOneShot) {
  // Mode 7 makes the loop points 2 and 5 irrelevant: the end is the sample count, 10, and
  // positions pass through unwrapped.
  Loop(7, 2, 5);
  EXPECT_EQ(player.endPosition, 10.0f);
  EXPECT_EQ(WrapPosition(player, 6.5f), 6.5f);
  EXPECT_EQ(WrapPosition(player, 1e6f), 1e6f);
}

TEST_F(SamplePlayerTest, ForwardLoopSubtractsItsLengthOnce) {
  Loop(kForwardLoop, 1000, 1500);
  EXPECT_EQ(player.endPosition, 1500.0f);
  EXPECT_EQ(player.wrapLength, 500.0f);
  // A backward direction shows when it is touched: a position inside the loop leaves it alone,
  // while a wrap sets it to forward.
  player.direction = -1.0f;
  EXPECT_EQ(WrapPosition(player, 1499.75f), 1499.75f);
  EXPECT_EQ(player.direction, -1.0f);
  EXPECT_EQ(WrapPosition(player, 1500.25f), 1000.25f);
  EXPECT_EQ(player.direction, 1.0f);
  EXPECT_EQ(WrapPosition(player, 2600.0f), 2100.0f);  // one length per call
}

TEST_F(SamplePlayerTest, ForwardLoopWithStartBeyondEndNeverReturns) {
  Loop(kForwardLoop, 6, 4);
  // The length is an unsigned 32-bit difference, so 4 - 6 becomes 4294967294. Position 5 is past
  // the end at 4 and has that whole length subtracted.
  EXPECT_EQ(player.wrapLength, 4294967294.0f);
  EXPECT_LT(WrapPosition(player, 5.0f), -4e9f);
  // A position that far outside reads as silence.
  player.targetStep = 1.0f;
  player.position = 5.0f;
  player.previousPosition = 4.0f;
  // Two steps are needed: the first still reads from previousPosition 4 and only then stores the
  // far negative position, which the second one reads.
  StepSamplePlayer(player);
  StepSamplePlayer(player);
  EXPECT_EQ(player.output, 0.0f);
}

TEST_F(SamplePlayerTest, PingPongTurnsStrictlyBeyondItsBounds) {
  Loop(kPingPongLoop, 100, 200);
  EXPECT_EQ(player.bounceStart, 100.0f);
  EXPECT_EQ(player.endPosition, 200.0f);
  EXPECT_EQ(WrapPosition(player, 200.0f), 200.0f);
  EXPECT_EQ(player.direction, 1.0f);
  // An overshoot is clamped to the bound, not mirrored: 200.5 gives 200, not 199.5. Landing
  // exactly on a bound neither moves the position nor turns the direction.
  EXPECT_EQ(WrapPosition(player, 200.5f), 200.0f);
  EXPECT_EQ(player.direction, -1.0f);
  EXPECT_EQ(WrapPosition(player, 100.0f), 100.0f);
  EXPECT_EQ(WrapPosition(player, 99.5f), 100.0f);
  EXPECT_EQ(player.direction, 1.0f);
  // Travelling forward, a position below the start is left alone.
  EXPECT_EQ(WrapPosition(player, 99.5f), 99.5f);
}

TEST_F(SamplePlayerTest, BounceStartIsWrittenOnlyForPingPong) {
  // 42 is a marker value that neither of the following modes would produce, so finding it again
  // proves the field was not written.
  player.bounceStart = 42.0f;
  Loop(kForwardLoop, 3, 8);
  EXPECT_EQ(player.bounceStart, 42.0f);
  Loop(kNoLoop, 3, 8);
  EXPECT_EQ(player.bounceStart, 42.0f);
  EXPECT_EQ(player.wrapLength, 10.0f);
}

TEST_F(SamplePlayerTest, PingPongPlaysBackAndForthThroughTheSamples) {
  Loop(kPingPongLoop, 2, 5);
  player.targetStep = 1.0f;
  std::vector<float> positions;
  for (int k = 0; k < 12; ++k) {
    StepSamplePlayer(player);
    positions.push_back(player.previousPosition);
  }
  // The start at 0 lies below the loop and plays forward into it. Each bound appears twice: 5 is
  // allowed, the next position 6 is clamped back to 5 and turns, and at the low end 1 is clamped
  // to 2 in the same way.
  const std::vector<float> expected = {0, 1, 2, 3, 4, 5, 5, 4, 3, 2, 2, 3};
  EXPECT_EQ(positions, expected);
}

TEST_F(SamplePlayerTest, PartnerIsTheSampleAtTheCurrentPosition) {
  Loop(kNoLoop, 0, 0);
  data[3] = 1.0f;
  data[4] = 3.0f;
  player.previousPosition = 3.25f;
  player.position = 4.5f;
  StepSamplePlayer(player);
  EXPECT_EQ(player.output, 1.5f);  // 0.75 * 1 + 0.25 * 3

  // Across a forward wrap the partner is where playback continues.
  Loop(kForwardLoop, 1, 6);
  player.previousPosition = 5.5f;
  player.position = 6.0f;  // wraps to 1
  StepSamplePlayer(player);
  // The partner is data[1], not the neighbour data[6], because the wrap happens before the read:
  // 0.5 * 6 + 0.5 * 2 = 4.
  EXPECT_EQ(player.output, float(0.5 * data[5] + 0.5 * data[1]));
  EXPECT_EQ(player.previousPosition, 1.0f);
}

TEST_F(SamplePlayerTest, InterpolationIsDoneInDoubleAndRoundedOnce) {
  data[0] = 0.1f;
  data[1] = 0.7f;
  player.previousPosition = 0.3f;
  player.position = 1.0f;
  StepSamplePlayer(player);
  // The fraction is the float 0.3 widened to double, not the double 0.3. Computing the weights or
  // products in float could change the last bit.
  const double f = double(0.3f);
  EXPECT_EQ(player.output, float((1.0 - f) * double(0.1f) + f * double(0.7f)));
}

TEST_F(SamplePlayerTest, PartnerOutsideTheSamplesReadsAsZero) {
  Loop(kPingPongLoop, 2, 10);  // the turn lands on sampleCount
  player.previousPosition = 9.5f;
  // Position 10 equals the end, so ping-pong does not turn yet and the partner index is one past
  // the last sample. Half of data[9] remains, 5.
  player.position = 10.0f;
  StepSamplePlayer(player);
  EXPECT_EQ(player.output, float(0.5 * data[9]));
}

TEST_F(SamplePlayerTest, UntrustedPositionsReadAsSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float previous, position;
    float expected;
  };
  // A bad previousPosition silences the frame, while a bad position only drops the partner: at 4.5
  // that leaves 0.5 * 5 = 2.5. In the last row the weights are 1.5 and -0.5, giving 1.5 * 1 - 0.5
  // * 2 = 0.5.
  const Case cases[] = {
      {-1.0f, 0.0f, 0.0f},
      {-5.0f, 0.0f, 0.0f},
      {1e30f, 0.0f, 0.0f},
      {inf, 0.0f, 0.0f},
      {-inf, 0.0f, 0.0f},
      {nan, 0.0f, 0.0f},
      {10.0f, 0.0f, 0.0f},
      {4.0f, nan, 5.0f},   // f = 0: the missing partner has no weight
      {4.5f, -inf, 2.5f},
      {4.5f, 1e30f, 2.5f},
      {4.5f, -7.0f, 2.5f},
      {-0.5f, 1.0f, 0.5f},  // truncation toward zero: index 0, f = -0.5
  };
  for (const Case& c : cases) {
    // Both positions are set again for each case because the step before has overwritten them.
    player.previousPosition = c.previous;
    player.position = c.position;
    StepSamplePlayer(player);
    EXPECT_EQ(player.output, c.expected) << c.previous << " " << c.position;
  }
}

TEST_F(SamplePlayerTest, GlideApproachesTheTargetStep) {
  player.glideOn = 1;
  player.glideCoef = 0.5f;
  player.step = 1.0f;
  player.targetStep = 2.0f;
  // Each frame covers glideCoef of the remaining distance: from 1 towards 2 with 0.5 gives 1.5,
  // then 1.75. A coefficient of 0 therefore holds the step where it is.
  for (float expected : {1.5f, 1.75f, 1.875f, 1.9375f}) {
    StepSamplePlayer(player);
    EXPECT_EQ(player.step, expected);
  }
  player.glideCoef = 0.0f;
  StepSamplePlayer(player);
  EXPECT_EQ(player.step, 1.9375f);

  // With glide off the coefficient is ignored and the step jumps to its target at once.
  player.glideOn = 0;
  player.glideCoef = 0.5f;
  player.targetStep = 3.0f;
  StepSamplePlayer(player);
  EXPECT_EQ(player.step, 3.0f);
}

TEST_F(SamplePlayerTest, StartRewindsButKeepsStepAndOutput) {
  player.targetStep = 1.5f;
  for (int k = 0; k < 4; ++k) StepSamplePlayer(player);
  // Turned backwards by hand so that the rewind has a direction to restore.
  player.direction = -1.0f;
  const float output = player.output;
  StartSamplePlayer(player);
  EXPECT_EQ(player.position, 0.0f);
  EXPECT_EQ(player.previousPosition, 0.0f);
  EXPECT_EQ(player.direction, 1.0f);
  EXPECT_EQ(player.step, 1.5f);
  EXPECT_EQ(player.output, output);
}

TEST_F(SamplePlayerTest, WithoutSamplesNothingMoves) {
  player.samples = nullptr;
  player.targetStep = 1.0f;
  // A nonzero output shows that the call leaves the last value standing instead of writing
  // silence.
  player.output = 0.25f;
  StepSamplePlayer(player);
  EXPECT_EQ(player.position, 0.0f);
  EXPECT_EQ(player.step, 0.0f);
  EXPECT_EQ(player.output, 0.25f);
}

}  // namespace
}  // namespace ks
