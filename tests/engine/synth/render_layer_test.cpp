/*
 * Checks rendered frames against expected values worked out from the same building blocks:
 * oscillators, envelope and filter stepped by hand, or a second copy of the same voices rendered
 * another way. Most comparisons are exact to the bit, so the expected side has to repeat the order
 * of operations and the float roundings, not just the formula. RenderLayerTest covers one voice
 * and its two layers, from parameter set-up through pitch, vibrato, filter, tremolo and release.
 * PendingLayersTest runs seven voices through two paths block by block and compares buses, states
 * and draws. The random source and the lane width limit are shared by the tests, so a comparison
 * of draws seeds the source first, and a test that limits the width sets the limit back to 0 at
 * its end.
 */
#include "engine/synth/render_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/dsp/lane_width.h"
#include "engine/dsp/random.h"
#include "engine/dsp/tables.h"
#include "engine/synth/voice_lanes.h"

namespace ks {
namespace {

// The random source these tests step and draw from.
RandomSource random{0};

// Rounded to float before widening, because 1e-20f and the double 1e-20 are different numbers and
// the exact comparisons would see the difference.
constexpr double kGuard = double(1e-20f);
constexpr double kInvSampleRate = double(2.2675737e-05f);

// What one frame adds to an output value.
float Mixed(float out, double y, float gain, double a) {
  // The arithmetic stays in double and is rounded to float once, at the end; rounding a partial
  // product would change the last bit. The guard here is the one on the source value. Callers add
  // the second guard to the amplitude a themselves.
  return float(double(out) + ((y + kGuard) * double(gain)) * a);
}

// One voice with two layers, and a bus with room for both layers' blocks.
class RenderLayerTest : public ::testing::Test {
 protected:
  // Run by the framework before each test, and called again inside loops that need a fresh start
  // for each case. It replaces the voice, so a Layer reference taken before such a call no longer
  // points to a live layer.
  void SetUp() override {
    voice = std::make_unique<Voice>();
    ResetLayer(Layer0());
    ResetLayer(Layer1());
    Layer0().enabled = 1;
    voice->note = 60;
    voice->velocity = 1.0f;
    voice->trigger = 1;
    std::fill(std::begin(bus), std::end(bus), 0.0f);
  }
  Layer& Layer0() { return voice->patch.layers[0]; }
  Layer& Layer1() { return voice->patch.layers[1]; }

  // A layer that passes its source straight through: full level from the
  // first frame, unit gain, no filter.
  static void Plain(Layer& layer, int type) {
    layer.type = type;
    layer.attack = 0.95f;
    layer.decay = 0.0f;
    layer.sustain = 1.0f;
    layer.layerGain = 1.0f;
    layer.filterMode = 0;
  }
  // Renders frames in blocks of at most 256, as the mixer does.
  bool Render(Layer& layer, float* out, std::uint32_t frames) {
    // With zero frames the loop never runs and the answer stays true. Otherwise the result is that
    // of the last block, so a layer that dies in an earlier block is reported by whatever the
    // final call returns.
    bool sounding = true;
    for (std::uint32_t done = 0; done < frames;) {
      // 1200 frames, for example, go out as four blocks of 256 and one of 176.
      const std::uint32_t n = std::min(frames - done, kMaxBlock);
      sounding = RenderLayer(layer, *voice, random, n, out + done);
      done += n;
    }
    return sounding;
  }
  // The phase step of a note without transposition or fine tuning. The product is formed in double
  // and rounded to float last, since tests compare it exactly with the layer's target.
  static float F1(int note) { return float(NotePitch(note, 0, 0, 0, 0.0f) * kInvSampleRate); }

  std::unique_ptr<Voice> voice;
  // Two halves of 256 values: layer 0 starts at 0 and layer 1 at 256. Tests that render a single
  // layer may use the whole array as one run of frames.
  float bus[512];
};

// The buffer starts at 0.25 rather than zero, so that clearing it would fail the test just as
// adding to it would.
TEST_F(RenderLayerTest, DisabledLayerAddsNothingAndIsSilent) {
  Layer0().enabled = 0;
  std::fill(std::begin(bus), std::end(bus), 0.25f);
  EXPECT_FALSE(RenderLayer(Layer0(), *voice, random, 256, bus));
  for (float v : bus) ASSERT_EQ(v, 0.25f);
  EXPECT_EQ(Layer0().oscillators[0].targetFreq, 0.0f);  // not even set up
}

// A call with zero frames is how many tests here get computed coefficients without moving phases
// or levels, so this one pins down exactly what such a call may change.
TEST_F(RenderLayerTest, ZeroFramesOnlySetsUpTheBlock) {
  struct Case {
    std::uint8_t trigger, released;
    int stageBefore, stageAfter;
  };
  // A trigger alone takes stage 2 back to 0. A trigger with a release goes straight to 3, a
  // release alone moves stage 1 to 3, and with neither flag stage 2 stays as it is.
  const Case cases[] = {{1, 0, 2, 0}, {1, 1, 2, 3}, {0, 1, 1, 3}, {0, 0, 2, 2}};
  for (const Case& c : cases) {
    voice->trigger = c.trigger;
    voice->released = c.released;
    Layer0().envelope.stage = c.stageBefore;
    Layer0().envelope.level = 0.5f;
    EXPECT_TRUE(RenderLayer(Layer0(), *voice, random, 0, bus));
    EXPECT_EQ(Layer0().envelope.stage, c.stageAfter);
    EXPECT_EQ(Layer0().envelope.level, 0.5f);  // a late note releases from where it was
  }
  // The phase is still zero while the target frequency, attack factor and damping are not: the
  // set-up ran and no frame did.
  EXPECT_EQ(Layer0().oscillators[0].phase, 0.0f);
  EXPECT_NE(Layer0().oscillators[0].targetFreq, 0.0f);
  EXPECT_NE(Layer0().envelope.attackMul, 0.0f);
  EXPECT_NE(Layer0().filter.dampCoef, 0.0f);
  for (float v : bus) ASSERT_EQ(v, 0.0f);
}

// The set-up remembers its pitches and curves from block to block; whatever
// the note and the parameters do between blocks, its coefficients are those
// a layer set up for the first time computes.
TEST_F(RenderLayerTest, SetUpFollowsEveryParameterChangeBetweenBlocks) {
  struct Params {
    float glide, attack, decay, release, resonance, cutoff;
    int note, transpose, rootOffset, type;
    float fineTune;
  };
  // NaN compares unequal even to itself, so it tries out how the remembered inputs are compared.
  // It also comes both in several parameters at once and mixed with ordinary values.
  const float nan = std::nanf("");
  // Each pitch input moves on its own (the root offset counts in bank
  // sample layers only), from all zero, which a memo that knows nothing
  // holds as well.
  const Params steps[] = {
      {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0.0f},
      {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 60, 0, 0, 4, 0.0f},
      {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 60, 0, 0, 4, 0.0f},
      {0.25f, 0.75f, 0.1f, 0.9f, 0.2f, 0.8f, 61, 0, 0, 4, 0.0f},
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 61, 12, 0, 4, 0.0f},
      {-0.0f, -0.0f, -0.0f, -0.0f, -5.0f, 2.0f, 61, 12, 5, 4, 0.25f},
      {nan, nan, nan, nan, nan, nan, 61, 12, 5, kLayerBankSample, 0.25f},
      {nan, 0.3f, nan, 0.3f, nan, 0.3f, 61, 12, 7, kLayerBankSample, 0.25f},
      {1.0f, 1.0f, 1.0f, 1.0f, 0.97f, 0.03f, 61, 12, 7, kLayerBankSample, nan},
  };
  // A second voice whose first layer is overwritten in each step. It lives outside the loop only
  // to avoid allocating it again.
  const auto fresh = std::make_unique<Voice>();
  Layer& layer = Layer0();
  for (const Params& p : steps) {
    layer.glide = p.glide;
    layer.attack = p.attack;
    layer.decay = p.decay;
    layer.release = p.release;
    layer.filterResonance = p.resonance;
    layer.filterCutoff = p.cutoff;
    layer.transpose = p.transpose;
    layer.rootOffset = p.rootOffset;
    layer.type = p.type;
    layer.fineTune = p.fineTune;
    voice->note = p.note;
    // The same layer, but set up for the first time.
    Layer& first = fresh->patch.layers[0];
    // Copied before the layer under test is prepared, so both set-ups start from the same state.
    // The copy brings the remembered values along, which is why the four memo fields are cleared
    // before its own set-up.
    first = layer;
    PrepareLayer(layer, *voice);
    first.pitch = {};
    first.glideCurve = {};
    first.envelopeCurves = {};
    first.filterCurves = {};
    PrepareLayer(first, *voice);
    const float got[] = {layer.oscillators[0].glideCoef,  layer.envelope.attackMul,        layer.envelope.attackAdd,
                         layer.envelope.decayMul,         layer.envelope.releaseMul,       layer.filter.dampCoef,
                         layer.filter.cutoffBase,         layer.filter.cutoffFollow,       layer.oscillators[0].targetFreq,
                         layer.oscillators[1].targetFreq, layer.players[1].targetStep};
    const float want[] = {first.oscillators[0].glideCoef,  first.envelope.attackMul,        first.envelope.attackAdd,
                          first.envelope.decayMul,         first.envelope.releaseMul,       first.filter.dampCoef,
                          first.filter.cutoffBase,         first.filter.cutoffFollow,       first.oscillators[0].targetFreq,
                          first.oscillators[1].targetFreq, first.players[1].targetStep};
    // Compared as bytes because a float comparison would fail on two equal NaNs and would let 0.0
    // pass for -0.0.
    EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << "glide " << p.glide << ", note " << p.note;
    // Guards against both sides agreeing on a useless value. A comparison with NaN is false, so
    // this also demands a real pitch for oscillator 0 in the rows with NaN parameters.
    EXPECT_GT(layer.oscillators[0].targetFreq, 0.0f) << "note " << p.note;
  }
}

// Oscillators 1 to 4 run at the note, the finely tuned note, twice the note and four times the
// note. The test sets neither fine tune nor glide, so the 0.15 and 0.2 in the expected values have
// to be what a reset layer holds.
TEST_F(RenderLayerTest, OscillatorTargetsAndSettings) {
  const float f1 = F1(60);
  EXPECT_EQ(f1, float(261.6263427734375 * kInvSampleRate));
  EXPECT_NEAR(f1, 0.0059326f, 1e-7f);
  const float f2 = float(NotePitch(60, 0, 0, 0, 0.15f) * kInvSampleRate);
  // Two to the power of the glide, minus one, scaled by 0.001: for 0.2 that is (1.1487 - 1) *
  // 0.001, about 0.000149.
  const float g = float((std::pow(2.0, double(0.2f)) - 1.0) * double(0.001f));

  struct Case {
    int type;
    double speedup;
  };
  // Type 3 runs its oscillators ten times faster. For note 60 the first target is then 0.059326
  // instead of 0.0059326.
  for (const Case& c : {Case{0, 1.0}, Case{3, 10.0}, Case{4, 1.0}}) {
    SetUp();
    Layer0().type = c.type;
    Layer0().shape = 0.375f;
    // Legato is what switches gliding on, and it has to reach the oscillators, the plucked string
    // and the sample players alike.
    voice->legato = 1;
    RenderLayer(Layer0(), *voice, random, 0, bus);
    // Kept in double so that the octave factor and the speed-up are applied before the single
    // rounding to float.
    const double targets[4] = {f1, f2, 2.0 * f1, 4.0 * f1};
    for (int k = 0; k < 4; ++k) {
      const Oscillator& osc = Layer0().oscillators[k];
      EXPECT_EQ(osc.targetFreq, float(targets[k] * c.speedup)) << c.type << " osc " << k;
      EXPECT_EQ(osc.waveform, c.type);
      EXPECT_EQ(osc.pulseWidth, 0.375f);
      EXPECT_EQ(osc.glideCoef, g);
      EXPECT_EQ(osc.glideOn, 1);
    }
    EXPECT_EQ(Layer0().pluck.blend, 0.375f);
    EXPECT_EQ(Layer0().pluck.glideOn, 1);
    EXPECT_EQ(Layer0().pluck.glideCoef, g);
    for (const SamplePlayer& p : Layer0().players) {
      EXPECT_EQ(p.glideOn, 1);
      EXPECT_EQ(p.glideCoef, g);
    }
  }
}

// The factor 3.7792896e-07 is 1 / (60 * 44100), from cycles per minute to phase per frame. A rate
// of 480 is 8 cycles per second, or about 0.000181 per frame. The vibrato waveform 7 is not set
// here, so it comes from the reset layer.
TEST_F(RenderLayerTest, LfoRatesCountCyclesPerMinute) {
  Layer0().tremoloRate = 480;
  Layer0().tremoloWave = 4;
  Layer0().vibratoRate = 60;
  RenderLayer(Layer0(), *voice, random, 0, bus);
  EXPECT_EQ(Layer0().tremolo.targetFreq, float(480.0 * double(3.7792896e-07f)));
  EXPECT_EQ(Layer0().tremolo.waveform, 4);
  EXPECT_EQ(Layer0().vibrato.targetFreq, float(60.0 * double(3.7792896e-07f)));
  EXPECT_EQ(Layer0().vibrato.waveform, 7);
  EXPECT_EQ(Layer0().tremolo.glideOn, 0);
}

// The phase moves by 0.0059326 per frame, but a full triangle takes two units of phase: 2 /
// 0.0059326 is 337.1 frames, half the pitch that the target frequency suggests.
TEST_F(RenderLayerTest, TriangleLayerSoundsAnOctaveBelowTheNote) {
  Plain(Layer0(), 0);
  Oscillator reference;
  ResetOscillator(reference);
  reference.targetFreq = F1(60);

  // 1200 frames hold about three and a half cycles, enough for the three falling zero crossings
  // asked for below.
  std::vector<float> out(1200, 0.0f);
  EXPECT_TRUE(Render(Layer0(), out.data(), 1200));
  std::vector<int> crossings;
  for (int i = 0; i < 1200; ++i) {
    StepOscillator(reference, random);
    // In double, 1.0 plus the guard is exactly 1.0. It is written out to keep the same form as the
    // layer's own calculation.
    ASSERT_EQ(out[i], Mixed(0.0f, reference.output, 1.0f, 1.0 + kGuard)) << i;
    if (i > 0 && out[i - 1] > 0.0f && out[i] <= 0.0f) crossings.push_back(i);
  }
  ASSERT_GE(crossings.size(), 3u);
  // Counting falling crossings only makes each distance a whole cycle. Crossings are found to the
  // nearest frame, hence the tolerance of one.
  for (size_t k = 1; k < crossings.size(); ++k) {
    EXPECT_NEAR(crossings[k] - crossings[k - 1], 337.1, 1.0);  // 130.8 Hz
  }
}

// Oscillators 0 and 2 are on, the first by default. The other two must neither advance nor receive
// the vibrato, so they would start from phase zero if switched on later.
TEST_F(RenderLayerTest, SwitchedOffOscillatorsStandStill) {
  Plain(Layer0(), 0);
  Layer0().oscOn[2] = 1;
  Layer0().vibratoOn = 1;
  RenderLayer(Layer0(), *voice, random, 100, bus);
  EXPECT_NE(Layer0().oscillators[0].phase, 0.0f);
  EXPECT_EQ(Layer0().oscillators[1].phase, 0.0f);
  EXPECT_NE(Layer0().oscillators[2].phase, 0.0f);
  EXPECT_EQ(Layer0().oscillators[3].phase, 0.0f);
  // The vibrato reaches the stepped oscillators through their phase offset.
  const double v = double(float(double(0.01f) * double(0.005f))) * double(Layer0().vibrato.output);
  // A vibrato value of zero would look the same as a phase offset that was never written, so the
  // checks below need it to be nonzero.
  EXPECT_LT(v, 0.0);
  EXPECT_EQ(Layer0().oscillators[0].phaseMod, float(v));
  EXPECT_EQ(Layer0().oscillators[2].phaseMod, float(v));
  EXPECT_EQ(Layer0().oscillators[1].phaseMod, 0.0f);
}

// The string is tuned by a period in frames, the inverse of the phase step: 1 / 0.0059326 is about
// 168.56.
TEST_F(RenderLayerTest, PluckedStringIsTunedToTheNotePeriod) {
  Plain(Layer0(), 6);
  FillPluckString(Layer0().pluck);
  RenderLayer(Layer0(), *voice, random, 0, bus);
  const float f1 = F1(60);
  EXPECT_EQ(Layer0().pluck.targetPeriod, float(44100.0 / (double(f1) * 44100.0)));
  EXPECT_NEAR(Layer0().pluck.targetPeriod, 168.56f, 0.01f);

  RenderLayer(Layer0(), *voice, random, 256, bus);
  // Without vibrato or glide the period in use has arrived exactly at its target by the end of the
  // block.
  EXPECT_EQ(Layer0().pluck.period, Layer0().pluck.targetPeriod);
  EXPECT_EQ(bus[255], Mixed(0.0f, Layer0().pluck.output, 1.0f, 1.0 + kGuard));
}

// The vibrato is subtracted from the string's frequency until a lower limit of 0.0001 takes hold.
TEST_F(RenderLayerTest, VibratoCanPushTheStringBelowItsLowestFrequency) {
  Plain(Layer0(), 6);
  FillPluckString(Layer0().pluck);
  Layer0().vibratoOn = 1;
  Layer0().vibratoDepth = 100.0f;  // a steep fall: below 0.0001 after ~65 frames
  Render(Layer0(), bus, 256);
  // At the limit the period is 1 / 0.0001, about 10000 frames.
  EXPECT_EQ(Layer0().pluck.targetPeriod, float(44100.0 / (double(0.0001f) * 44100.0)));
  EXPECT_GT(Layer0().pluck.period, 2048.0f);
  std::vector<float> out(44100, 0.0f);
  Render(Layer0(), out.data(), 44100);
  // The wanted period is now far above 2048, while the position in the string must stay below
  // 2048. A further second of sound, 44100 frames, gives a stray index time to show up, and the
  // loop after this checks that the output stays finite.
  EXPECT_LT(Layer0().pluck.index, 2048u);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

// A player's step is the note's phase step times the player's own scale, which comes out at 1 for
// note 60. With the root offset in use, 12 semitones up means note 72 and a step of 2. For the
// reset layer's type the offset of 12 must have no effect.
TEST_F(RenderLayerTest, SamplePlayersTakeTheirStepFromTheNote) {
  Layer0().rootOffset = 12;
  RenderLayer(Layer0(), *voice, random, 0, bus);
  const SamplePlayer* p = Layer0().players;
  EXPECT_EQ(p[0].targetStep, float(double(F1(60)) * double(p[0].rateScale)));
  EXPECT_EQ(p[1].targetStep, float(double(F1(60)) * double(p[1].rateScale)));
  EXPECT_NEAR(p[0].targetStep, 1.0f, 1e-6f);

  Layer0().type = 8;  // rootOffset now shifts the bank sample
  RenderLayer(Layer0(), *voice, random, 0, bus);
  EXPECT_EQ(p[1].targetStep, float(double(F1(72)) * double(p[1].rateScale)));
  EXPECT_NEAR(p[1].targetStep, 2.0f, 2e-6f);
}

// Notes 20, 60 and 100 must give identical output, because speech takes a fixed step rather than
// one derived from the note.
TEST_F(RenderLayerTest, SpeechPlaysAtTheSameSpeedOnEveryNote) {
  std::vector<float> speech(300);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = float(std::sin(double(i) * 0.1 + 0.5));
  std::vector<float> first;
  for (int note : {20, 60, 100}) {
    SetUp();
    Plain(Layer0(), 9);
    Layer0().players[2].samples = speech.data();
    Layer0().players[2].sampleCount = 300;
    voice->note = note;
    Render(Layer0(), bus, 200);
    // The largest float below 1. After one frame the position is 0.99999994, which still lies
    // within the first sample, so the first sample is heard twice, as the last two checks expect.
    EXPECT_EQ(Layer0().players[2].targetStep, 0.99999994f) << note;
    std::vector<float> out(bus, bus + 200);
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << note;
  }
  EXPECT_EQ(first[0], speech[0]);
  EXPECT_EQ(first[1], speech[0]);
}

// The vibrato is strong enough, at depth 50, that a pitch change would show in the output. Its
// oscillator must advance all the same, since its phase is part of the state the layer carries on.
TEST_F(RenderLayerTest, SamplePlayersIgnoreTheVibratoButItStillRuns) {
  std::vector<float> samples(600);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 50) / 50.0f;
  std::vector<float> outputs[2];
  for (int vibrato : {0, 1}) {
    SetUp();
    Plain(Layer0(), 5);
    Layer0().players[0].samples = samples.data();
    Layer0().players[0].sampleCount = 600;
    Layer0().vibratoOn = vibrato;
    Layer0().vibratoDepth = 50.0f;
    Render(Layer0(), bus, 256);
    outputs[vibrato].assign(bus, bus + 256);
    // The phase moves when the vibrato is on and stays at zero when it is off.
    EXPECT_EQ(Layer0().vibrato.phase != 0.0f, vibrato == 1);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Mode 0 bypasses the filter, mode 1 takes its first low-pass output, and other values, tried with
// 2 and 7, take the second.
TEST_F(RenderLayerTest, FilterModesPickTheirOutput) {
  struct Case {
    int mode;
    int follow;
  };
  // The last case repeats mode 2 without following, so that the effect of following the amplitude
  // can be told apart from that of the mode.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 1}, {2, 0}};
  std::vector<float> results[5];
  for (int c = 0; c < 5; ++c) {
    SetUp();
    Plain(Layer0(), 2);
    Layer0().filterMode = cases[c].mode;
    Layer0().filterFollow = cases[c].follow;
    Layer0().filterCutoff = 0.3f;
    Layer0().filterResonance = 0.8f;
    Layer0().layerGain = 0.5f;
    voice->velocity = 0.5f;

    Oscillator source;
    ResetOscillator(source);
    source.waveform = 2;
    source.targetFreq = F1(60);
    LayerFilter filter{};
    // Resonance comes before cutoff. Both are floats, so swapping them would compile without
    // complaint.
    SetupLayerFilter(filter, 0.8f, 0.3f);
    const double a = 0.5 * 1.0 + kGuard;  // velocity times a full level
    // A following filter gets the frame's amplitude, here 0.5, and a fixed one gets 1. The value
    // is narrowed to float as the layer does it.
    const float follow = cases[c].follow ? float(a) : 1.0f;

    RenderLayer(Layer0(), *voice, random, 256, bus);
    for (int i = 0; i < 256; ++i) {
      StepOscillator(source, random);
      // The filter is stepped in mode 0 too. That does no harm, as its output is simply not
      // picked.
      StepLayerFilter(filter, source.output, follow);
      const double y = cases[c].mode == 0 ? double(source.output)
                       : cases[c].mode == 1 ? double(filter.low1)
                                            : double(filter.low2);
      ASSERT_EQ(bus[i], Mixed(0.0f, y, 0.5f, a)) << "mode " << cases[c].mode << " frame " << i;
    }
    results[c].assign(bus, bus + 256);
  }
  // Mode 7 behaves as mode 2. The inequalities after this make sure the cases really differ, so
  // that the exact matches above mean something.
  EXPECT_EQ(results[2], results[3]);
  EXPECT_NE(results[0], results[1]);
  EXPECT_NE(results[1], results[2]);
  EXPECT_NE(results[2], results[4]);
}

// The smoothed tremolo moves 0.3 of the remaining distance per frame and is not cleared between
// notes, which avoids a jump in level when the next note starts.
TEST_F(RenderLayerTest, TremoloSmoothingCarriesAcrossNotes) {
  Plain(Layer0(), 0);
  Layer0().tremoloOn = 1;
  RenderLayer(Layer0(), *voice, random, 1, bus);
  // Fresh patch: the first frame gets 0.3 of the tremolo's full value 1.
  EXPECT_EQ(Layer0().tremoloSmooth, 0.3f);
  EXPECT_EQ(bus[0], float(1.0 * (double(0.3f) * 1.0 + kGuard)));

  Render(Layer0(), bus, 100);
  const float carried = Layer0().tremoloSmooth;
  RestartLayer(Layer0());  // the voice keeps its patch for the next note
  EXPECT_EQ(Layer0().tremoloSmooth, carried);
  RenderLayer(Layer0(), *voice, random, 1, bus);
  // The restarted tremolo begins at its full value 1 again, but the smoothing goes on from the
  // carried value: a carried 0.9 would give 0.9 + 0.1 * 0.3 = 0.93, where a cleared one would give
  // 0.3.
  EXPECT_EQ(Layer0().tremoloSmooth,
            float(double(carried) + (1.0 - double(carried)) * double(0.3f)));
}

// An envelope that runs out inside a block makes the call return false, yet the generators go on
// to the block's end with the level held at a tiny value.
TEST_F(RenderLayerTest, ReleaseEndsMidBlockAndTheRestIsStillRendered) {
  Plain(Layer0(), 0);
  Layer0().release = 1.0f;
  Layer0().envelope.level = 0.0002f;
  voice->trigger = 0;
  voice->released = 1;

  Envelope envelope = Layer0().envelope;
  SetupEnvelope(envelope, 0.95f, 0.0f, 1.0f, 1.0f);
  // The stage is set by hand here. In the layer, the voice's released flag does it.
  envelope.stage = kRelease;
  // Ends up as the number, counted from 1, of the first frame whose envelope step reports the end.
  // If the third step returns false, two steps have counted and last is 3.
  std::uint32_t last = 1;
  while (StepEnvelope(envelope)) ++last;
  ASSERT_GT(last, 10u);
  ASSERT_LT(last, 200u);

  // Copied before anything is rendered, because rendering moves the envelope. One frame short of
  // the end the layer must still report that it sounds.
  auto shorter = std::make_unique<Voice>(*voice);
  EXPECT_TRUE(RenderLayer(shorter->patch.layers[0], *voice, random, last - 1, bus));

  // The shorter run added its frames to the same bus, so the bus is cleared before the exact
  // comparison.
  std::fill(std::begin(bus), std::end(bus), 0.0f);
  EXPECT_FALSE(RenderLayer(Layer0(), *voice, random, 256, bus));
  Oscillator reference;
  ResetOscillator(reference);
  reference.targetFreq = F1(60);
  for (std::uint32_t i = 0; i < 256; ++i) {
    StepOscillator(reference, random);
    // Frame i is step i + 1, so the step that reports the end already uses the tiny level.
    if (i + 1 >= last) {
      // The finished envelope's level of 1e-20 plus the guard, about 2e-20 in all.
      const double a = 1.0 * double(1e-20f) + kGuard;
      ASSERT_EQ(bus[i], Mixed(0.0f, reference.output, 1.0f, a)) << i;
    } else {
      // Before the end the level only has to be clearly above the guard; 1e-9 of the source lies
      // far between the two.
      ASSERT_GT(std::fabs(bus[i]), 1e-9f * std::fabs(reference.output)) << i;
    }
  }
  // Equal phases after 256 steps show that the oscillator did not stop with the envelope.
  EXPECT_EQ(Layer0().oscillators[0].phase, reference.phase);
}

// Every generator that draws from the shared random source must draw in the
// order vibrato, oscillators 1 to 4, tremolo, and the whole chain must combine
// as set up. Checked against the units stepped by hand.
// Frames computed unit by unit, in the order the draws take, against the
// layer's frame loops at every width the processor runs: a vibrato that
// wraps every few frames, and slow ones that the wider widths sweep ahead
// for whole blocks (triangle, sawtooth and smooth random) until the phase
// crosses a power of two, or never (smooth square).
TEST_F(RenderLayerTest, FramesCombineTheUnitsInOrder) {
  // A table row chooses the shape, the oscillators by bit, and the two modulators. In 0b0111 the
  // first three oscillators are on, and in 0b0100 only the third.
  struct Case {
    int type;
    int oscillators;  // a bit for each oscillator on
    int vibratoWave;
    int vibratoRate;
    float vibratoPhase;
    int tremoloOn;
    int note;
  };
  // Smooth random, whose every oscillator draws on its wraps, then shapes
  // that run their oscillators in lanes at the wider widths.
  static constexpr Case kCases[] = {
      {3, 0b1111, 0, 100000, 0.0f, 1, 30}, {0, 0b0011, 0, 600, 0.6f, 0, 64}, {2, 0b0001, 2, 1500, 0.3f, 1, 64},
      {1, 0b0111, 3, 600, 0.7f, 0, 64},   {4, 0b0100, 1, 600, 0.6f, 0, 64},
  };
  constexpr int kBlocks = 3;
  // The state before any case has run. Each case starts from it, because rendering changes phases,
  // envelope and filter.
  const Layer fresh = Layer0();
  for (int width : {2, 4, 8}) {
    LimitLaneWidth(width);
    // The limit can only narrow the width. A processor without the wanted width reports another
    // one, and the case is skipped rather than run twice at the same width.
    if (LaneWidth() != width) continue;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", type " << c.type << ", vibrato wave "
                                      << c.vibratoWave);
      Layer& layer = Layer0();
      layer = fresh;
      layer.type = c.type;
      for (int k = 0; k < 4; ++k) layer.oscOn[k] = (c.oscillators >> k) & 1;
      layer.vibratoOn = 1;
      layer.vibratoWave = c.vibratoWave;
      // A rate of 100000 moves the phase by about 0.0378 per frame, and 600 by only about 0.00023.
      layer.vibratoRate = c.vibratoRate;
      layer.vibratoDepth = 0.5f;
      layer.tremoloOn = c.tremoloOn;
      layer.tremoloWave = 3;
      layer.tremoloRate = 200000;
      layer.layerGain = 0.4f;
      voice->velocity = 0.75f;
      voice->note = c.note;
      voice->trigger = 1;

      random.state = 12345;
      // Zero frames compute the coefficients, so the snapshot taken below can start the units
      // stepped by hand. The first real block sees the trigger again, which changes nothing, as
      // the envelope is already at stage 0.
      RenderLayer(layer, *voice, random, 0, bus);
      layer.vibrato.phase = c.vibratoPhase;
      const Layer setUp = layer;
      std::vector<float> out(kBlocks * kMaxBlock), rendered(out.size());
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.001f * float(i % 300);  // RenderLayer must add
      rendered = out;
      random.state = 12345;
      for (int b = 0; b < kBlocks; ++b) {
        RenderLayer(layer, *voice, random, kMaxBlock, rendered.data() + b * kMaxBlock);
        // Cleared after the first block; left set, it would send the envelope back to stage 0 at
        // each block, while the envelope stepped by hand runs straight through.
        voice->trigger = 0;
      }
      const std::uint32_t stateAfter = random.state;

      // Both sides start from the same seed, so one draw too many or out of order shifts the
      // values that follow.
      random.state = 12345;
      Oscillator vibrato = setUp.vibrato, tremolo = setUp.tremolo;
      Oscillator osc[4] = {setUp.oscillators[0], setUp.oscillators[1], setUp.oscillators[2],
                           setUp.oscillators[3]};
      Envelope envelope = setUp.envelope;
      LayerFilter filter = setUp.filter;
      float smooth = setUp.tremoloSmooth;
      // The third and fourth oscillators are mixed in at 0.5 and 0.3. These are floats widened to
      // double, and 0.3f is not the double 0.3.
      const double weights[4] = {1.0, 1.0, double(0.5f), double(0.3f)};
      const double vibDepth = double(float(double(0.5f) * double(0.005f)));
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The vibrato goes first because its value enters each oscillator's phase offset in the
        // same frame.
        StepOscillator(vibrato, random);
        const double v = vibDepth * double(vibrato.output);
        double s = 0.0;
        for (int k = 0; k < 4; ++k) {
          // A skipped oscillator makes no draw and adds nothing.
          if (((c.oscillators >> k) & 1) == 0) continue;
          osc[k].phaseMod = float(v);
          StepOscillator(osc[k], random);
          // Summed in index order, since adding doubles in another order can round differently.
          s = s + weights[k] * double(osc[k].output);
        }
        StepEnvelope(envelope);
        double a = 0.75 * double(envelope.level);
        if (c.tremoloOn != 0) {
          StepOscillator(tremolo, random);
          // Maps the output range from -1 to 1 onto 0 to 1: an output of 0 gives half the level
          // and -1 gives silence.
          const double t = double(tremolo.output) * 0.5 + 0.5;
          smooth = float(double(smooth) + (t - double(smooth)) * double(0.3f));
          a = double(smooth) * a;
        }
        // The guard is added after the tremolo, so that a tremolo at zero still leaves an
        // amplitude above zero.
        a = a + kGuard;
        StepLayerFilter(filter, s, float(a));
        ASSERT_EQ(rendered[i], Mixed(out[i], filter.low2, 0.4f, a)) << i;
      }
      EXPECT_EQ(random.state, stateAfter);
      // The source must have moved, otherwise equal final states would say nothing about the
      // draws.
      EXPECT_NE(stateAfter, 12345u);
      EXPECT_EQ(std::memcmp(&layer.vibrato, &vibrato, sizeof vibrato), 0);
      EXPECT_EQ(std::memcmp(layer.oscillators, osc, sizeof osc), 0);
    }
  }
  // The limit outlives the test, so it is set back to 0 for those that follow.
  LimitLaneWidth(0);
}

// With 100 frames rendered, layer 0 fills values 0 to 99 and layer 1 fills 256 to 355. Values 100
// and 356 are the first past each run and must stay zero.
TEST_F(RenderLayerTest, VoiceRendersBothLayersIntoTheirHalves) {
  struct Case {
    int enabled0, enabled1;
    bool sounding;
  };
  const Case cases[] = {{1, 0, true}, {0, 1, true}, {1, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SetUp();
    Plain(Layer0(), 0);
    Plain(Layer1(), 2);
    Layer0().enabled = c.enabled0;
    Layer1().enabled = c.enabled1;
    EXPECT_EQ(RenderVoiceLayers(*voice, random, 100, bus), c.sounding);
    EXPECT_EQ(bus[0] != 0.0f, c.enabled0 == 1);
    EXPECT_EQ(bus[256] != 0.0f, c.enabled1 == 1);
    EXPECT_EQ(bus[100], 0.0f);
    EXPECT_EQ(bus[356], 0.0f);
  }
}

// The trigger is cleared because it would send both envelopes back to stage 0 and undo the stages
// set by hand.
TEST_F(RenderLayerTest, VoiceStaysActiveWhileEitherLayerSounds) {
  Plain(Layer0(), 0);
  Plain(Layer1(), 0);
  Layer1().enabled = 1;
  voice->trigger = 0;
  Layer0().envelope.stage = kRelease;  // first layer has already died away
  Layer0().envelope.level = 0.0f;
  Layer1().envelope.stage = kSustain;
  EXPECT_TRUE(RenderVoiceLayers(*voice, random, 64, bus));
  // A silent layer keeps its oscillators moving while the voice sounds, so both layers have to be
  // rendered even when the first already decides the result.
  EXPECT_NE(Layer0().oscillators[0].phase, 0.0f);  // rendered anyway

  Layer1().envelope.stage = kRelease;
  Layer1().envelope.level = 0.0f;
  EXPECT_FALSE(RenderVoiceLayers(*voice, random, 64, bus));
}

// A channel's voices rendered through pending layers, as the mixer renders
// those outside the lanes, must give what rendering every layer on its own,
// one after the other, gives: the same buses, generator states and random
// draws, to the bit. The voices mix filter modes, followed and fixed
// cutoffs and unfiltered layers, more of them than one register of lanes
// holds, so that the last register has spare lanes.
class PendingLayersTest : public ::testing::Test {
 protected:
  // The fields that vary between layers. SetUp gives the remaining parameters common values or
  // derives them from the voice's index.
  struct LayerSetup {
    int enabled, type, filterMode, filterFollow, vibratoOn, tremoloOn;
  };
  struct VoiceSetup {
    LayerSetup layers[2];
  };
  // Twelve layers, eleven of them filtered: more than one register of lanes
  // holds at any width.
  static constexpr VoiceSetup kVoices[] = {
      {{{1, 2, 1, 0, 1, 0}, {1, 0, 2, 1, 0, 1}}},
      {{{1, 3, 7, 1, 1, 1}, {1, kLayerPluck, 2, 0, 1, 0}}},
      {{{1, 4, 0, 1, 0, 1}, {1, 1, 2, 1, 1, 1}}},
      {{{1, 7, 2, 1, 0, 0}, {0, 0, 2, 1, 0, 0}}},
      {{{0, 0, 2, 1, 0, 0}, {1, kLayerSpeech, 1, 1, 1, 0}}},
      {{{1, 2, 2, 1, 1, 1}, {1, 10, 2, 0, 0, 1}}},
      {{{1, kLayerCompressedSample, 1, 0, 0, 1}, {1, 0, 1, 1, 1, 1}}},
  };
  static constexpr int kCount = static_cast<int>(std::size(kVoices));

  // Builds seven voices and then copies each one, so both paths start from the same state. The
  // players of both copies point into samples_, which therefore must not be reallocated while they
  // are in use.
  void SetUp() override {
    samples_.resize(3000);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      samples_[i] = float(std::sin(0.01 * double(i * i % 977)));
    }
    batched_.resize(kCount);
    single_.resize(kCount);
    for (int v = 0; v < kCount; ++v) {
      Voice& voice = batched_[v];
      // Notes run from 40 to 82 and velocities from 0.3 to 0.9, so a voice mixed up with its
      // neighbour changes the output.
      voice.note = 40 + 7 * v;
      voice.velocity = 0.3f + 0.1f * float(v);
      voice.trigger = 1;
      voice.active = 1;
      voice.legato = v == 2 ? 1 : 0;  // its oscillators glide
      for (int k = 0; k < 2; ++k) {
        const LayerSetup& setup = kVoices[v].layers[k];
        Layer& layer = voice.patch.layers[k];
        ResetLayer(layer);
        layer.enabled = setup.enabled;
        layer.type = setup.type;
        layer.filterMode = setup.filterMode;
        layer.filterFollow = setup.filterFollow;
        layer.vibratoOn = setup.vibratoOn;
        layer.vibratoWave = 0;
        // One unit of phase takes about 88 frames here and about 132 for the tremolo at 20000, so
        // wraps fall inside the longer blocks.
        layer.vibratoRate = 30000;
        layer.vibratoDepth = 0.5f;
        layer.tremoloOn = setup.tremoloOn;
        layer.tremoloWave = 2;
        layer.tremoloRate = 20000;
        layer.filterCutoff = 0.3f + 0.05f * float(v);
        layer.filterResonance = 0.7f;
        layer.shape = 0.4f;
        // Three oscillators on, two in voice 0 and all four in voice 5.
        for (int& on : layer.oscOn) on = 1;
        // Voice 4 loses oscillator 0 and voice 6 oscillator 2, as the index wraps at four. Voice 0
        // loses 0 and 2.
        if (v != 5) layer.oscOn[v % 4] = 0;
        if (v == 0) layer.oscOn[2] = 0;
        SamplePlayer& player = layer.players[0];
        player.samples = samples_.data();
        player.sampleCount = static_cast<std::uint32_t>(samples_.size());
        player.loopMode = kForwardLoop;
        player.loopStart = 500;
        player.loopEnd = 2500;
        RestartLayer(layer);
      }
      single_[v] = voice;
    }
  }

  // Compares the units byte by byte, so even 0.0 against -0.0 counts as a difference. Only the
  // first player's position is looked at.
  static void ExpectSameLayer(const Layer& a, const Layer& b, int v, int k) {
    EXPECT_EQ(std::memcmp(&a.filter, &b.filter, sizeof a.filter), 0) << "voice " << v << " layer " << k;
    EXPECT_EQ(std::memcmp(&a.envelope, &b.envelope, sizeof a.envelope), 0) << "voice " << v << " layer " << k;
    EXPECT_EQ(std::memcmp(a.oscillators, b.oscillators, sizeof a.oscillators), 0) << "voice " << v;
    EXPECT_EQ(std::memcmp(&a.vibrato, &b.vibrato, sizeof a.vibrato), 0) << "voice " << v << " layer " << k;
    EXPECT_EQ(std::memcmp(&a.tremolo, &b.tremolo, sizeof a.tremolo), 0) << "voice " << v << " layer " << k;
    EXPECT_EQ(std::memcmp(&a.pluck, &b.pluck, sizeof a.pluck), 0) << "voice " << v << " layer " << k;
    EXPECT_EQ(a.players[0].position, b.players[0].position) << "voice " << v << " layer " << k;
    EXPECT_EQ(a.tremoloSmooth, b.tremoloSmooth) << "voice " << v << " layer " << k;
  }

  std::vector<float> samples_;
  std::vector<Voice> batched_;
  std::vector<Voice> single_;
  std::unique_ptr<PendingLayers> pending_ = std::make_unique<PendingLayers>();
};

TEST_F(PendingLayersTest, FilteredSideBySideMatchLayerByLayer) {
  // The short blocks leave partly filled lanes: 37 frames are one more than a multiple of 2 or 4,
  // and five more than a multiple of 8.
  const std::uint32_t blocks[] = {256, 100, 256, 37, 256, 256};
  float batchedBus[512], singleBus[512];
  // Both buses start from the same nonzero values, so a path that overwrites instead of adding is
  // caught.
  for (int i = 0; i < 512; ++i) batchedBus[i] = singleBus[i] = 0.01f * float(i % 37);  // layers must add

  for (int b = 0; b < static_cast<int>(std::size(blocks)); ++b) {
    const std::uint32_t n = blocks[b];
    if (b == 3) {
      // The odd voices are released in both copies, so the later blocks mix held and dying voices.
      for (int v = 1; v < kCount; v += 2) batched_[v].released = single_[v].released = 1;
    }
    const std::uint32_t seed = 1000u + static_cast<std::uint32_t>(b);

    random.state = seed;
    bool batchedSounding[kCount];
    pending_->count = 0;
    for (int v = 0; v < kCount; ++v) {
      // As a channel runs the layers that render outside the lanes.
      batchedSounding[v] = false;
      for (int k = 0; k < 2; ++k) {
        Layer& layer = batched_[v].patch.layers[k];
        if (layer.enabled == 0) continue;
        // Draws happen here, voice by voice and layer by layer, in the order the separate renders
        // below repeat. Only filtering and adding are left for after the loop.
        if (DeferLayer(*pending_, 0, k, layer, batched_[v], random, n)) batchedSounding[v] = true;
      }
    }
    // Filtering has to come after the last layer is deferred and before the adding, which needs
    // the filtered values.
    FilterPendingLayers(*pending_, 0, pending_->count, n);
    AddPendingLayers(*pending_, 0, batchedBus, n);
    const std::uint32_t batchedState = random.state;

    random.state = seed;
    for (int v = 0; v < kCount; ++v) {
      Voice& voice = single_[v];
      // Both results are stored before they are combined. Written directly into the condition, a
      // sounding first layer would keep the second from being rendered.
      const bool first = RenderLayer(voice.patch.layers[0], voice, random, n, singleBus);
      const bool second = RenderLayer(voice.patch.layers[1], voice, random, n, singleBus + kMaxBlock);
      EXPECT_EQ(batchedSounding[v], first || second) << "block " << b << " voice " << v;
    }
    EXPECT_EQ(batchedState, random.state) << "block " << b;
    EXPECT_NE(batchedState, seed);

    for (int i = 0; i < 512; ++i) ASSERT_EQ(batchedBus[i], singleBus[i]) << "block " << b << " value " << i;
    for (int v = 0; v < kCount; ++v) {
      for (int k = 0; k < 2; ++k) {
        ExpectSameLayer(batched_[v].patch.layers[k], single_[v].patch.layers[k], v, k);
      }
      // The note starts in the first block only. Both copies are cleared together to stay
      // comparable.
      batched_[v].trigger = single_[v].trigger = 0;
    }
  }
  // The buses really moved.
  EXPECT_NE(batchedBus[100], 0.01f * float(100 % 37));
  // Value 356 is frame 100 of the second half, so layer 1 is known to have added something too.
  EXPECT_NE(batchedBus[356], 0.01f * float(356 % 37));
}

// A layer that may render ahead (RunsInLanes) generates the same frames
// when it marks its draws, and once they are settled in its turn the same
// draws and states, as it does drawing at once, at each width of lanes the
// processor runs. The vibratos, tremolos and oscillators wrap often enough
// to meet in a frame now and then.
TEST_F(PendingLayersTest, MarkedDrawsSettleAsTheDrawsMadeAtOnce) {
  // Counts the layers that really went ahead, because a run in which no layer qualified would pass
  // without testing anything.
  int layersAhead = 0;
  for (int width : {2, 4, 8}) {
    LimitLaneWidth(width);
    if (LaneWidth() != width) continue;
    SCOPED_TRACE(testing::Message() << "width " << width);
    SetUp();
    // One entry per layer, with voice and layer folded into a single index: j = 5 is voice 2,
    // layer 1.
    auto ahead = std::make_unique<LaneLayer[]>(2 * kCount);
    auto values = std::make_unique<double[][kMaxBlock]>(2 * kCount);
    auto amplitudes = std::make_unique<double[][kMaxBlock]>(2 * kCount);
    // A block of a single frame is included, the smallest case for loops that work several frames
    // at a time.
    const std::uint32_t blocks[] = {256, 100, 1, 256, 37, 256};
    for (int b = 0; b < static_cast<int>(std::size(blocks)); ++b) {
      const std::uint32_t n = blocks[b];
      if (b == 3) {
        for (int v = 0; v < kCount; v += 2) batched_[v].released = single_[v].released = 1;
      }
      // Ahead of every draw, then the draws in render order.
      for (int j = 0; j < 2 * kCount; ++j) {
        // This loop generates frames without being given the random source. Wraps that need a draw
        // are noted in the layer's entry, and sounding is kept for comparison with the direct
        // path.
        Layer& layer = batched_[j / 2].patch.layers[j % 2];
        if (!RunsInLanes(layer)) continue;
        ahead[j].layer = &layer;
        ahead[j].sounding = GenerateMarkedLayer(layer, batched_[j / 2], ahead[j].wraps, n, values[j], amplitudes[j]);
        ++layersAhead;
      }
      const std::uint32_t seed = 3000u + static_cast<std::uint32_t>(b);
      random.state = seed;
      // Nothing is filtered or added in this test, so both counts are cleared by hand before each
      // of the two passes.
      pending_->count = pending_->addCount[0] = 0;
      for (int j = 0; j < 2 * kCount; ++j) {
        Layer& layer = batched_[j / 2].patch.layers[j % 2];
        // Marked draws are settled in the layer's turn, between layers that draw at once. Settling
        // them together at the end would hand the random values out in a different order.
        if (RunsInLanes(layer)) {
          SettleLaneDraws(ahead[j], n, random);
        } else if (layer.enabled != 0) {
          DeferLayer(*pending_, 0, j % 2, layer, batched_[j / 2], random, n);
        }
      }
      const std::uint32_t batchedState = random.state;

      random.state = seed;
      pending_->count = pending_->addCount[0] = 0;
      for (int j = 0; j < 2 * kCount; ++j) {
        Layer& layer = single_[j / 2].patch.layers[j % 2];
        if (layer.enabled == 0) continue;
        // Read before the call, the count is the index of the frames that DeferLayer is about to
        // fill.
        const int frames = pending_->count;
        const bool sounding = DeferLayer(*pending_, 0, j % 2, layer, single_[j / 2], random, n);
        // Layers that cannot go ahead were deferred in both passes, so for them the final states
        // are enough.
        if (!RunsInLanes(batched_[j / 2].patch.layers[j % 2])) continue;
        EXPECT_EQ(ahead[j].sounding, sounding) << "block " << b << " layer " << j;
        for (std::uint32_t i = 0; i < n; ++i) {
          const PendingLayers::Frames& drawn = pending_->frames[frames];
          // Source and amplitude are compared as they stand before the filter.
          ASSERT_EQ(values[j][i], drawn.source[i]) << "block " << b << " layer " << j << " frame " << i;
          ASSERT_EQ(amplitudes[j][i], drawn.amplitude[i]) << "block " << b << " layer " << j << " frame " << i;
        }
      }
      EXPECT_EQ(batchedState, random.state) << "block " << b;
      EXPECT_NE(batchedState, seed);
      for (int v = 0; v < kCount; ++v) {
        for (int k = 0; k < 2; ++k) ExpectSameLayer(batched_[v].patch.layers[k], single_[v].patch.layers[k], v, k);
        batched_[v].trigger = single_[v].trigger = 0;
      }
    }
  }
  LimitLaneWidth(0);
  EXPECT_GT(layersAhead, 0);
}

// The frame loops built for wider instruction sets generate what the default
// build's do: the same buses, draws and layer states, block by block, at
// each width the processor runs (the width picks the loops).
TEST_F(PendingLayersTest, EveryInstructionSetGeneratesTheDefaultFrames) {
  int widths = 0;
  // Width 2 is missing because it is the baseline the wider ones are compared with.
  for (int width : {4, 8}) {
    LimitLaneWidth(width);
    if (LaneWidth() != width) continue;
    ++widths;
    SCOPED_TRACE(testing::Message() << "width " << width);
    SetUp();
    // The buses are not cleared between blocks, so both paths carry their earlier output along.
    float wideBus[512] = {}, baseBus[512] = {};
    const std::uint32_t blocks[] = {256, 100, 256, 37, 256, 256};
    for (int b = 0; b < static_cast<int>(std::size(blocks)); ++b) {
      const std::uint32_t seed = 2000u + static_cast<std::uint32_t>(b);
      if (b == 3) {
        for (int v = 0; v < kCount; v += 2) batched_[v].released = single_[v].released = 1;
      }
      std::uint32_t states[2];
      for (int base = 0; base < 2; ++base) {
        // The limit applies to the whole program, so it is switched for each pass: the width under
        // test for batched_, then 2 for single_.
        LimitLaneWidth(base != 0 ? 2 : width);
        random.state = seed;
        // Both operands are vectors of the same type, so the condition yields a reference and the
        // loop changes the real voices, not copies.
        for (Voice& voice : base != 0 ? single_ : batched_) {
          RenderVoiceLayers(voice, random, blocks[b], base != 0 ? baseBus : wideBus);
          voice.trigger = 0;
        }
        states[base] = random.state;
      }
      EXPECT_EQ(states[0], states[1]) << "block " << b;
      for (int i = 0; i < 512; ++i) ASSERT_EQ(wideBus[i], baseBus[i]) << "block " << b << " value " << i;
      for (int v = 0; v < kCount; ++v) {
        for (int k = 0; k < 2; ++k) ExpectSameLayer(batched_[v].patch.layers[k], single_[v].patch.layers[k], v, k);
      }
    }
    // Both halves must hold sound, or two silent buses would count as a match.
    EXPECT_NE(wideBus[100], 0.0f);
    EXPECT_NE(wideBus[356], 0.0f);
  }
  LimitLaneWidth(0);
  // With no wider set available nothing was compared, and the test says so instead of passing.
  if (widths == 0) GTEST_SKIP() << "the processor runs no wider instruction set";
}

}  // namespace
}  // namespace ks
