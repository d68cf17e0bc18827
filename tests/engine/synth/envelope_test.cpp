/*
 * Steps single envelopes through attack, decay, sustain and release and checks the level, the
 * stage and the returned flag. Make derives the coefficients from the parameters and then sets the
 * starting stage and level, so that each stage can be tested alone. A step returns true as long as
 * the envelope sounds, and false once a release has reached its floor.
 */
#include "engine/synth/envelope.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

constexpr float kGuard = 1e-20f;

Envelope Make(float attack, float decay, float sustain, float release, int stage, float level) {
  Envelope env{};
  SetupEnvelope(env, attack, decay, sustain, release);
  env.stage = stage;
  env.level = level;
  return env;
}

// Steps until the stage changes; returns the number of steps taken.
int StepsToLeave(Envelope& env, int limit) {
  const int stage = env.stage;
  for (int k = 1; k <= limit; ++k) {
    EXPECT_TRUE(StepEnvelope(env));
    if (env.stage != stage) return k;
  }
  // Running into the limit gives -1, which fails the callers' checks on the count.
  return -1;
}

TEST(EnvelopeTest, SetupLeavesLevelAndStageAlone) {
  Envelope env{};
  env.level = 0.42f;
  env.stage = kRelease;
  SetupEnvelope(env, 0.5f, 0.5f, 0.5f, 0.5f);
  EXPECT_EQ(env.level, 0.42f);
  EXPECT_EQ(env.stage, kRelease);
  EXPECT_EQ(env.sustainLevel, 0.5f);
  EXPECT_NEAR(env.attackAdd * 15.0f, env.attackMul - 1.0f, 1e-7f);  // the 1/15 ratio
}

TEST(EnvelopeTest, FastAttackCompletesInOneStep) {
  // Just above 0.9 the attack turns into a jump to full level; exactly 0.9 still takes about 1070
  // steps.
  for (float attack : {0.95f, 0.9000001f, 3.0f}) {
    Envelope env = Make(attack, 0.2f, 0.3f, 0.1f, kAttack, 0.0f);
    EXPECT_EQ(env.attackAdd, 1.0f);
    EXPECT_TRUE(StepEnvelope(env));
    EXPECT_EQ(env.level, 1.0f) << attack;
    EXPECT_EQ(env.stage, kDecay) << attack;
  }
}

TEST(EnvelopeTest, AttackLengthFollowsTheCurve) {
  struct Case {
    float attack;
    int steps;  // about ln 16 / ln attackMul
  };
  // From 0 the level grows as level * attackMul + attackAdd. With attackAdd a fifteenth of
  // attackMul - 1, it is (attackMul^n - 1) / 15 after n steps and reaches 1 when attackMul^n = 16.
  const Case cases[] = {{0.2f, 6200}, {0.5f, 2230}, {0.9f, 1070}};
  for (const Case& c : cases) {
    Envelope env = Make(c.attack, 0.2f, 0.3f, 0.1f, kAttack, 0.0f);
    const int steps = StepsToLeave(env, 100000);
    EXPECT_NEAR(steps, c.steps, c.steps / 100) << c.attack;
    EXPECT_EQ(env.level, 1.0f);
  }
}

TEST(EnvelopeTest, ZeroAttackStaysSilentButSounding) {
  Envelope env = Make(0.0f, 0.2f, 0.3f, 0.1f, kAttack, 0.0f);
  for (int k = 0; k < 10000; ++k) ASSERT_TRUE(StepEnvelope(env));
  EXPECT_EQ(env.stage, kAttack);
  // Ten thousand guards of 1e-20 add up to about 1e-16, which lies between the two bounds.
  EXPECT_LT(env.level, 1e-15f);
  EXPECT_GT(env.level, 0.0f);
}

TEST(EnvelopeTest, DecayStopsAtTheSustainLevel) {
  Envelope zero = Make(0.7f, 0.0f, 0.3f, 0.1f, kDecay, 1.0f);
  for (int k = 0; k < 10000; ++k) ASSERT_TRUE(StepEnvelope(zero));
  EXPECT_EQ(zero.level, 1.0f);
  EXPECT_EQ(zero.stage, kDecay);

  // A sustain level above the starting level counts as already reached, so the first step jumps up
  // to it.
  Envelope high = Make(0.7f, 0.2f, 1.5f, 0.1f, kDecay, 1.0f);
  EXPECT_TRUE(StepEnvelope(high));
  EXPECT_EQ(high.level, 1.5f);
  EXPECT_EQ(high.stage, kSustain);

  Envelope env = Make(0.7f, 1.0f, 0.5f, 0.1f, kDecay, 1.0f);
  EXPECT_EQ(env.decayMul, 0.9995f);
  EXPECT_GT(StepsToLeave(env, 10000), 1000);  // ln 2 / 0.0005, about 1386
  EXPECT_EQ(env.level, 0.5f);
  EXPECT_EQ(env.stage, kSustain);
}

TEST(EnvelopeTest, SustainTracksAChangedParameterAtOnce) {
  Envelope env = Make(0.7f, 0.2f, 0.3f, 0.1f, kSustain, 0.3f);
  env.sustainLevel = 0.8f;
  EXPECT_TRUE(StepEnvelope(env));
  EXPECT_EQ(env.level, 0.8f);
  EXPECT_EQ(env.stage, kSustain);
}

TEST(EnvelopeTest, SlowestReleaseEndsAfterAboutTwentyTwoSeconds) {
  Envelope env = Make(0.7f, 0.2f, 0.3f, 0.0f, kRelease, 1.0f);
  EXPECT_EQ(env.releaseMul, 1.0f);
  int steps = 0;
  while (StepEnvelope(env)) {
    ++steps;
    ASSERT_LT(steps, 2000000);
  }
  // The step that returned false counts too. At 44100 steps a second, 990000 steps last about 22.4
  // seconds, even though releaseMul is exactly 1.
  ++steps;
  EXPECT_NEAR(steps, 990000, 10000);
  EXPECT_EQ(env.level, kGuard);
  for (int k = 0; k < 5; ++k) {
    EXPECT_FALSE(StepEnvelope(env));
    EXPECT_EQ(env.level, kGuard);
    EXPECT_EQ(env.stage, kRelease);
  }
}

TEST(EnvelopeTest, ReleaseEndsOnTheStepThatReachesTheFloor) {
  Envelope env = Make(0.7f, 0.2f, 0.3f, 1.0f, kRelease, 1.0f);
  EXPECT_EQ(env.releaseMul, 0.999f);
  float previous = env.level;
  while (StepEnvelope(env)) {
    ASSERT_LT(env.level, previous);
    ASSERT_GT(env.level, 0.0001f);
    previous = env.level;
  }
  // The step that reaches the floor of 0.0001 stores the guard instead of the small level it
  // arrived at.
  EXPECT_EQ(env.level, kGuard);
}

TEST(EnvelopeTest, UnknownStageFreezesTheLevel) {
  for (int stage : {4, -1, 100}) {
    Envelope env = Make(0.7f, 0.2f, 0.3f, 0.1f, stage, 0.625f);
    for (int k = 0; k < 100; ++k) ASSERT_TRUE(StepEnvelope(env));
    EXPECT_EQ(env.level, 0.625f);  // the guard is far below its last bit
    EXPECT_EQ(env.stage, stage);
  }
}

}  // namespace
}  // namespace ks
