#include "engine/fx/chorus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"
#include "support/lane_width_fixture.h"
#include "support/signal.h"

namespace ks {
namespace {

// The random source these tests step and draw from.
RandomSource random{0};

class ChorusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chorus = std::make_unique<Chorus>();
    ResetChorus(*chorus);
    chorus->enabled = 1;
  }

  // In place, in blocks of the given size.
  void Run(std::vector<float>& signal, std::size_t block = 256) {
    for (std::size_t start = 0; start < signal.size(); start += block) {
      const auto n = static_cast<std::uint32_t>(std::min(block, signal.size() - start));
      ProcessChorus(*chorus, random, signal.data() + start, signal.data() + start, n);
    }
  }

  static std::vector<float> Impulse(std::size_t n) {
    std::vector<float> v(n, 0.0f);
    v[0] = 1.0f;
    return v;
  }

  static std::vector<float> Noise(std::size_t n) { return test::Noise(n, 1.0f, 99); }

  std::unique_ptr<Chorus> chorus;
};

TEST_F(ChorusTest, ResetSetsDefaultsAndATriangleLfo) {
  Chorus& c = *chorus;
  for (float& v : c.buffer) v = 3.0f;
  c.writeIndex = 77;
  c.lfo.phase = 0.5f;
  c.lfo.waveform = 2;
  ResetChorus(c);
  EXPECT_EQ(c.delayLow, 0.3f);
  EXPECT_EQ(c.delayHigh, 0.5f);
  EXPECT_EQ(c.wet, 0.5f);
  EXPECT_EQ(c.writeIndex, 0);
  for (float v : c.buffer) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(c.lfo.targetFreq, 4.5351476e-06f);
  EXPECT_EQ(c.lfo.phase, 0.0f);
  EXPECT_EQ(c.lfo.waveform, 0);
  EXPECT_EQ(c.lfo.glideOn, 0);
  EXPECT_EQ(c.lfo.squareSign, 1.0f);
  EXPECT_EQ(c.lfo.glideCoef, 0.002f);
}

TEST_F(ChorusTest, DisabledPassesItsInputAndKeepsItsState) {
  chorus->enabled = 0;
  std::vector<float> in = {0.5f, 0.25f};
  std::vector<float> out = {8.0f, 8.0f};
  ProcessChorus(*chorus, random, in.data(), out.data(), 2);
  EXPECT_EQ(out, in);
  EXPECT_EQ(chorus->writeIndex, 0);
  EXPECT_EQ(chorus->lfo.phase, 0.0f);
}

TEST_F(ChorusTest, ImpulseComesBackAfterTheDelay) {
  struct Case {
    float delayLow;
    float delayHigh;
    std::size_t echoAt;
  };
  const Case cases[] = {
      {0.25f, 0.25f, 1025},  // constant: trunc(4096 x 0.25036281)
      {0.3f, 0.5f, 2041},    // defaults: starts at 2049 frames and shrinks meanwhile
      {0.0f, 0.0f, 1},       // the 16-frame floor still truncates to one frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoAt);
    SetUp();
    chorus->delayLow = c.delayLow;
    chorus->delayHigh = c.delayHigh;
    std::vector<float> signal = Impulse(3000);
    Run(signal);
    for (std::size_t i = 0; i < signal.size(); ++i) {
      const float expected = i == 0 ? 1.0f : (i == c.echoAt ? chorus->wet : 0.0f);
      ASSERT_EQ(signal[i], expected) << "frame " << i;
    }
  }
}

TEST_F(ChorusTest, ZeroDelayAddsThePreviousFrameAcrossBlocks) {
  chorus->delayLow = 0.0f;
  chorus->delayHigh = 0.0f;
  chorus->wet = 0.375f;
  const std::vector<float> in = Noise(1000);
  std::vector<float> out = in;
  Run(out, 97);
  EXPECT_EQ(out[0], in[0]);
  for (std::size_t i = 1; i < in.size(); ++i)
    ASSERT_EQ(out[i], F(D(in[i]) + D(0.375f) * D(in[i - 1]))) << "frame " << i;
}

TEST_F(ChorusTest, ZeroWetPassesInputWhileTheLineRuns) {
  chorus->wet = 0.0f;
  const std::vector<float> in = Noise(5000);
  std::vector<float> out = in;
  Run(out);
  EXPECT_EQ(out, in);
  // 5000 frames went through a 4096-frame line: it wrapped and holds the latest input.
  EXPECT_EQ(chorus->writeIndex, 5000 - 4096);
  EXPECT_EQ(chorus->buffer[0], in[4096]);
  EXPECT_EQ(chorus->buffer[4095], in[4095]);
  EXPECT_GT(chorus->lfo.phase, 0.0f);
}

// Delays beyond the line are kept to 1..4096 frames instead of reading
// outside it.
TEST_F(ChorusTest, OutOfRangeDelaysAreClamped) {
  struct Case {
    float delay;
    std::size_t echoAt;  // 0: the frame reads itself back
  };
  const Case cases[] = {
      {-1.0f, 1},     {-0.01f, 1},     {2.0f, 0},           {0.9921875f, 4065},
      {1e30f, 0},      {-1e30f, 1},     {std::nanf(""), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    SetUp();
    chorus->delayLow = c.delay;
    chorus->delayHigh = c.delay;
    std::vector<float> signal = Impulse(4200);
    Run(signal);
    const float first = c.echoAt == 0 ? F(1.0 + D(chorus->wet)) : 1.0f;
    EXPECT_EQ(signal[0], first);
    for (std::size_t i = 1; i < signal.size(); ++i)
      ASSERT_EQ(signal[i], i == c.echoAt ? chorus->wet : 0.0f) << "frame " << i;
  }
}

// The LFO draws one random value per phase wrap. Its float phase reaches 1
// slightly after the nominal five seconds (220,500 frames): at frame 220,717.
TEST_F(ChorusTest, LfoDrawsOneRandomValuePerWrap) {
  random.state = 4321;
  std::vector<float> silence(220716, 0.0f);
  Run(silence);
  EXPECT_EQ(random.state, 4321u);
  EXPECT_EQ(chorus->lfo.squareSign, 1.0f);
  float one = 0.0f;
  ProcessChorus(*chorus, random, &one, &one, 1);
  EXPECT_EQ(random.state, 4321u * 214013u + 2531011u);
  EXPECT_EQ(chorus->lfo.squareSign, -1.0f);
}

// The sweep against its LFO stepped frame by frame, at each width of lanes
// (the parameter): the same delays, draws and LFO state after every block,
// whether the block wraps, crosses a power of two, turns the pulse or runs a
// shape or glide that only the frame by frame steps follow.
class ChorusSweepTest : public test::LaneWidthTest {};

TEST_P(ChorusSweepTest, MatchesTheLfoSteppedFrameByFrame) {
  struct Case {
    const char* what;
    std::int32_t waveform;
    float phase, targetFreq, pulseWidth;
    std::int32_t glideOn;
    float delayLow;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"from reset", 0, 0.0f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"within a power of two", 0, 0.7f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"across one half", 0, 0.4990f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"a wrap", 0, 0.9985f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"a fast wrap", 0, 0.6f, 0.01f, 0.0f, 0, 0.3f},
      {"the pulse turns", 0, 0.6995f, 4.5351476e-06f, 0.7f, 0, 0.3f},
      {"sawtooth", 2, 0.3f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"smooth random", 3, 0.8f, 2e-05f, 0.0f, 0, 0.3f},
      {"smooth square", 1, 0.7f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"gliding", 0, 0.7f, 4.5351476e-06f, 0.0f, 1, 0.3f},
      {"backwards", 0, 0.7f, -4.5351476e-06f, 0.0f, 0, 0.3f},
      {"a negative zero phase", 0, -0.0f, 4.5351476e-06f, 0.0f, 0, 0.3f},
      {"a delay of NaN", 0, 0.7f, 4.5351476e-06f, 0.0f, 0, nan},
  };
  const std::uint32_t blocks[] = {256, 1, 37, 256, 255, 8, 256, 256};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto swept = std::make_unique<Chorus>();
    ResetChorus(*swept);
    Oscillator& lfo = swept->lfo;
    lfo.waveform = c.waveform;
    lfo.phase = c.phase;
    lfo.freq = 1e-3f;  // what a glide starts from
    lfo.targetFreq = c.targetFreq;
    lfo.pulseWidth = c.pulseWidth;
    lfo.glideOn = c.glideOn;
    lfo.prevRandom = -0.25f;
    lfo.nextRandom = 0.75f;
    lfo.output = 0.125f;
    swept->delayLow = c.delayLow;
    auto stepped = std::make_unique<Chorus>(*swept);
    RandomSource sweptRandom{77}, steppedRandom{77};
    for (std::uint32_t n : blocks) {
      std::int32_t sweptDelays[kMaxBlock], steppedDelays[kMaxBlock];
      std::fill(std::begin(sweptDelays), std::end(sweptDelays), -7);
      std::fill(std::begin(steppedDelays), std::end(steppedDelays), -7);
      SweepChorus(*swept, sweptRandom, sweptDelays, n);
      SweepChorusFrameByFrame(*stepped, steppedRandom, steppedDelays, n);
      for (std::uint32_t i = 0; i < kMaxBlock; ++i) ASSERT_EQ(sweptDelays[i], steppedDelays[i]) << "frame " << i;
      ASSERT_EQ(std::memcmp(&swept->lfo, &stepped->lfo, sizeof(Oscillator)), 0) << "after " << n << " frames";
      ASSERT_EQ(sweptRandom.state, steppedRandom.state);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ChorusSweepTest, ::testing::Values(2, 4, 8));

// The delayed copy's mix against the rule it follows frame by frame (store
// the input, then read the line the delay back), at each width of lanes:
// the same output, line and write index, for delays anywhere in the line,
// those within a register of a whole line among them, in blocks that cross
// the line's end and leave a tail.
class ChorusMixTest : public test::LaneWidthTest {};

TEST_P(ChorusMixTest, MatchesTheMixFrameByFrame) {
  auto mixed = std::make_unique<Chorus>();
  ResetChorus(*mixed);
  mixed->wet = 0.375f;
  mixed->writeIndex = kChorusLength - 100;
  RandomSource draws{5};
  for (float& v : mixed->buffer) v = float(RandomRange(draws, -1.0f, 1.0f));
  auto reference = std::make_unique<Chorus>(*mixed);
  const std::uint32_t blocks[] = {256, 37, 256, 1, 256, 100};
  for (std::size_t b = 0; b < std::size(blocks); ++b) {
    const std::uint32_t n = blocks[b];
    SCOPED_TRACE(testing::Message() << "block " << b);
    std::int32_t delays[kMaxBlock];
    for (std::uint32_t i = 0; i < n; ++i) {
      // Runs of short and long delays, and of those near a whole line.
      const std::uint32_t run = (i / 16 + static_cast<std::uint32_t>(b)) % 3;
      delays[i] = run == 0   ? 1 + NextRandom(draws) % 40
                  : run == 1 ? 1 + NextRandom(draws) % kChorusLength
                             : kChorusLength - NextRandom(draws) % 10;
    }
    std::vector<float> in = test::Noise(n, 1.0f, 7 + static_cast<std::uint32_t>(b));
    std::vector<float> out = in;
    ApplyChorus(*mixed, delays, out.data(), out.data(), n);
    std::int32_t w = reference->writeIndex;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (w >= kChorusLength) w = 0;
      reference->buffer[w] = in[i];
      std::int32_t r = w - delays[i];
      if (r < 0) r += kChorusLength;
      ASSERT_EQ(out[i], F(D(in[i]) + D(0.375f) * D(reference->buffer[r]))) << "frame " << i;
      ++w;
    }
    reference->writeIndex = w;
    ASSERT_EQ(mixed->writeIndex, reference->writeIndex);
    ASSERT_EQ(std::memcmp(mixed->buffer, reference->buffer, sizeof mixed->buffer), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ChorusMixTest, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace ks
