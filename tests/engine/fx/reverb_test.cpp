#include "engine/fx/reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"
#include "support/lane_width_fixture.h"
#include "support/signal.h"

namespace ks {
namespace {

std::vector<float> Noise(std::size_t n, float amplitude) { return test::Noise(n, amplitude, 3); }

class ReverbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reverb = std::make_unique<Reverb>();
    ResetReverb(*reverb);
    // Enabling must come after the reset, which sets enabled back to 0.
    reverb->enabled = 1;
  }

  void Run(std::vector<float>& signal, std::size_t block = 256) {
    for (std::size_t start = 0; start < signal.size(); start += block) {
      const auto n = static_cast<std::uint32_t>(std::min(block, signal.size() - start));
      ProcessReverb(*reverb, signal.data() + start, signal.data() + start, n);
    }
  }

  static std::vector<float> Impulse(std::size_t n, float height = 1.0f) {
    std::vector<float> v(n, 0.0f);
    v[0] = height;
    return v;
  }

  std::unique_ptr<Reverb> reverb;
};

TEST_F(ReverbTest, ResetClearsEverythingAndSetsItsDefaults) {
  Reverb& r = *reverb;
  // A non-zero pattern over the whole struct means that each zero or default checked below was
  // really written by the reset.
  std::memset(&r, 0x5a, sizeof r);
  ResetReverb(r);
  EXPECT_EQ(r.mix, 0.7f);
  EXPECT_EQ(r.roomSize, 0.5f);
  EXPECT_EQ(r.damping, 0.5f);
  EXPECT_EQ(r.outputGain, 0.2f);
  EXPECT_EQ(r.enabled, 0);
  for (const CombFilter& c : r.combs) {
    for (float v : c.buffer) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(c.filterStore, 0.0f);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.length, 0);
  }
  for (const AllPassFilter& a : r.allPasses) {
    for (float v : a.buffer) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.length, 0);
  }
}

TEST_F(ReverbTest, RetuneDerivesCoefficientsAndTunings) {
  RetuneReverb(*reverb);
  // A line's length is its delay in frames, so comb 0 is the first to answer an impulse, after
  // 1116 frames.
  const std::int32_t combLengths[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  const std::int32_t allPassLengths[] = {556, 441, 341, 225};
  for (int c = 0; c < kReverbCombs; ++c) {
    // The feedback values fit 0.7 + 0.28 x roomSize: 0.84 at 0.5 here, and 0.98 at 1.0 further
    // down. damp1 fits 0.4 x damping, and damp2 is 1 - damp1.
    EXPECT_FLOAT_EQ(reverb->combs[c].feedback, 0.84f);
    EXPECT_EQ(reverb->combs[c].damp1, 0.2f);
    EXPECT_EQ(reverb->combs[c].damp2, 0.8f);
    EXPECT_EQ(reverb->combs[c].length, combLengths[c]);
  }
  for (int a = 0; a < kReverbAllPasses; ++a) {
    EXPECT_EQ(reverb->allPasses[a].feedback, 0.5f);
    EXPECT_EQ(reverb->allPasses[a].length, allPassLengths[a]);
  }
  // The second retune runs on an already tuned reverb, so coefficients must be replaced, not kept
  // from the first.
  reverb->roomSize = 1.0f;
  reverb->damping = 0.0f;
  RetuneReverb(*reverb);
  EXPECT_FLOAT_EQ(reverb->combs[7].feedback, 0.98f);
  EXPECT_EQ(reverb->combs[7].damp1, 0.0f);
  EXPECT_EQ(reverb->combs[7].damp2, 1.0f);
}

TEST_F(ReverbTest, DisabledPassesItsInputAndLeavesItsLinesAlone) {
  reverb->enabled = 0;
  std::vector<float> in = {1.0f, -1.0f};
  std::vector<float> out = {6.0f, 6.0f};
  ProcessReverb(*reverb, in.data(), out.data(), 2);
  EXPECT_EQ(out, in);
  // A disabled call does not even tune the lines: the length is still the 0 left by the reset.
  EXPECT_EQ(reverb->combs[0].length, 0);
  EXPECT_EQ(reverb->combs[0].index, 0);
}

TEST_F(ReverbTest, SilenceStaysSilent) {
  std::vector<float> signal(10000, 0.0f);
  Run(signal);
  EXPECT_EQ(signal[0], 0.0f);
  // Later frames are held to a tiny bound instead of exact zero; only the first frame must be
  // exactly 0.
  for (float v : signal) ASSERT_LT(std::fabs(v), 1e-15f);
}

TEST_F(ReverbTest, ImpulseReturnsFromTheFirstComb) {
  std::vector<float> signal = Impulse(1200);
  Run(signal);
  // Nothing wet has come back yet, so this is the dry share alone: 1 - 0.7 = 0.3.
  EXPECT_EQ(signal[0], 0.3f);
  for (std::size_t i = 1; i < 1116; ++i) ASSERT_LT(std::fabs(signal[i]), 1e-15f) << "frame " << i;
  // 0.1 from comb 0, its sign flipped by each of the four all-passes, x 0.2 x 0.7.
  EXPECT_NEAR(signal[1116], 0.014f, 1e-7f);
  // The next comb (1188 frames) has not answered yet.
  EXPECT_LT(std::fabs(signal[1117]), 1e-3f);
}

TEST_F(ReverbTest, ZeroMixPassesInputWhileFiltersRun) {
  reverb->mix = 0.0f;
  const std::vector<float> in = Noise(3000, 0.9f);
  std::vector<float> out = in;
  Run(out);
  EXPECT_EQ(out, in);
  // The last all-pass is fed by the combs through the three before it. Its slot 0 was last written
  // at frame 2925, long after comb 0 first answered at 1116, so a non-zero value shows that the
  // whole chain ran behind the dry output.
  EXPECT_NE(reverb->combs[0].buffer[0], 0.0f);
  EXPECT_NE(reverb->allPasses[3].buffer[0], 0.0f);
}

TEST_F(ReverbTest, FullMixIsWetOnlyAndBounded) {
  // Full room size, a gain of 100 and noise of amplitude 8 push the wet signal far beyond the
  // range, so the output clamp has to act.
  reverb->mix = 1.0f;
  reverb->outputGain = 100.0f;
  reverb->roomSize = 1.0f;
  std::vector<float> signal = Noise(20000, 8.0f);
  Run(signal);
  bool top = false, bottom = false;
  for (float v : signal) {
    ASSERT_LE(std::fabs(v), 1.0f);
    top = top || v == 1.0f;
    bottom = bottom || v == -1.0f;
  }
  // Reaching both limits exactly proves that the clamp was hit on each side; the bound alone would
  // also hold for a quiet signal.
  EXPECT_TRUE(top);
  EXPECT_TRUE(bottom);
}

// The comb sum is clamped to [-1, 1] before the all-passes: an impulse whose
// first echo would be 10 (or -10) reaches the all-passes as exactly 1 (or -1).
TEST_F(ReverbTest, CombSumIsClampedBeforeTheAllPasses) {
  for (float height : {100.0f, -100.0f}) {
    SCOPED_TRACE(height);
    SetUp();
    reverb->mix = 1.0f;
    // The gain keeps the wanted result away from the output clamp. A clamped sum of 1 gives 0.5,
    // whereas an unclamped 10 would give 5 and be cut to 1.
    reverb->outputGain = 0.5f;
    // One frame more than comb 0's length, so the last frame is the first echo.
    std::vector<float> signal = Impulse(1117, height);
    Run(signal);
    EXPECT_NEAR(signal[1116], height > 0 ? 0.5f : -0.5f, 1e-6f);
  }
}

TEST_F(ReverbTest, IndicesWrapAtTheirLengths) {
  struct Case {
    std::size_t frames;
    std::int32_t comb0;
    std::int32_t comb7;
    std::int32_t allPass3;
  };
  // The three lines have lengths 1116, 1617 and 225. After 1617 frames comb 0 stands at 501, comb
  // 7 is back at 0, and the last all-pass stands at 1617 - 7 x 225 = 42.
  const Case cases[] = {
      {225, 225, 225, 0},
      {1115, 1115, 1115, 1115 % 225},
      {1116, 0, 1116, 1116 % 225},
      {1617, 1617 - 1116, 0, 1617 % 225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    SetUp();
    std::vector<float> signal = Noise(c.frames, 0.5f);
    // Blocks of 100 divide none of these lengths, so the wraps at 225, 1116 and 1617 fall inside a
    // block.
    Run(signal, 100);
    EXPECT_EQ(reverb->combs[0].index, c.comb0);
    EXPECT_EQ(reverb->combs[7].index, c.comb7);
    EXPECT_EQ(reverb->allPasses[3].index, c.allPass3);
  }
}

TEST_F(ReverbTest, OutputDoesNotDependOnBlockSize) {
  const std::vector<float> in = Noise(5000, 0.8f);
  std::vector<float> whole = in;
  Run(whole, whole.size());
  for (std::size_t block : {1u, 113u, 256u}) {
    SCOPED_TRACE(block);
    SetUp();
    std::vector<float> pieces = in;
    Run(pieces, block);
    ASSERT_EQ(pieces, whole);
  }
}

// Channels' reverbs run side by side: each must come out as it does alone,
// whatever its settings, its lines' positions and the block sizes (chunks
// cut short, lines wrapping inside them), with disabled ones passed over and
// loud input hitting the clamps. The calls take one enabled, four and five
// (groups of three and two), at every width of lanes.
class ReverbLanesTest : public test::LaneWidthTest {};

TEST_P(ReverbLanesTest, SideBySideEachComesOutAsAlone) {
  constexpr int kCount = 11;
  struct Setting {
    float roomSize, damping, mix, outputGain;
    int enabled;
    std::uint32_t lead;  // frames run before, so the lines sit elsewhere
  };
  // Several leads park a line at an edge: 1115 leaves comb 0 on its last slot, 1616 does the same
  // for comb 7, and 556 and 1277 have just brought all-pass 0 and comb 2 back to slot 0.
  const Setting settings[kCount] = {
      {0.5f, 0.5f, 0.7f, 0.2f, 1, 0},     {0.9f, 0.1f, 0.3f, 0.8f, 1, 1},   {0.2f, 0.9f, 1.0f, 1.0f, 0, 5},
      {0.99f, 0.0f, 0.5f, 5.0f, 1, 333}, {0.7f, 0.3f, 0.0f, 0.5f, 1, 1115}, {0.6f, 0.6f, 0.9f, 0.3f, 1, 77},
      {0.3f, 0.8f, 0.4f, 0.9f, 1, 556},  {0.8f, 0.2f, 0.6f, 0.1f, 1, 2},    {0.5f, 0.5f, 0.5f, 2.0f, 1, 1616},
      {0.1f, 1.0f, 0.8f, 0.7f, 1, 40},   {0.95f, 0.4f, 0.2f, 0.6f, 1, 1277},
  };
  auto side = std::make_unique<Reverb[]>(kCount);
  auto alone = std::make_unique<Reverb[]>(kCount);
  std::vector<std::vector<float>> inputs;
  for (int k = 0; k < kCount; ++k) {
    ResetReverb(side[k]);
    const Setting& s = settings[k];
    side[k].roomSize = s.roomSize;
    side[k].damping = s.damping;
    side[k].mix = s.mix;
    side[k].outputGain = s.outputGain;
    // The lead runs enabled even for the channel that is disabled later, so its lines hold sound
    // that a passed-over reverb must leave untouched.
    side[k].enabled = 1;
    std::vector<float> lead = Noise(s.lead, 0.5f);
    for (std::uint32_t done = 0; done < s.lead; done += 256) {
      ProcessReverb(side[k], lead.data() + done, lead.data() + done, std::min<std::uint32_t>(256, s.lead - done));
    }
    side[k].enabled = s.enabled;
    // The copy is taken after the lead and the final enabled flag, so both sides start from
    // identical state.
    alone[k] = side[k];
    // Channels 3 and 8 get amplitude 30 to reach the clamps.
    std::vector<float> in = Noise(6000, k == 3 || k == 8 ? 30.0f : 0.9f);
    // Rotating by 100 frames per channel gives the channels different input, so a mix-up between
    // lanes shows.
    std::rotate(in.begin(), in.begin() + 100 * k, in.end());
    inputs.push_back(in);
  }
  std::vector<std::vector<float>> sideOut = inputs, aloneOut = inputs;
  std::size_t start = 0;
  // The blocks add up to 1238 frames, enough for channel 0's comb 0 to wrap at 1116. Only these
  // frames of the 6000 are compared.
  for (std::uint32_t n : {1u, 3u, 256u, 77u, 4u, 256u, 255u, 2u, 256u, 128u}) {
    Reverb* reverbs[kCount];
    float* blocks[kCount];
    for (int k = 0; k < kCount; ++k) {
      reverbs[k] = &side[k];
      blocks[k] = sideOut[k].data() + start;
      ProcessReverb(alone[k], aloneOut[k].data() + start, aloneOut[k].data() + start, n);
    }
    // The groups cover channels 0, 1 to 5 and 6 to 10. Channel 2 is disabled, which leaves one,
    // four and five to process.
    for (const auto& [first, end] : {std::pair{0, 1}, std::pair{1, 6}, std::pair{6, kCount}}) {
      ProcessReverbs(reverbs + first, blocks + first, end - first, n);
    }
    start += n;
  }
  for (int k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    for (std::size_t i = 0; i < start; ++i) {
      // Comparing bits also tells 0.0 from -0.0, which a float comparison would treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(sideOut[k][i]), std::bit_cast<std::uint32_t>(aloneOut[k][i])) << i;
    }
    // The state is compared too, since a difference left in a line might be heard only after the
    // frames checked here.
    for (int c = 0; c < kReverbCombs; ++c) {
      EXPECT_EQ(side[k].combs[c].index, alone[k].combs[c].index);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(side[k].combs[c].filterStore),
                std::bit_cast<std::uint32_t>(alone[k].combs[c].filterStore));
      EXPECT_EQ(0, std::memcmp(side[k].combs[c].buffer, alone[k].combs[c].buffer, sizeof side[k].combs[c].buffer));
    }
    for (int a = 0; a < kReverbAllPasses; ++a) {
      EXPECT_EQ(side[k].allPasses[a].index, alone[k].allPasses[a].index);
      EXPECT_EQ(0, std::memcmp(side[k].allPasses[a].buffer, alone[k].allPasses[a].buffer,
                               sizeof side[k].allPasses[a].buffer));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ReverbLanesTest, ::testing::Values(2, 4, 8));

// Long after its input falls silent a reverb settles: its combs, and in
// time (here from a reset) its all-passes too, and silence passes with those
// lines only moved on. Against the same reverb made to run every block (what
// it noted of its silence forgotten before each), it gives the same bits and
// states through a long silence, a change of its parameters while settled,
// a block of -0 and sound again, at every width of lanes.
class ReverbSettleTest : public test::LaneWidthTest {};

TEST_P(ReverbSettleTest, SettledSilenceComesOutAsWhenItRuns) {
  constexpr int kBlocks = 9000;  // 52 seconds
  constexpr int kChange = 5000, kNegativeZero = 6000, kSound = 6001;
  const auto sameState = [](const Reverb& a, const Reverb& b) {
    for (int c = 0; c < kReverbCombs; ++c) {
      if (std::memcmp(&a.combs[c], &b.combs[c], sizeof a.combs[c]) != 0) return false;
    }
    for (int p = 0; p < kReverbAllPasses; ++p) {
      if (std::memcmp(&a.allPasses[p], &b.allPasses[p], sizeof a.allPasses[p]) != 0) return false;
    }
    return true;
  };
  for (bool burst : {true, false}) {
    SCOPED_TRACE(burst ? "after a burst of sound" : "from a reset");
    auto settling = std::make_unique<Reverb>();
    ResetReverb(*settling);
    settling->enabled = 1;
    auto running = std::make_unique<Reverb>(*settling);
    int settled[3] = {}, settledBeforeChange = 0;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> in(256, 0.0f);
      if ((b == 0 && burst) || b == kSound) in = Noise(256, 0.8f);
      if (b == kNegativeZero) std::fill(in.begin(), in.end(), -0.0f);
      if (b == kChange) settling->roomSize = running->roomSize = 0.6f;
      std::vector<float> settledOut = in, runOut = in;
      Reverb* reverbs[2] = {settling.get(), running.get()};
      float* blocks[2] = {settledOut.data(), runOut.data()};
      running->settled = 0;
      running->silentBlocks = 0;
      // Apart, so that the settled one's group never holds the other.
      ProcessReverbs(reverbs, blocks, 1, 256);
      ProcessReverbs(reverbs + 1, blocks + 1, 1, 256);
      ASSERT_EQ(std::memcmp(settledOut.data(), runOut.data(), 256 * sizeof(float)), 0) << "block " << b;
      if (b % 500 == 0 || b == kChange || b == kNegativeZero) {
        ASSERT_TRUE(sameState(*settling, *running)) << "block " << b;
      }
      ASSERT_GE(settling->settled, 0);
      ASSERT_LE(settling->settled, 2);
      ++settled[settling->settled];
      if (b < kChange && settling->settled != 0) ++settledBeforeChange;
      EXPECT_EQ(running->settled, 0);
    }
    EXPECT_TRUE(sameState(*settling, *running));
    // It settled for much of each silence; from a reset, all of it did.
    EXPECT_GT(settledBeforeChange, 1000);
    EXPECT_GT(settled[1] + settled[2] - settledBeforeChange, 500);
    if (!burst) {
      EXPECT_GT(settled[2], 1000);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ReverbSettleTest, ::testing::Values(2, 4, 8));

}  // namespace
}  // namespace ks
