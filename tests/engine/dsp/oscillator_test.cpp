#include "engine/dsp/oscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/dsp/random.h"

namespace ks {
namespace {

// The random source these tests step and draw from.
RandomSource random{0};

// Far below float precision at ordinary levels, the guard shows only near zero: 1.0 stays 1.0,
// while 0 becomes 1e-20f.
constexpr double kGuard = double(1e-20f);

// What a stored output holds once the denormal guard has been added.
float Guarded(double v) { return float(double(float(v)) + kGuard); }

// The reset comes first because it would overwrite the waveform. It also leaves glide off, so the
// frequency equals targetFreq from the first step.
Oscillator Make(int waveform, float targetFreq) {
  Oscillator osc;
  ResetOscillator(osc);
  osc.waveform = waveform;
  osc.targetFreq = targetFreq;
  return osc;
}

// Number of draws between two random states, up to a limit.
int DrawsBetween(std::uint32_t from, std::uint32_t to, int limit = 100) {
  // Replays the source from one state until it meets the other. Both states are passed by value,
  // so random.state itself may be an argument although it is overwritten here. Equal states give
  // 0, and -1 means the target was not met within the limit.
  random.state = from;
  for (int k = 0; k <= limit; ++k) {
    if (random.state == to) return k;
    NextRandom(random);
  }
  return -1;
}

TEST(OscillatorTest, ResetGivesUnitSignAndDefaultGlide) {
  Oscillator osc;
  osc.phase = 0.7f;
  osc.output = 3.0f;
  osc.squareSign = -1.0f;
  osc.waveform = 4;
  osc.glideOn = 1;
  ResetOscillator(osc);
  EXPECT_EQ(osc.phase, 0.0f);
  EXPECT_EQ(osc.output, 0.0f);
  EXPECT_EQ(osc.squareSign, 1.0f);
  EXPECT_EQ(osc.waveform, 0);
  EXPECT_EQ(osc.glideOn, 0);
  EXPECT_EQ(osc.glideCoef, 0.002f);
}

TEST(OscillatorTest, TriangleFallsThenRisesOverTwoPhaseCycles) {
  random.state = 0;
  // 1/128 is exact in binary, so the phase gathers no rounding error and wraps after exactly 128
  // steps.
  Oscillator osc = Make(0, 0.0078125f);
  for (int period = 0; period < 3; ++period) {
    for (int k = 1; k <= 256; ++k) {
      StepOscillator(osc, random);
      // Step 1 sees phase 0 and gives 1; step 128 gives 1 - 254/128 = -0.984375. Step 129 sees the
      // wrapped phase with the sign flipped and gives -1, from where the wave climbs.
      const double expected = k <= 128 ? 1.0 - 2.0 * (k - 1) / 128.0 : 2.0 * (k - 129) / 128.0 - 1.0;
      ASSERT_EQ(osc.output, Guarded(expected)) << "period " << period << " step " << k;
    }
  }
  EXPECT_EQ(DrawsBetween(0, random.state), 6);  // one per wrap, two wraps per period
}

TEST(OscillatorTest, TriangleHitsItsLandmarks) {
  Oscillator osc = Make(0, 0.0078125f);
  float out[260];
  for (float& o : out) {
    StepOscillator(osc, random);
    o = osc.output;
  }
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.984375f);
  EXPECT_EQ(out[2], 0.96875f);
  EXPECT_EQ(out[64], 1e-20f);  // zero plus the guard
  EXPECT_EQ(out[127], -0.984375f);
  EXPECT_EQ(out[128], -1.0f);
  EXPECT_EQ(out[256], 1.0f);
}

TEST(OscillatorTest, ShapesFromAKnownState) {
  struct Case {
    const char* name;
    int waveform;
    float phase, output, squareSign, pulse;
    double expected;
  };
  // The square and the pulse move 95% of the way from the old output to their target: 0.5 towards
  // -1 gives -0.925. The sawtooth is phase - 1 while the sign is positive and phase while it is
  // negative, one ramp over two cycles.
  const Case cases[] = {
      {"triangle up", 0, 0.25f, 0.0f, 1.0f, 0.0f, 0.5},
      {"triangle down", 0, 0.25f, 0.0f, -1.0f, 0.0f, -0.5},
      {"square", 1, 0.0f, 0.5f, -1.0f, 0.0f, 0.5 + (-1.5) * double(0.95f)},
      {"sawtooth first half", 2, 0.25f, 0.0f, 1.0f, 0.0f, -0.75},
      {"sawtooth second half", 2, 0.25f, 0.0f, -1.0f, 0.0f, 0.25},
      {"pulse", 4, 0.0f, 0.25f, 1.0f, -1.0f, 0.25 + (-1.25) * double(0.95f)},
      {"unknown code holds", 5, 0.5f, 0.375f, -1.0f, 1.0f, 0.375},
      {"negative code holds", -1, 0.5f, -0.375f, 1.0f, 1.0f, -0.375},
  };
  for (const Case& c : cases) {
    Oscillator osc = Make(c.waveform, 0.0f);
    osc.phase = c.phase;
    osc.output = c.output;
    osc.squareSign = c.squareSign;
    osc.pulse = c.pulse;
    osc.pulseWidth = 2.0f;  // keep the pulse state where the case put it
    StepOscillator(osc, random);
    EXPECT_EQ(osc.output, Guarded(c.expected)) << c.name;
  }
}

TEST(OscillatorTest, SmoothRandomBlendsTheLastTwoDraws) {
  random.state = 12345;
  // The draws are taken ahead of time and the state is then rewound, so the oscillator meets the
  // same two values.
  const double r1 = float(RandomRange(random, -1.0f, 1.0f));
  const double r2 = float(RandomRange(random, -1.0f, 1.0f));
  random.state = 12345;

  Oscillator osc = Make(3, 0.5f);
  // At 0.5 per step every second step wraps and draws. The blend runs from the older draw to the
  // newer one, so r1, drawn at the end of step 2, is not reached in full until step 5.
  const double expected[] = {0, 0, 0, 0.5 * r1, r1, 0.5 * r1 + 0.5 * r2, r2};
  for (int k = 0; k < 7; ++k) {
    StepOscillator(osc, random);
    EXPECT_EQ(osc.output, Guarded(expected[k])) << "step " << k + 1;
  }
}

TEST(OscillatorTest, PulseFollowsTheSignOncePastTheWidth) {
  Oscillator osc = Make(4, 0.125f);
  // With steps of 0.125 the phase passes 0.3 on the third step, going from 0.25 to 0.375.
  osc.pulseWidth = 0.3f;
  for (int k = 0; k < 2; ++k) StepOscillator(osc, random);
  EXPECT_EQ(osc.pulse, 0.0f);  // phase 0.25: not yet past the width
  StepOscillator(osc, random);
  EXPECT_EQ(osc.pulse, 1.0f);  // phase 0.375
  for (int k = 0; k < 5; ++k) StepOscillator(osc, random);
  // The wrap at phase 1 flips the sign and sets the pulse to +1 ...
  EXPECT_EQ(osc.phase, 0.0f);
  EXPECT_EQ(osc.squareSign, -1.0f);
  EXPECT_EQ(osc.pulse, 1.0f);
  for (int k = 0; k < 3; ++k) StepOscillator(osc, random);
  // ... until the phase passes the width again.
  EXPECT_EQ(osc.pulse, -1.0f);
}

TEST(OscillatorTest, FallingRampKeepsFallingWhileThePhaseWraps) {
  random.state = 0;
  Oscillator osc = Make(7, 0.001f);
  StepOscillator(osc, random);
  EXPECT_EQ(osc.output, -0.001f);
  StepOscillator(osc, random);
  EXPECT_EQ(osc.output, float(double(-0.001f) - double(0.001f)));

  int wraps = 0, firstWrap = 0;
  // A step wraps at most once, so each change of sign marks exactly one wrap.
  float sign = osc.squareSign;
  for (int k = 3; k <= 4500; ++k) {
    StepOscillator(osc, random);
    if (osc.squareSign != sign) {
      sign = osc.squareSign;
      if (++wraps == 1) firstWrap = k;
    }
  }
  // The ramp accumulates -0.001 per step whatever the phase does, so 4500 steps reach about -4.5.
  // The tolerances allow for float rounding, as 0.001 has no exact binary form.
  EXPECT_NEAR(osc.output, -4.5, 5e-3);
  EXPECT_NEAR(firstWrap, 1000, 1);
  EXPECT_EQ(wraps, 4);
  EXPECT_EQ(DrawsBetween(0, random.state), wraps);
}

TEST(OscillatorTest, GlideMovesFrequencyOnlyWhenSwitchedOn) {
  Oscillator gliding = Make(0, 0.5f);
  gliding.glideOn = 1;
  // Each step covers half the remaining distance to 0.5, starting from 0: first 0.25, then 0.25 +
  // 0.125 = 0.375.
  gliding.glideCoef = 0.5f;
  StepOscillator(gliding, random);
  EXPECT_EQ(gliding.freq, 0.25f);
  StepOscillator(gliding, random);
  EXPECT_EQ(gliding.freq, 0.375f);

  // Without glide the coefficient has no effect at all.
  Oscillator a = Make(2, 0.01f);
  Oscillator b = Make(2, 0.01f);
  b.glideCoef = 0.9f;
  // Both oscillators draw from the same source in turn and so get different values, which the
  // sawtooth does not use.
  for (int k = 0; k < 500; ++k) {
    StepOscillator(a, random);
    StepOscillator(b, random);
    ASSERT_EQ(a.output, b.output);
    ASSERT_EQ(a.freq, 0.01f);
    ASSERT_EQ(b.freq, 0.01f);
  }
}

TEST(OscillatorTest, PhaseModAddsToTheIncrementAndNegativePhaseNeverWraps) {
  Oscillator osc = Make(0, 0.25f);
  osc.phaseMod = 0.25f;
  StepOscillator(osc, random);
  EXPECT_EQ(osc.phase, 0.5f);

  random.state = 77;
  Oscillator down = Make(0, 0.0f);
  down.phaseMod = -0.25f;
  for (int k = 0; k < 8; ++k) StepOscillator(down, random);
  EXPECT_EQ(down.phase, -2.0f);
  EXPECT_EQ(down.squareSign, 1.0f);
  EXPECT_EQ(random.state, 77u);
  // The triangle is evaluated for the negative phase as it stands.
  StepOscillator(down, random);
  // At phase -2 with a positive sign, 1 - 2 * (-2) = 5: the output is not limited to the range -1
  // to 1.
  EXPECT_EQ(down.output, 5.0f);
}

TEST(OscillatorTest, OneWrapPerStepEvenForLargeIncrements) {
  Oscillator osc = Make(0, 2.5f);
  StepOscillator(osc, random);
  // Only 1 is taken off 2.5. Wrapping until the phase fell below 1 would leave 0.5 and flip the
  // sign twice, back to +1.
  EXPECT_EQ(osc.phase, 1.5f);
  EXPECT_EQ(osc.squareSign, -1.0f);
}

// The step with the waveform fixed at compile time behaves exactly as the
// step that reads the code: same states, same draws, over many wraps, with
// and without glide and with a phase offset.
TEST(OscillatorTest, FixedWaveformStepsMatchTheGenericStep) {
  struct Case {
    int code;
    void (*step)(Oscillator&, RandomSource&);
  };
  const Case cases[] = {
      {0, StepOscillatorAs<kWaveTriangle>},     {1, StepOscillatorAs<kWaveSmoothSquare>},
      {2, StepOscillatorAs<kWaveSawtooth>},     {3, StepOscillatorAs<kWaveSmoothRandom>},
      {4, StepOscillatorAs<kWaveSmoothPulse>},  {7, StepOscillatorAs<kWaveFallingRamp>},
      {5, StepOscillatorAs<kWaveHold>},         {-2, StepOscillatorAs<kWaveHold>},
  };
  for (const Case& c : cases) {
    for (int glide = 0; glide < 2; ++glide) {
      Oscillator generic = Make(c.code, 0.043f);
      generic.glideOn = glide;
      generic.glideCoef = 0.01f;
      generic.pulseWidth = 0.3f;
      generic.output = 0.25f;  // a held output must hold this
      generic.phaseMod = -0.0125f;
      // The copy is taken after all settings are made, so both runs start from identical bytes.
      Oscillator fixed = generic;

      random.state = 99;
      for (int k = 0; k < 500; ++k) StepOscillator(generic, random);
      const std::uint32_t genericState = random.state;
      // The runs go one after the other from the same state; interleaved, they would take each
      // other's draws.
      random.state = 99;
      for (int k = 0; k < 500; ++k) c.step(fixed, random);

      EXPECT_EQ(random.state, genericState) << "code " << c.code;
      // Guards against an empty comparison: the state must have moved, so at least one wrap took
      // place.
      EXPECT_NE(random.state, 99u);
      EXPECT_EQ(fixed.phase, generic.phase) << "code " << c.code;
      EXPECT_EQ(fixed.output, generic.output) << "code " << c.code;
      // Comparing bytes covers all fields and also tells -0 from +0, which == does not.
      EXPECT_EQ(std::memcmp(&generic, &fixed, sizeof(Oscillator)), 0)
          << "code " << c.code << " glide " << glide;
    }
  }
}

// The phase step's shortcut (one float addition without a phase offset)
// gives the written sum bit for bit: at the bound, where the guard moves the
// sum (a tie it breaks upwards), across a wide gap of binades, for negative,
// overflowing and NaN sums, and over a sweep of increments and phases.
TEST(OscillatorTest, PhaseStepGivesTheWrittenSumBitForBit) {
  const auto written = [](float mod, float freq, float phase) {
    return float(double(mod) + double(freq) + double(phase) + kGuard);
  };
  const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  struct Case {
    float mod, freq, phase;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.0f, 0.01f, 0.5f},
      {-0.0f, 0.01f, 0.3f},
      {0.0f, 0x1p-11f, 0.0f},
      {0.0f, std::nextafter(0x1p-11f, 0.0f), 0.0f},
      {0.0f, 0x1p-38f, 0x1p-14f},  // a tie the guard breaks upwards
      {0.0f, 1e-21f, 0.0f},
      {0.0f, 0.0f, 0.0f},
      {0.0f, 3e-9f, 0.75f},
      {0.0f, 0x1p-30f, 1.0f},
      {0.0f, -0.3f, 0.1f},
      {0.0f, 3e38f, 3e38f},
      {0.0f, inf, 0.5f},
      {0.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f},
      {0.25f, 0.01f, 0.5f},
      {1e-30f, 0x1p-38f, 0x1p-14f},
  };
  for (const Case& c : cases) {
    Oscillator osc = Make(kWaveSawtooth, c.freq);
    osc.freq = c.freq;
    osc.phase = c.phase;
    osc.phaseMod = c.mod;
    EXPECT_TRUE(same(NextPhase(osc), written(c.mod, c.freq, c.phase)))
        << c.mod << " + " << c.freq << " + " << c.phase << ": " << NextPhase(osc);
  }
  int differ = 0;
  for (int e = -40; e <= 1; ++e) {
    for (int k = 0; k < 64; ++k) {
      Oscillator osc = Make(kWaveSawtooth, 0.0f);
      osc.freq = std::ldexp(1.0f + float(k) / 64.0f, e) * (k % 5 == 0 ? -1.0f : 1.0f);
      osc.phase = std::ldexp(0.5f + float(k * 37 % 64) / 128.0f, -(k % 20)) + 0x1p-24f * float(k);
      osc.phaseMod = 0.0f;
      differ += same(NextPhase(osc), written(0.0f, osc.freq, osc.phase)) ? 0 : 1;
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace ks
