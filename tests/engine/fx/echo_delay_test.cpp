#include "engine/fx/echo_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"
#include "support/lane_width_fixture.h"
#include "support/signal.h"

namespace ks {
namespace {

class EchoDelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo = std::make_unique<EchoDelay>();
    ResetEchoDelay(*echo);
    echo->enabled = 1;
  }

  void Run(std::vector<float>& signal, std::size_t block = 256) {
    for (std::size_t start = 0; start < signal.size(); start += block) {
      // The last block is shortened to what is left, so the signal's length need not be a multiple
      // of the block.
      const auto n = static_cast<std::uint32_t>(std::min(block, signal.size() - start));
      ProcessEchoDelay(*echo, signal.data() + start, signal.data() + start, n);
    }
  }

  static std::vector<float> Impulse(std::size_t n) {
    std::vector<float> v(n, 0.0f);
    v[0] = 1.0f;
    return v;
  }

  // First frame after 0 whose magnitude is audible.
  static std::size_t FirstEcho(const std::vector<float>& v) {
    // The search starts at 1 because frame 0 holds the dry impulse itself. That also makes 0 free
    // to mean that no echo was found.
    for (std::size_t i = 1; i < v.size(); ++i)
      if (std::fabs(v[i]) > 1e-6f) return i;
    return 0;
  }

  std::unique_ptr<EchoDelay> echo;
};

TEST_F(EchoDelayTest, ResetSetsDefaultsAndSilencesTheLine) {
  EchoDelay& e = *echo;
  // The line and settings are dirtied first, so zeros and defaults afterwards can only come from
  // the reset.
  std::fill(std::begin(e.buffer), std::end(e.buffer), 2.0f);
  e.writeIndex = 1234;
  e.echoTime = 0.9f;
  ResetEchoDelay(e);
  EXPECT_EQ(e.echoTime, 0.4f);
  EXPECT_EQ(e.feedback, 0.6f);
  EXPECT_EQ(e.wet, 0.7f);
  EXPECT_EQ(e.writeIndex, 0);
  for (float v : e.buffer) ASSERT_EQ(v, 0.0f);
}

TEST_F(EchoDelayTest, DisabledPassesItsInputAndKeepsItsLine) {
  echo->enabled = 0;
  std::vector<float> in = {1.0f, 0.5f};
  std::vector<float> out = {4.0f, 4.0f};
  ProcessEchoDelay(*echo, in.data(), out.data(), 2);
  EXPECT_EQ(out, in);
  EXPECT_EQ(echo->writeIndex, 0);
}

TEST_F(EchoDelayTest, ImpulseRepeatsWithFeedbackAndNothingBetween) {
  // The default time of 0.4 s is 0.4 x 44100 = 17640 frames. 40000 frames therefore hold the
  // echoes at 17640 and 35280, but not a third at 52920.
  std::vector<float> signal = Impulse(40000);
  Run(signal);
  // Feedback already applies to the first echo: 0.6 x 0.7 = 0.42, then 0.6 x 0.6 x 0.7 = 0.252.
  // The frames are compared exactly, so the expectations go through F and D instead of being typed
  // as decimals.
  const float first = F(D(0.6f) * D(0.7f));
  const float second = F(D(0.6f) * D(0.6f) * D(0.7f));
  EXPECT_FLOAT_EQ(first, 0.42f);
  EXPECT_NEAR(second, 0.252f, 1e-6);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const float expected = i == 0 ? 1.0f : i == 17640 ? first : i == 35280 ? second : 0.0f;
    ASSERT_EQ(signal[i], expected) << "frame " << i;
  }
}

// Block boundaries, including ones falling on the line's wrap, change nothing.
TEST_F(EchoDelayTest, OutputDoesNotDependOnBlockSize) {
  // 100000 frames carry the one-second line past its wrap twice. The sine stops at frame 30000, so
  // what follows is made of echoes alone.
  std::vector<float> in(100000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(std::sin(0.01 * double(i)) * (i < 30000 ? 1.0 : 0.0));
  std::vector<float> whole = in;
  Run(whole, whole.size());
  for (std::size_t block : {1u, 37u, 256u}) {
    SCOPED_TRACE(block);
    SetUp();
    std::vector<float> pieces = in;
    Run(pieces, block);
    ASSERT_EQ(pieces, whole);
  }
}

TEST_F(EchoDelayTest, EchoTimeSetsTheDelay) {
  struct Case {
    float echoTime;
    std::size_t delay;
  };
  const Case cases[] = {
      {0.4f, 17640},
      {0.123f, 5424},   // 5424.3 truncated
      {0.0f, 44100},    // reads the slot about to be written: one second
      {1e-6f, 44100},   // a delay of 0 frames as well
      {1.0f, 44100},
      {1.5f, 44100},    // beyond the line: kept to one second
      {-0.5f, 44100},   // before the line: kept to 0, which is one second too
      {INFINITY, 44100},
      {std::nanf(""), 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoTime);
    SetUp();
    echo->echoTime = c.echoTime;
    // Just over one second: the longest delay, 44100 frames, still lands inside the signal.
    std::vector<float> signal = Impulse(44200);
    Run(signal);
    EXPECT_EQ(FirstEcho(signal), c.delay);
    EXPECT_EQ(signal[c.delay], F(D(0.6f) * D(0.7f)));
  }
}

TEST_F(EchoDelayTest, ZeroWetPassesInputWhileTheLineFills) {
  echo->wet = 0.0f;
  std::vector<float> in = Impulse(1000);
  in[10] = -0.5f;
  std::vector<float> out = in;
  Run(out);
  EXPECT_EQ(out, in);
  // The line kept the input: with the wet share back, it comes out on time.
  echo->wet = 0.7f;
  // The run continues from frame 1000, so tail[i] is frame 1000 + i. The impulse from frame 0 is
  // due at 17640, which is tail[16640], and the -0.5 from frame 10 follows ten frames later.
  std::vector<float> tail(17000, 0.0f);
  Run(tail);
  EXPECT_EQ(tail[17640 - 1000], F(D(0.6f) * D(0.7f)));
  EXPECT_EQ(tail[17650 - 1000], F(D(0.6f) * -0.5 * D(0.7f)));
}

// The echo against its rule frame by frame (read the line the delay back,
// store the input with the fed-back echo, then guard what was read), at
// each width of lanes: the same output, line and write index, for delays
// from none to a whole line (those within a register of either end among
// them), tiny values in the line for the guard, and blocks that cross the
// line's end and leave a tail.
class EchoLanesTest : public test::LaneWidthTest {};

TEST_P(EchoLanesTest, MatchesTheEchoFrameByFrame) {
  for (std::int32_t delay : {0, 1, 7, 8, 9, 3000, kEchoLength - 9, kEchoLength - 8, kEchoLength - 7,
                             kEchoLength - 1, kEchoLength}) {
    SCOPED_TRACE(delay);
    auto echo = std::make_unique<EchoDelay>();
    ResetEchoDelay(*echo);
    echo->enabled = 1;
    echo->feedback = 0.55f;
    echo->wet = 0.3f;
    // A time whose frames truncate to the delay.
    echo->echoTime = F((static_cast<double>(delay) + 0.5) / 44100.0);
    echo->writeIndex = kEchoLength - 300;
    RandomSource draws{static_cast<std::uint32_t>(delay) + 3};
    for (float& v : echo->buffer) v = float(RandomRange(draws, -1.0f, 1.0f)) * (NextRandom(draws) % 4 == 0 ? 1e-35f : 1.0f);
    auto reference = std::make_unique<EchoDelay>(*echo);
    for (std::uint32_t n : {256u, 37u, 256u, 1u, 256u}) {
      const std::vector<float> in = test::Noise(n, 1.0f, n + static_cast<std::uint32_t>(delay));
      std::vector<float> out(n);
      ProcessEchoDelay(*echo, in.data(), out.data(), n);
      std::int32_t w = reference->writeIndex;
      std::int32_t r = w - delay;
      if (r < 0) r += kEchoLength;
      float* line = reference->buffer;
      for (std::uint32_t i = 0; i < n; ++i) {
        if (w == kEchoLength) w = 0;
        if (r >= kEchoLength) r = 0;
        const double x = D(in[i]);
        const double d = D(0.55f) * D(line[r]) + x;
        line[w] = F(d);
        ASSERT_EQ(out[i], F(d * D(0.3f) + x * (1.0 - D(0.3f)))) << "frame " << i;
        line[r] = WithGuard(line[r]);
        ++w;
        ++r;
      }
      reference->writeIndex = w == kEchoLength ? 0 : w;
      ASSERT_EQ(echo->writeIndex, reference->writeIndex);
      ASSERT_EQ(std::memcmp(echo->buffer, reference->buffer, sizeof echo->buffer), 0) << "after " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EchoLanesTest, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace ks
