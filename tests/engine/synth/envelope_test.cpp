/*
 * Checks the envelope one step at a time: how long each stage lasts, which level it lands on and
 * when a release reports its end. SetupEnvelope turns parameters into per-step factors, the test
 * sets stage and level itself, and StepEnvelope then advances both, returning true while the
 * envelope sounds and false once a release has ended. The last two tests cover the fused release
 * step, which may replace the written one only where ReleaseFuses accepts the envelope's present
 * state.
 */
#include "engine/synth/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace ks {
namespace {

// A finished release is compared with this for exact equality, so it has to be the very float the
// envelope leaves behind.
constexpr float kGuard = 1e-20f;

Envelope Make(float attack, float decay, float sustain, float release, int stage, float level) {
  // Fields that SetupEnvelope does not write start at zero.
  Envelope env{};
  SetupEnvelope(env, attack, decay, sustain, release);
  env.stage = stage;
  env.level = level;
  return env;
}

// Steps until the stage changes; returns the number of steps taken.
int StepsToLeave(Envelope& env, int limit) {
  const int stage = env.stage;
  // The step that changes the stage is counted too. A result of -1 means the limit ran out first.
  for (int k = 1; k <= limit; ++k) {
    EXPECT_TRUE(StepEnvelope(env));
    if (env.stage != stage) return k;
  }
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
  // The jump begins just above 0.9: AttackLengthFollowsTheCurve gives exactly 0.9f and still needs
  // about 1070 steps.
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
    // With an add of (mul - 1) / 15, the level after n steps from zero is (mul^n - 1) / 15, which
    // reaches 1 when mul^n is 16.
    int steps;  // about ln 16 / ln attackMul
  };
  const Case cases[] = {{0.2f, 6200}, {0.5f, 2230}, {0.9f, 1070}};
  for (const Case& c : cases) {
    Envelope env = Make(c.attack, 0.2f, 0.3f, 0.1f, kAttack, 0.0f);
    const int steps = StepsToLeave(env, 100000);
    // The tolerance is an integer division, so 62, 22 and 10 steps.
    EXPECT_NEAR(steps, c.steps, c.steps / 100) << c.attack;
    EXPECT_EQ(env.level, 1.0f);
  }
}

TEST(EnvelopeTest, ZeroAttackStaysSilentButSounding) {
  Envelope env = Make(0.0f, 0.2f, 0.3f, 0.1f, kAttack, 0.0f);
  for (int k = 0; k < 10000; ++k) ASSERT_TRUE(StepEnvelope(env));
  EXPECT_EQ(env.stage, kAttack);
  // Even a guard of 1e-20 gained on each of 10000 steps adds up to only about 1e-16.
  EXPECT_LT(env.level, 1e-15f);
  EXPECT_GT(env.level, 0.0f);
}

TEST(EnvelopeTest, DecayStopsAtTheSustainLevel) {
  Envelope zero = Make(0.7f, 0.0f, 0.3f, 0.1f, kDecay, 1.0f);
  for (int k = 0; k < 10000; ++k) ASSERT_TRUE(StepEnvelope(zero));
  EXPECT_EQ(zero.level, 1.0f);
  EXPECT_EQ(zero.stage, kDecay);

  // The sustain level lies above the starting level, so the first step already ends the decay and
  // lifts the level to 1.5.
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
  // Written straight into the field, without another SetupEnvelope, as the sustain stage reads it
  // on each step.
  env.sustainLevel = 0.8f;
  EXPECT_TRUE(StepEnvelope(env));
  EXPECT_EQ(env.level, 0.8f);
  EXPECT_EQ(env.stage, kSustain);
}

TEST(EnvelopeTest, SlowestReleaseEndsAfterAboutTwentyTwoSeconds) {
  Envelope env = Make(0.7f, 0.2f, 0.3f, 0.0f, kRelease, 1.0f);
  // With a factor of one, only the constant subtraction lowers the level: 1.0 gone in about 990000
  // steps is roughly 1e-6 a step.
  EXPECT_EQ(env.releaseMul, 1.0f);
  int steps = 0;
  while (StepEnvelope(env)) {
    ++steps;
    ASSERT_LT(steps, 2000000);
  }
  // The loop leaves out the step that returned false, so it is added here.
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
    // A step that still sounds leaves the level above the floor of 0.0001; the one that reaches it
    // returns false and stores the guard instead.
    ASSERT_GT(env.level, 0.0001f);
    previous = env.level;
  }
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

// Where ReleaseFuses allows it, a release stepped with one fused
// multiply-add has the bits of the release stepped as written, level by
// level, to the end and past it, from levels of every magnitude.
TEST(EnvelopeTest, AFusedReleaseHasTheBitsOfTheWrittenOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mulOf(0.5f, 1.0f);
  std::uniform_real_distribution<float> exponentOf(-40.0f, 8.0f);
  int fusedRuns = 0;
  for (int run = 0; run < 20000; ++run) {
    Envelope written{};
    written.stage = kRelease;
    // The factor is set directly because SetupEnvelope gives 1.0 for release 0 and 0.999 for
    // release 1, while the fused step is accepted down to 0.5. Both bounds get runs of their own.
    written.releaseMul = run % 50 == 0 ? 1.0f : run % 50 == 1 ? 0.5f : mulOf(rng);
    const float magnitude = run % 7 == 0 ? 0.0f : std::exp2(exponentOf(rng));
    // Negating a zero magnitude gives -0.0, as in run 0, so both zeros are covered.
    written.level = run % 3 == 0 ? -magnitude : magnitude;
    if (!ReleaseFuses(written)) continue;
    ++fusedRuns;
    Envelope fused = written;
    for (int step = 0; step < 300; ++step) {
      const bool writtenSounds = StepEnvelope(written);
      ASSERT_EQ(StepEnvelope(fused, true), writtenSounds) << "run " << run << " step " << step;
      // Comparing bytes tells -0.0 from 0.0, which == would not, and covers the other fields as
      // well.
      ASSERT_EQ(std::memcmp(&fused, &written, sizeof fused), 0) << "run " << run << " step " << step;
    }
  }
  // Runs that ReleaseFuses turns down are skipped, so this keeps the loop from passing with little
  // compared.
  EXPECT_GT(fusedRuns, 19000);

  // Here the fused step and the written one round apart (the double of the
  // difference lies halfway between two floats); the level is that small
  // only when the release ends either way.
  Envelope written{};
  written.stage = kRelease;
  written.releaseMul = 0x1.c09462p-1f;
  written.level = 0x1.243182p-44f;
  // Proves that the two roundings really differ for these values; without that the checks below
  // would show nothing.
  ASSERT_NE(std::fmaf(written.releaseMul, written.level, -kReleaseStep),
            F(D(written.releaseMul) * D(written.level) - D(kReleaseStep)));
  ASSERT_TRUE(ReleaseFuses(written));
  Envelope fused = written;
  EXPECT_EQ(StepEnvelope(fused, true), StepEnvelope(written));
  EXPECT_EQ(std::memcmp(&fused, &written, sizeof fused), 0);
  // The product is near 6e-14, so the subtraction takes the level below the floor and the guard
  // overwrites the differing bits.
  EXPECT_EQ(written.level, kGuard);
}

TEST(EnvelopeTest, OnlyAReleaseWithinRangeFuses) {
  struct Case {
    const char* what;
    std::int32_t stage;
    float mul, level;
    bool fuses;
  };
  const float nan = std::nanf("");
  // Each rejected row changes a single field of the first row, so a failure points to one
  // condition.
  const Case cases[] = {
      {"in range", kRelease, 0.999f, 0.8f, true},
      {"at the bounds", kRelease, 1.0f, 256.0f, true},
      {"the guard's level", kRelease, 0.5f, kGuard, true},
      {"decay", kDecay, 0.999f, 0.8f, false},
      {"attack", kAttack, 0.999f, 0.8f, false},
      {"a factor above one", kRelease, 1.5f, 0.8f, false},
      {"a factor below a half", kRelease, 0.25f, 0.8f, false},
      {"a level above 256", kRelease, 0.999f, 300.0f, false},
      {"a level far below", kRelease, 0.999f, -300.0f, false},
      {"a NaN level", kRelease, 0.999f, nan, false},
      {"a NaN factor", kRelease, nan, 0.8f, false},
  };
  for (const Case& c : cases) {
    Envelope env{};
    env.stage = c.stage;
    env.releaseMul = c.mul;
    env.level = c.level;
    EXPECT_EQ(ReleaseFuses(env), c.fuses) << c.what;
  }
}

}  // namespace
}  // namespace ks
