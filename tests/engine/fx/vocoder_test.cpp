/*
 * Runs carrier and modulator buffers through ProcessVocoder and checks both the samples that come
 * out and the filter and follower state left behind. The fixture supplies a freshly reset, enabled
 * vocoder. That state carries over from call to call, so a test comparing several runs calls SetUp
 * again before each new one. Results for different block sizes and lane widths are compared
 * exactly, so a change that merely reorders the arithmetic can fail here.
 */
#include "engine/fx/vocoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dsp/lane_width.h"
#include "support/signal.h"

namespace ks {
namespace {

class VocoderTest : public ::testing::Test {
 protected:
  // The reset leaves enabled at 0, so the switch has to be set after it. Tests also call this in
  // mid-body to swap in a vocoder with no history.
  void SetUp() override {
    vocoder = std::make_unique<Vocoder>();
    ResetVocoder(*vocoder);
    vocoder->enabled = 1;
  }

  // Feeds both inputs in blocks of at most `block` frames, the last one shorter: 3000 frames by
  // 256 make eleven full blocks and one of 184. The carrier's length bounds the loop, so the
  // modulator must be at least as long.
  std::vector<float> Run(const std::vector<float>& carrier, const std::vector<float>& modulator,
                         std::size_t block = 256) {
    // Filled with 5 so that a frame left unwritten stands out instead of passing for silence.
    std::vector<float> out(carrier.size(), 5.0f);
    for (std::size_t start = 0; start < carrier.size(); start += block) {
      const auto n = static_cast<std::uint32_t>(std::min(block, carrier.size() - start));
      ProcessVocoder(*vocoder, carrier.data() + start, modulator.data() + start, out.data() + start, n);
    }
    return out;
  }

  static std::vector<float> Sine(std::size_t n, double hz, double amplitude) {
    std::vector<float> v(n);
    // The phase comes from the frame index in double, so no rounding error builds up over a long
    // tone.
    for (std::size_t i = 0; i < n; ++i) v[i] = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / 44100.0));
    return v;
  }

  static std::vector<float> Noise(std::size_t n, float amplitude) { return test::Noise(n, amplitude, 7); }

  std::unique_ptr<Vocoder> vocoder;
};

TEST_F(VocoderTest, ResetBuildsTheBandTable) {
  struct Band {
    double frequency;
    double w;
    double gain;
    float weight;
  };
  // Column w is 2 pi f / 44100: 150 Hz gives 942.478 / 44100 = 0.021371. The first four bands step
  // by 1680 Hz; from 600 Hz on, each is 1.23 times the one before, as in 600, 738, 907.74.
  const Band bands[kVocoderBands] = {
      {150, 0.021371, 0.039837, 0.01f},          {1830, 0.260731, 0.038065, 0.01f},
      {3510, 0.500090, 0.036383, 0.01f},         {5190, 0.739450, 0.034787, 0.01f},
      {600, 0.085486, 0.039353, 0.008f},         {738, 0.105147, 0.039206, 0.008f},
      {907.74, 0.129331, 0.039026, 0.008f},      {1116.52, 0.159077, 0.038806, 0.0060240962f},
      {1373.32, 0.195665, 0.038537, 0.0060240962f}, {1689.18, 0.240668, 0.038210, 0.0060240962f},
      {2077.70, 0.296021, 0.037811, 0.005f},     {2555.57, 0.364106, 0.037328, 0.005f},
  };
  const Vocoder& v = *vocoder;
  EXPECT_EQ(v.bandCount, 12);
  EXPECT_EQ(v.outputGain, 0.4f);
  EXPECT_EQ(v.follow, 0.1f);
  EXPECT_EQ(v.enabled, 1);
  for (int b = 0; b < kVocoderBands; ++b) {
    SCOPED_TRACE(b);
    const VocoderBand& band = v.modulatorBands[b];
    EXPECT_NEAR(band.frequency, bands[b].frequency, 0.01);
    // tune = w^2 and damp = 0.2 / w carry w.
    EXPECT_NEAR(std::sqrt(double(band.tune)), bands[b].w, 1e-6);
    EXPECT_NEAR(double(band.damp) * std::sqrt(double(band.tune)), 0.2, 1e-6);
    EXPECT_NEAR(band.gain, bands[b].gain, 1e-6);
    EXPECT_EQ(v.followers[b].weight, bands[b].weight);
    EXPECT_EQ(v.followers[b].envelope, 0.0f);
    for (float s : {band.low1, band.low2, band.band1, band.band2, band.high1, band.high2, band.output})
      EXPECT_EQ(s, 0.0f);
  }
  // Both filter banks must start byte for byte equal, so checking the modulator's bands above
  // covers the carrier's too.
  EXPECT_EQ(std::memcmp(v.carrierBands, v.modulatorBands, sizeof v.carrierBands), 0);
}

TEST_F(VocoderTest, ResetClearsRunningState) {
  const std::vector<float> loud = Noise(512, 0.8f);
  // Fills the filters and followers first; otherwise the zero checks below would hold even if the
  // reset cleared nothing.
  Run(loud, loud);
  vocoder->outputGain = 2.0f;
  ResetVocoder(*vocoder);
  EXPECT_EQ(vocoder->enabled, 0);
  EXPECT_EQ(vocoder->outputGain, 0.4f);
  EXPECT_EQ(vocoder->followers[4].envelope, 0.0f);
  EXPECT_EQ(vocoder->carrierBands[4].low1, 0.0f);
  EXPECT_EQ(std::memcmp(vocoder->carrierBands, vocoder->modulatorBands, sizeof vocoder->carrierBands), 0);
}

TEST_F(VocoderTest, DisabledPassesTheSumOfItsInputs) {
  vocoder->enabled = 0;
  // Whole registers at every lane width, then a tail.
  constexpr int kFrames = 67;
  const std::vector<float> carrier = Noise(kFrames, 0.8f);
  const std::vector<float> modulator(kFrames, 0.125f);
  const std::vector<float> out = Run(carrier, modulator);
  ASSERT_EQ(out.size(), std::size_t{kFrames});
  // The expected sum is formed in double and rounded once to float, and the match must be exact.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(out[i], float(0.125 + double(carrier[i]))) << i;
  // A follower still at zero shows that the disabled path leaves the bands alone.
  EXPECT_EQ(vocoder->followers[0].envelope, 0.0f);
}

// A modulator 600 Hz sine drives band 4 (600 Hz) hardest.
TEST_F(VocoderTest, ModulatorToneOpensItsOwnBand) {
  const std::vector<float> modulator = Sine(44100, 600.0, 0.5);
  const std::vector<float> carrier = Noise(44100, 0.5f);
  // The output is dropped here: the test reads the envelopes left after one second of the tone.
  Run(carrier, modulator);
  EXPECT_NEAR(vocoder->followers[4].envelope, 0.62, 0.01);
  for (int b = 0; b < kVocoderBands; ++b) {
    if (b == 4) continue;
    SCOPED_TRACE(b);
    EXPECT_LT(vocoder->followers[b].envelope, 0.12f);
  }
}

// Inputs strictly within +-0.0001 count as exact silence, so they give the
// same output as zeros.
TEST_F(VocoderTest, SilentInputsSilenceTheOutput) {
  const std::size_t n = 4096;
  const std::vector<float> loud = Noise(n, 0.8f);
  const std::vector<float> zeros(n, 0.0f);
  // The amplitude sits just under the 0.0001 threshold, so these samples are non-zero yet must
  // count as silence.
  const std::vector<float> whisper = Noise(n, 0.0000999f);
  struct Case {
    const char* name;
    const std::vector<float>* carrier;
    const std::vector<float>* modulator;
  };
  const Case cases[] = {
      {"silent modulator", &loud, &zeros},
      {"whispering modulator", &loud, &whisper},
      {"silent carrier", &zeros, &loud},
      {"whispering carrier", &whisper, &loud},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh vocoder, filters still ringing from the previous case's loud input would
    // leak into this one.
    SetUp();
    const std::vector<float> out = Run(*c.carrier, *c.modulator);
    for (float v : out) ASSERT_LT(std::fabs(v), 1e-12f);
    if (c.carrier == &whisper || c.modulator == &whisper) {
      SetUp();
      // Repeats the run with the whisper swapped for true zeros and the loud input unchanged. The
      // outputs must be equal, which is stricter than the 1e-12 bound above.
      const std::vector<float>& carrier = c.carrier == &whisper ? zeros : *c.carrier;
      const std::vector<float>& modulator = c.modulator == &whisper ? zeros : *c.modulator;
      EXPECT_EQ(Run(carrier, modulator), out);
    }
  }
}

TEST_F(VocoderTest, ZeroOutputGainGivesExactZeros) {
  vocoder->outputGain = 0.0f;
  const std::vector<float> loud = Noise(1000, 0.9f);
  const std::vector<float> out = Run(loud, Sine(1000, 600.0, 0.5));
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // A zero gain mutes the output, but the modulator is still followed.
  EXPECT_GT(vocoder->followers[4].envelope, 0.0f);
}

TEST_F(VocoderTest, OutputDoesNotDependOnBlockSize) {
  const std::vector<float> carrier = Noise(3000, 0.7f);
  const std::vector<float> modulator = Sine(3000, 1000.0, 0.6);
  const std::vector<float> whole = Run(carrier, modulator, carrier.size());
  // Guards against a hollow pass: outputs that were silent throughout would also be equal.
  bool audible = false;
  for (float v : whole) audible = audible || std::fabs(v) > 1e-3f;
  EXPECT_TRUE(audible);
  // Covers single-frame blocks, a size that divides 3000 evenly, and one that leaves a short last
  // block.
  for (std::size_t block : {1u, 100u, 256u}) {
    SCOPED_TRACE(block);
    SetUp();
    ASSERT_EQ(Run(carrier, modulator, block), whole);
  }
}

// The bands run two to a register where the processor has AVX2 and four
// where it has AVX-512: the same output and the same state, to the bit, as
// one band to a register, for the full band count and odd ones that leave
// lanes spare.
TEST_F(VocoderTest, EveryLaneWidthGivesTheSameBitsAndState) {
  // Lifts any limit so that LaneWidth reports what the processor can do. At 2 there is no wider
  // run to compare with the narrow one.
  LimitLaneWidth(0);
  if (LaneWidth() == 2) GTEST_SKIP() << "the processor runs only the narrowest lanes";
  const std::vector<float> carrier = Noise(2000, 0.7f);
  const std::vector<float> modulator = Sine(2000, 1000.0, 0.6);
  for (int width : {4, 8}) {
    for (int bands : {kVocoderBands, 7, 5}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " bands " << bands);
      Vocoder states[2];
      std::vector<float> outs[2];
      for (int w = 0; w < 2; ++w) {
        // Pass 0 is the reference at the narrowest width, pass 1 the width under test.
        LimitLaneWidth(w == 0 ? 2 : width);
        SetUp();
        // Must follow SetUp, because the reset puts the band count back to 12.
        vocoder->bandCount = bands;
        outs[w] = Run(carrier, modulator, 300);
        states[w] = *vocoder;
      }
      // Lifted before the assertions: a failing ASSERT returns from the test at once and would
      // leave the limit in force for later tests.
      LimitLaneWidth(0);
      ASSERT_EQ(outs[0].size(), outs[1].size());
      for (std::size_t i = 0; i < outs[0].size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(outs[0][i]), std::bit_cast<std::uint32_t>(outs[1][i])) << "frame " << i;
      }
      // Compares the whole struct as bytes, so even a 0 against a -0 in a filter's memory counts
      // as a difference.
      EXPECT_EQ(std::memcmp(&states[0], &states[1], sizeof(Vocoder)), 0);
      EXPECT_NE(outs[0][1500], 0.0f);
    }
  }
}

}  // namespace
}  // namespace ks
