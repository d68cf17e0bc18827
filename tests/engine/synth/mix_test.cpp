/*
 * Checks three stages of rendering: the effect chain of one channel, the pan stage that adds a
 * channel's block to the stereo output, and the whole render that mixes the channels and applies
 * the master gain. The chain tests copy the effect records, step the copies by hand in the
 * expected order and compare with what the channel produced, sample for sample. Tests that need a
 * known level and no voice fill the echo line instead, since the echo runs even on a silent
 * channel. Frames past the end of a block hold marker values that have to survive. The lane width
 * limit belongs to no synth, so each test that sets it ends by setting 0.
 */
#include "engine/synth/mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/dsp/lane_width.h"
#include "engine/dsp/random.h"
#include "engine/synth/dispatch.h"
#include "heap_synth.h"

namespace ks {
namespace {

// The random source these tests step and draw from.
RandomSource random{0};

// Also the distance between the two halves of a bus: the second half starts at index 256 even when
// a block renders fewer frames.
constexpr std::uint32_t kBlock = 256;

// With a line full of `value`, full feedback and a fully wet mix, an enabled
// echo turns a silent channel into a steady block of exactly `value`.
void HoldBlockValue(Channel& ch, float value) {
  ch.echoDelay.enabled = 1;
  ch.echoDelay.echoTime = 0.5f;
  ch.echoDelay.feedback = 1.0f;
  ch.echoDelay.wet = 1.0f;
  // Every cell is filled, so the value read does not depend on where the delay time puts the read
  // position. With silent input and a feedback of 1, each cell is written back with the value it
  // held, so the level never decays.
  for (float& s : ch.echoDelay.buffer) s = value;
}

// Hard left at unity: the left side gets exactly half the block value.
void HardLeftUnity(Channel& ch) {
  ch.pan = 0.0f;
  ch.volume = 1.0f;
  ch.channelGain = 1.0f;
}

// A sine that starts at 0 and advances by step radians a frame; a step of 0.05 repeats about every
// 126 frames.
std::vector<float> TestSignal(std::uint32_t n, double amplitude, double step) {
  std::vector<float> s(n);
  for (std::uint32_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(step * i));
  return s;
}

// ---- effect chain ---------------------------------------------------------

class ChannelEffects : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, and is called again by hand after a channel reset. The
  // vocoder is not switched on here, because it changes the order of the chain; the test that
  // wants it does that itself.
  void SetUp() override {
    Channel& ch = Ch();
    ch.chorus.enabled = 1;
    ch.chorus.delayLow = 0.0f;  // one-frame delay, so it matters inside a block
    ch.chorus.delayHigh = 0.0f;
    ch.distortion.enabled = 1;
    ch.distortion.mode = 3;
    ch.channelFilter.enabled = 1;
    ch.echoDelay.enabled = 1;
    ch.echoDelay.echoTime = 0.001f;
    ch.reverb.enabled = 1;
  }

  Channel& Ch() { return synth_->channels[0]; }

  // Fills both halves of the bus with different signals for block b.
  void FillBus(float* bus, int b) {
    // The first half changes pitch with b, from 0.05 radians a frame in block 0 to 0.12 in block
    // 7, while the second half is the same in every block. An effect that mixed up its state
    // between blocks would therefore show.
    const auto first = TestSignal(kBlock, 0.8, 0.05 + 0.01 * b);
    const auto second = TestSignal(kBlock, 0.3, 0.21);
    std::copy(first.begin(), first.end(), bus);
    std::copy(second.begin(), second.end(), bus + kBlock);
  }

  HeapSynth synth_;
};

TEST_F(ChannelEffects, MixedChainRunsChorusDistortionFilterEchoReverb) {
  // The copies must be taken before the first block. From then on they and the channel's own
  // records advance side by side, so each later block also compares the state carried over from
  // the earlier ones.
  auto chorus = std::make_unique<Chorus>(Ch().chorus);
  auto distortion = std::make_unique<Distortion>(Ch().distortion);
  auto filter = std::make_unique<ChannelFilter>(Ch().channelFilter);
  auto echo = std::make_unique<EchoDelay>(Ch().echoDelay);
  auto reverb = std::make_unique<Reverb>(Ch().reverb);

  RenderContext ctx{kBlock, nullptr, nullptr, &random};
  for (int b = 0; b < 8; ++b) {  // past the first comb length of the reverb
    SCOPED_TRACE(b);
    float bus[2 * kBlock];
    FillBus(bus, b);
    std::vector<float> expected(kBlock);
    // Without the vocoder the two halves of the bus are simply added, and that sum is the input of
    // the whole chain.
    for (std::uint32_t i = 0; i < kBlock; ++i) expected[i] = static_cast<float>(double(bus[kBlock + i]) + double(bus[i]));
    ProcessChorus(*chorus, random, expected.data(), expected.data(), kBlock);
    ProcessDistortion(*distortion, expected.data(), expected.data(), kBlock);
    ProcessChannelFilter(*filter, expected.data(), expected.data(), ctx.frames);
    ProcessEchoDelay(*echo, expected.data(), expected.data(), kBlock);
    ProcessReverb(*reverb, expected.data(), expected.data(), kBlock);

    std::vector<float> out(kBlock);
    RunChannelEffects(ctx, Ch(), out.data(), bus, true);
    // Compared exactly, with no tolerance: two effects run in another order would already differ
    // in the low bits. It ends the test at the first bad block, as every later one would inherit
    // the wrong state.
    ASSERT_EQ(out, expected);
    EXPECT_EQ(Ch().wasActive, 1);
  }
}

TEST_F(ChannelEffects, SumOfBusesIsExactWithEverythingOff) {
  Channel& ch = Ch();
  ch.chorus.enabled = ch.distortion.enabled = ch.channelFilter.enabled = 0;
  ch.echoDelay.enabled = ch.reverb.enabled = 0;
  float bus[2 * kBlock] = {};
  bus[0] = 0.25f;
  bus[kBlock] = 0.5f;
  bus[1] = 0.1f;
  bus[kBlock + 1] = 0.2f;
  bus[2] = -1.0f;
  // Only 3 frames are rendered, yet the second half is still read from bus + kBlock and not from
  // bus + 3.
  RenderContext ctx{3, nullptr, nullptr, &random};
  float out[4] = {9.0f, 9.0f, 9.0f, 9.0f};
  RunChannelEffects(ctx, ch, out, bus, true);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(out[1], static_cast<float>(double(0.2f) + double(0.1f)));
  EXPECT_EQ(out[2], -1.0f);
  EXPECT_EQ(out[3], 9.0f);  // past the block
}

// With the vocoder on, the halves are no longer summed: the first is the carrier and the second
// the modulator. Distortion moves from after the chorus to before the vocoder, where it touches
// the carrier alone, and it does not run a second time later in the chain.
TEST_F(ChannelEffects, VocoderHearsTheDistortedFirstLayersOnly) {
  Ch().vocoder.enabled = 1;
  auto vocoder = std::make_unique<Vocoder>(Ch().vocoder);
  auto chorus = std::make_unique<Chorus>(Ch().chorus);
  auto distortion = std::make_unique<Distortion>(Ch().distortion);
  auto filter = std::make_unique<ChannelFilter>(Ch().channelFilter);
  auto echo = std::make_unique<EchoDelay>(Ch().echoDelay);
  auto reverb = std::make_unique<Reverb>(Ch().reverb);

  RenderContext ctx{kBlock, nullptr, nullptr, &random};
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    float bus[2 * kBlock];
    FillBus(bus, b);
    std::vector<float> carrier(bus, bus + kBlock);
    const std::vector<float> modulator(bus + kBlock, bus + 2 * kBlock);
    ProcessDistortion(*distortion, carrier.data(), carrier.data(), kBlock);
    std::vector<float> expected(kBlock);
    ProcessVocoder(*vocoder, carrier.data(), modulator.data(), expected.data(), kBlock);
    ProcessChorus(*chorus, random, expected.data(), expected.data(), kBlock);
    ProcessChannelFilter(*filter, expected.data(), expected.data(), ctx.frames);
    ProcessEchoDelay(*echo, expected.data(), expected.data(), kBlock);
    ProcessReverb(*reverb, expected.data(), expected.data(), kBlock);

    std::vector<float> out(kBlock);
    RunChannelEffects(ctx, Ch(), out.data(), bus, true);
    ASSERT_EQ(out, expected);
    // The carrier is shaped in place; the modulator is left as it was.
    EXPECT_EQ(std::vector<float>(bus, bus + kBlock), carrier);
    EXPECT_EQ(std::vector<float>(bus + kBlock, bus + 2 * kBlock), modulator);
  }
}

// The full chain runs if a voice sounds in this block or the previous block was active. Otherwise
// only echo and reverb run, so that their tails ring out.
TEST_F(ChannelEffects, SilentChannelSkipsAllButEchoAndReverb) {
  struct Case {
    int wasActive;
    bool any;
    bool fullChain;
  };
  // The second case is the block in which the last voice ended: no voice is left, but the bus may
  // still hold its final frames, so the chain runs once more before wasActive drops to 0.
  const Case cases[] = {{0, false, false}, {1, false, true}, {0, true, true}, {1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wasActive " << c.wasActive << " any " << c.any);
    // Each case has to start with write indexes at 0, since the checks below read them as the
    // number of frames processed. The reset also undoes the fixture's settings, hence the second
    // SetUp.
    ResetChannel(Ch());
    SetUp();
    // Has to follow SetUp, which would set the echo time back to its own short value.
    HoldBlockValue(Ch(), 0.5f);
    Ch().wasActive = c.wasActive;
    float bus[2 * kBlock];
    // The bus holds sound in every case, even where no voice is reported, so the dry level checked
    // below also proves that a skipped chain ignores the bus.
    FillBus(bus, 0);
    RenderContext ctx{100, nullptr, nullptr, &random};
    std::vector<float> out(kBlock, 7.0f);

    RunChannelEffects(ctx, Ch(), out.data(), bus, c.any);

    EXPECT_EQ(Ch().wasActive, c.any ? 1 : 0);
    // The chorus's write index shows whether the chain ran: it moves by the 100 frames of the
    // block or stays at 0.
    EXPECT_EQ(Ch().chorus.writeIndex, c.fullChain ? 100 : 0);
    EXPECT_EQ(Ch().echoDelay.writeIndex, 100);
    EXPECT_EQ(out[100], 7.0f);
    if (!c.fullChain) {
      // Zeros went in; the reverb's dry share of the echo's line came out.
      const float dry = static_cast<float>(0.5 * (1.0 - double(Ch().reverb.mix)));
      EXPECT_NEAR(out[0], dry, 1e-6);
      EXPECT_NEAR(out[99], dry, 1e-6);
    }
  }
}

// ---- pan stage ------------------------------------------------------------

TEST(ChannelPan, GainsAndClips) {
  HeapSynth synth;
  Channel& ch = synth->channels[0];
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float pan;
    float volume;
    float channelGain;
    float y;
    // What both sides hold beforehand; the stage adds to it rather than overwriting it, which is
    // how several channels share one output.
    float before;
    float left;
    float right;
  };
  // A hard-panned side gets y * 0.5 * volume * channelGain, clipped to [-1, 1] before it is added.
  // So 1.5 gives 0.75, and 4 gives 2, clipped to 1. With both gains at 0.5, 4 gives 0.5: the clip
  // comes after the gains, as clipping first would give 0.25.
  const Case cases[] = {
      {0.0f, 1.0f, 1.0f, 4.0f, 0.0f, 1.0f, 0.0f},     // clipped to exactly 1
      {0.0f, 1.0f, 1.0f, -4.0f, 0.0f, -1.0f, 0.0f},
      {1.0f, 1.0f, 1.0f, 4.0f, 0.0f, 0.0f, 1.0f},
      {0.0f, 1.0f, 1.0f, 1.5f, 0.0f, 0.75f, 0.0f},
      {0.0f, 0.5f, 0.5f, 4.0f, 0.0f, 0.5f, 0.0f},
      {0.0f, 1.0f, 1.0f, 4.0f, 0.5f, 1.5f, 0.5f},     // the sum is not clipped here
      {1.0f, 1.0f, 0.25f, 2.0f, 0.0f, 0.0f, 0.25f},
      {-0.5f, 1.0f, 1.0f, 1.5f, 0.0f, 0.75f, 0.0f},   // out of range: as hard left
      {1.5f, 1.0f, 1.0f, 1.5f, 0.0f, 0.0f, 0.75f},    // and as hard right
      {nan, 1.0f, 1.0f, 1.5f, 0.0f, 0.75f, 0.0f},
  };
  // Eleven frames, y and 0 by turns: whole registers and a tail at every lane width.
  constexpr std::uint32_t kFrames = 11;
  // Eleven frames leave one frame over at width 2 and three at widths 4 and 8.
  for (int width : {2, 4, 8}) {
    LimitLaneWidth(width);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "width " << width << " pan " << c.pan << " y " << c.y);
      ch.pan = c.pan;
      ch.volume = c.volume;
      ch.channelGain = c.channelGain;
      float block[kFrames];
      float left[kFrames + 1], right[kFrames + 1];
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        // The zero frames in between must leave the output as it was, so a value that leaked into
        // a neighbouring lane would be seen.
        block[i] = i % 2 == 0 ? c.y : 0.0f;
        left[i] = right[i] = c.before;
      }
      left[kFrames] = right[kFrames] = 5.0f;
      RenderContext ctx{kFrames, left, right, &random};
      PanChannelBlock(ch, ctx, block);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(left[i], i % 2 == 0 ? c.left : c.before) << i;
        EXPECT_EQ(right[i], i % 2 == 0 ? c.right : c.before) << i;
      }
      EXPECT_EQ(left[kFrames], 5.0f);
      EXPECT_EQ(right[kFrames], 5.0f);
    }
  }
  // The checks in the loop do not return on failure, so the limit is put back even when a case
  // fails.
  LimitLaneWidth(0);
}

TEST(ChannelPan, SilentBlocksAddNothingAndNaNsPassTheClip) {
  HeapSynth synth;
  Channel& ch = synth->channels[0];
  struct Case {
    float volume;
    bool nan;  // whether the sums become NaN, as inf * 0 does
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A silent block may be skipped only while the volume is finite: infinity times 0 is NaN, and
  // that NaN has to reach the output.
  for (const Case& c : {Case{1.0f, false}, Case{-2.0f, false}, Case{inf, true}, Case{-inf, true}}) {
    SCOPED_TRACE(testing::Message() << "volume " << c.volume);
    ch.volume = c.volume;
    const float block[3] = {0.0f, -0.0f, 0.0f};
    float left[3] = {0.25f, 0.0f, -0.5f};
    float right[3] = {0.0f, 1e-30f, 0.0f};
    RenderContext ctx{3, left, right, &random};
    PanChannelBlock(ch, ctx, block);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::isnan(left[i]), c.nan) << i;
      if (!c.nan) {
        // EXPECT_EQ treats -0 and 0 as equal, so the sign is checked apart. With a volume of -2 a
        // zero sample becomes -0, and adding that to 0 must still give +0.
        EXPECT_FALSE(std::signbit(right[0]));
        EXPECT_EQ(left[i], (std::array<float, 3>{0.25f, 0.0f, -0.5f}[i]));
        EXPECT_EQ(right[i], (std::array<float, 3>{0.0f, 1e-30f, 0.0f}[i]));
      }
    }
  }
  // One small value anywhere in a long block makes it sound.
  ch.volume = 1.0f;
  for (std::uint32_t at : {0u, 15u, 16u, 200u, 255u}) {
    SCOPED_TRACE(testing::Message() << "value at " << at);
    std::vector<float> quiet(256, 0.0f), left(256, 0.0f), right(256, 0.0f);
    // Odd positions get a negative value, so a search for sound that looked only for samples above
    // 0 would miss 15 and 255. Positions 15 and 16 lie on either side of a multiple of 16. At
    // these gains 1e-30 stays far above the smallest normal float, about 1.2e-38, so the output
    // cannot round to 0.
    quiet[at] = at % 2 == 0 ? 1e-30f : -1e-30f;
    RenderContext ctx{256, left.data(), right.data(), &random};
    PanChannelBlock(ch, ctx, quiet.data());
    EXPECT_NE(left[at], 0.0f);
    EXPECT_NE(right[at], 0.0f);
  }
  // A NaN in the block passes the clip as NaN, on both sides, in a register
  // and in the tail at every lane width.
  ch.volume = 1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int width : {2, 4, 8}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    LimitLaneWidth(width);
    float nanBlock[11] = {};
    // Frame 1 is inside the first register at every width. Frame 10 is always in the tail, since
    // whole registers cover frames 0 to 9 at width 2 and 0 to 7 at widths 4 and 8.
    nanBlock[1] = nanBlock[10] = nan;
    float left[11], right[11];
    std::fill(left, left + 11, 0.25f);
    std::fill(right, right + 11, 0.25f);
    RenderContext ctx{11, left, right, &random};
    PanChannelBlock(ch, ctx, nanBlock);
    for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(std::isnan(left[i]), i == 1 || i == 10) << i;
      EXPECT_EQ(std::isnan(right[i]), i == 1 || i == 10) << i;
      if (i != 1 && i != 10) {
        EXPECT_EQ(left[i], 0.25f) << i;
      }
    }
  }
  LimitLaneWidth(0);
}

// The input is 1 and the output starts at 0, so the result is the gain itself. It combines the
// pan, volume and channelGain of a freshly reset channel, so changing one of those defaults moves
// this number.
TEST(ChannelPan, CentreWithDefaultsGivesEachSideAbout0_1539) {
  HeapSynth synth;
  float block[1] = {1.0f};
  float left[1] = {0.0f};
  float right[1] = {0.0f};
  RenderContext ctx{1, left, right, &random};
  PanChannelBlock(synth->channels[0], ctx, block);
  EXPECT_NEAR(left[0], 0.153893, 1e-6);
  EXPECT_EQ(left[0], right[0]);
}

// ---- whole synth ----------------------------------------------------------

TEST(SynthMix, ZeroFramesWritesNothing) {
  HeapSynth synth;
  // Gives the channel something to play, so that a single frame rendered by mistake would change
  // the output and move the echo's write index.
  HoldBlockValue(synth->channels[0], 0.2f);
  float left[4] = {3.0f, 3.0f, 3.0f, 3.0f};
  float right[4] = {3.0f, 3.0f, 3.0f, 3.0f};
  RenderSynth(*synth, left, right, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(left[i], 3.0f);
    EXPECT_EQ(right[i], 3.0f);
  }
  EXPECT_EQ(synth->channels[0].echoDelay.writeIndex, 0);
}

// The buffers start out non-zero to show that the render replaces their contents, although the pan
// stage inside it only adds. 600 frames take more than two blocks, so each block has to clear its
// own part.
TEST(SynthMix, SilenceOverwritesExactlyNFrames) {
  HeapSynth synth;
  std::vector<float> left(601, 3.0f);
  std::vector<float> right(601, -3.0f);
  RenderSynth(*synth, left.data(), right.data(), 600);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(left[i], 0.0f) << i;
    ASSERT_EQ(right[i], 0.0f) << i;
  }
  EXPECT_EQ(left[600], 3.0f);
  EXPECT_EQ(right[600], -3.0f);
}

TEST(SynthMix, MasterGainScalesAndClipsTheSum) {
  struct Case {
    float blockValue;  // one hard-left channel at unity adds half of this
    float masterGain;
    float left;
  };
  const Case cases[] = {
      {0.2f, 6.0f, 0.6f},    // 0.1 summed
      {0.4f, 6.0f, 1.0f},    // 1.2 clipped
      {-0.4f, 6.0f, -1.0f},
      {0.5f, 2.0f, 0.5f},
      {0.2f, 1.0f, 0.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockValue << " x " << c.masterGain);
    HeapSynth synth;
    synth->masterGain = c.masterGain;
    HardLeftUnity(synth->channels[5]);
    HoldBlockValue(synth->channels[5], c.blockValue);
    std::vector<float> left(300, 9.0f);
    std::vector<float> right(300, 9.0f);
    // 300 frames run past the first block of 256, so the level must also hold into the second.
    RenderSynth(*synth, left.data(), right.data(), 300);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(left[i], c.left) << i;
      ASSERT_EQ(right[i], 0.0f) << i;
    }
  }
}

// The master gain at every width of lanes: each sample scaled in double
// and clipped to [-1, 1] before its rounding, a NaN kept, over whole
// registers and the frames past the last, and nothing past the block.
TEST(SynthMix, MasterGainScalesAndClipsEverySampleAtEveryWidth) {
  HeapSynth synth;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  constexpr std::uint32_t kFrames = 11;
  const float values[kFrames] = {0.25f, -0.3f, 0.9f, -2.0f, nan, inf, -inf, 1e-30f, -0.0f, 0.6f, 0.1f};
  for (int width : {2, 4, 8}) {
    LimitLaneWidth(width);
    for (float gain : {1.5f, -2.0f}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " gain " << gain);
      synth->masterGain = gain;
      float left[kFrames + 1], right[kFrames + 1];
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        left[i] = values[i];
        // The right side gets the values in reverse, so a value that sits in a whole register on
        // one side can fall in the tail on the other: 0.25 is frame 0 on the left and frame 10 on
        // the right.
        right[i] = values[kFrames - 1 - i];
      }
      left[kFrames] = right[kFrames] = 5.0f;
      RenderContext ctx{kFrames, left, right, &random};
      ApplyMasterGain(*synth, ctx);
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        for (const auto& [out, in] : {std::pair{left[i], values[i]}, std::pair{right[i], values[kFrames - 1 - i]}}) {
          const double scaled = double(in) * double(gain);
          // NaN needs its own branch because it compares unequal to itself, so EXPECT_EQ would
          // fail even on a correct result.
          if (std::isnan(scaled)) {
            EXPECT_TRUE(std::isnan(out)) << i;
          } else {
            EXPECT_EQ(out, float(std::clamp(scaled, -1.0, 1.0))) << i;
          }
        }
      }
      EXPECT_EQ(left[kFrames], 5.0f);
      EXPECT_EQ(right[kFrames], 5.0f);
    }
  }
  LimitLaneWidth(0);
}

// Every channel clips its own contribution to 1 before the channels are
// summed; the sum of 16 is clipped again only after the master gain.
TEST(SynthMix, ChannelsClipBeforeTheSumAndTheSumAfterMasterGain) {
  struct Case {
    float masterGain;
    float left;
  };
  // Each channel contributes 4 * 0.5 = 2, clipped to 1, so the sum is 16 and 16 * 0.03125 = 0.5.
  // Without the clip per channel the sum would be 32 and the first case would give 1. In the
  // second case 16 * 6 = 96 is clipped to 1.
  const Case cases[] = {{0.03125f, 0.5f}, {6.0f, 1.0f}};
  for (const Case& c : cases) {
    HeapSynth synth;
    synth->masterGain = c.masterGain;
    for (Channel& ch : synth->channels) {
      HardLeftUnity(ch);
      HoldBlockValue(ch, 4.0f);
    }
    std::vector<float> left(10), right(10);
    RenderSynth(*synth, left.data(), right.data(), 10);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(left[i], c.left) << i;
      EXPECT_EQ(right[i], 0.0f) << i;
    }
  }
}

TEST(SynthMix, InactiveChannelIsNotRendered) {
  HeapSynth synth;
  Channel& ch = synth->channels[2];
  HardLeftUnity(ch);
  HoldBlockValue(ch, 0.2f);
  ch.active = 0;
  // On an active channel this flag would make the full chain run. Here it has to stay 1, which
  // shows that the channel's state is not touched at all; its echo tail stays silent too.
  ch.wasActive = 1;
  float left[16], right[16];
  RenderSynth(*synth, left, right, 16);
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_EQ(ch.echoDelay.writeIndex, 0);
  EXPECT_EQ(ch.wasActive, 1);
}

TEST(SynthMix, VoiceWithBothLayersDisabledStopsAfterItsFirstBlock) {
  HeapSynth synth;
  Channel& ch = synth->channels[0];
  // Leaves voices 0 and 1 in play, so voices[2] is the first one past the polyphony.
  ch.polyphony = 2;
  LinkVoices(ch);
  NoteOn(ch, 60, 0.5f);
  Voice& voice = *ch.noteVoice[60];
  // Switched off in the voice's own patch after the note has started, so the voice is active and
  // triggered but finds no layer to render.
  voice.patch.layers[0].enabled = 0;
  // Voices past the polyphony are never rendered, even if flagged.
  ch.voices[2].active = 1;
  ch.voices[2].trigger = 1;

  std::vector<float> left(100), right(100);
  RenderSynth(*synth, left.data(), right.data(), 100);
  EXPECT_EQ(voice.active, 0);
  EXPECT_EQ(voice.trigger, 0);
  EXPECT_EQ(ch.wasActive, 0);
  EXPECT_EQ(ch.voices[2].active, 1);
  EXPECT_EQ(ch.voices[2].trigger, 1);
}

// The trigger lasts for one rendered block only, while the voice itself stays active as long as it
// sounds. wasActive is set even though no effect is switched on here.
TEST(SynthMix, SoundingVoiceLosesItsTriggerAndMarksTheChannel) {
  HeapSynth synth;
  Channel& ch = synth->channels[7];
  NoteOn(ch, 60, 0.5f);
  Voice& voice = ch.voices[0];
  std::vector<float> left(100), right(100);
  RenderSynth(*synth, left.data(), right.data(), 100);
  EXPECT_EQ(voice.active, 1);
  EXPECT_EQ(voice.trigger, 0);
  EXPECT_EQ(ch.wasActive, 1);
}

// A released voice whose release ends inside the second block: the chain
// runs through that whole block and stops after it, so the chorus has seen
// exactly 512 frames if the 600 frames went as 256, 256 and 88.
class ReleasingVoice {
 public:
  // Has to make the release end on a step from 257 to 512. The test asserts that range first, so a
  // change in the envelope's timing fails there and not in the less obvious index checks.
  static constexpr float kReleaseRate = 4.4f;

  ReleasingVoice() {
    Channel& ch = synth_->channels[0];
    ch.chorus.enabled = 1;
    ch.chorus.delayLow = 0.0f;
    ch.chorus.delayHigh = 0.0f;
    ch.echoDelay.enabled = 1;
    ch.echoDelay.echoTime = 0.002f;
    NoteOn(ch, 60, 0.5f);
    NoteOff(ch, 60);
    Voice& voice = ch.voices[0];
    // Cleared by hand, as a first rendered block would have done, so that the voice enters the
    // render already releasing.
    voice.trigger = 0;
    Layer& layer = voice.patch.layers[0];
    layer.release = kReleaseRate;
    // The note is released before a single frame is rendered, so the envelope has had no attack;
    // the level is set by hand to give the release something to fall from.
    layer.envelope.level = 1.0f;
  }

  Synth& operator*() { return *synth_; }
  Channel& Ch() { return synth_->channels[0]; }

  // 1-based step on which the release of the voice's envelope ends.
  int StopStep() {
    // Works on a copy, so that counting the steps does not advance the envelope that the render
    // will use.
    Envelope env = Ch().voices[0].patch.layers[0].envelope;
    const Layer& layer = Ch().voices[0].patch.layers[0];
    SetupEnvelope(env, layer.attack, layer.decay, layer.sustain, layer.release);
    // Set after the setup, so the count starts in the release whatever stage the voice is in.
    env.stage = kRelease;
    for (int step = 1; step < 100000; ++step) {
      if (!StepEnvelope(env)) return step;
    }
    // The release did not end within the limit; the caller's check that the step is above 256 then
    // fails.
    return -1;
  }

 private:
  HeapSynth synth_;
};

TEST(SynthMix, SixHundredFramesGoAsBlocksOf256_256_88) {
  ReleasingVoice whole;
  const int stop = whole.StopStep();
  ASSERT_GT(stop, 256);
  ASSERT_LE(stop, 512);

  std::vector<float> left(600), right(600);
  RenderSynth(*whole, left.data(), right.data(), 600);
  EXPECT_EQ(whole.Ch().voices[0].active, 0);
  EXPECT_EQ(whole.Ch().wasActive, 0);
  // Block 1 sounds and sets wasActive. In block 2 the voice ends, so no voice is left, but
  // wasActive still lets the chain run and is then cleared. Block 3 skips the chain, which leaves
  // 256 + 256 = 512. Had the 600 frames gone as one block, the chorus would have seen all of them
  // or none.
  EXPECT_EQ(whole.Ch().chorus.writeIndex, 512);
  // The echo also runs in the third block, without the chain, so it counts all 600 frames.
  EXPECT_EQ(whole.Ch().echoDelay.writeIndex, 600);

  ReleasingVoice split;
  std::vector<float> splitLeft(600), splitRight(600);
  // The same cuts made by the caller: none of these calls is longer than a block, so each renders
  // as exactly one. Equal output then shows that a long call carries its state across blocks just
  // as separate calls do.
  const std::uint32_t blocks[] = {256, 256, 88};
  std::uint32_t at = 0;
  for (std::uint32_t n : blocks) {
    RenderSynth(*split, splitLeft.data() + at, splitRight.data() + at, n);
    at += n;
  }
  EXPECT_EQ(left, splitLeft);
  EXPECT_EQ(right, splitRight);
  // The voice was audible, so the comparison above compares something.
  EXPECT_NE(left[10], 0.0f);
}

}  // namespace
}  // namespace ks
