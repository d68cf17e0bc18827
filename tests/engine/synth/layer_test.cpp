/*
 * Checks two ways of preparing a layer. ResetLayer has to give the defaults whatever bytes were
 * there before, while RestartLayer, for a new note, has to clear part of the running state and
 * leave the rest. The restart tests therefore begin with a layer caught in the middle of a note,
 * whose planted values differ from the cleared ones, so that both a missing and an unwanted clear
 * are seen.
 */
#include "engine/synth/layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/dsp/random.h"
#include "engine/dsp/tables.h"

namespace ks {
namespace {

std::unique_ptr<Layer> Garbage() {
  auto layer = std::make_unique<Layer>();
  // With 0xAB in every byte no field starts at zero, so one that the reset skips cannot pass for a
  // cleared one.
  std::memset(layer.get(), 0xAB, sizeof(Layer));
  return layer;
}

TEST(LayerResetTest, GivesTheDefaultsWhateverWasThere) {
  auto layer = Garbage();
  ResetLayer(*layer);
  const Layer& l = *layer;
  EXPECT_EQ(l.enabled, 0);
  EXPECT_EQ(l.type, 4);
  EXPECT_EQ(l.shape, 0.0f);
  EXPECT_EQ(l.glide, 0.2f);
  EXPECT_EQ(l.fineTune, 0.0f);
  EXPECT_EQ(l.attack, 0.7f);
  EXPECT_EQ(l.decay, 0.2f);
  EXPECT_EQ(l.sustain, 0.3f);
  EXPECT_EQ(l.release, 0.1f);
  EXPECT_EQ(l.layerGain, 0.4f);
  EXPECT_EQ(l.tremoloOn, 0);
  EXPECT_EQ(l.tremoloWave, 0);
  EXPECT_EQ(l.tremoloRate, 480u);
  EXPECT_EQ(l.vibratoOn, 0);
  EXPECT_EQ(l.vibratoWave, 7);
  EXPECT_EQ(l.vibratoRate, 480u);
  EXPECT_EQ(l.vibratoDepth, 0.01f);
  EXPECT_EQ(l.filterResonance, 0.2f);
  EXPECT_EQ(l.filterCutoff, 0.5f);
  EXPECT_EQ(l.filterMode, 2);
  EXPECT_EQ(l.filterFollow, 1);
  EXPECT_EQ(l.transpose, 0);
  EXPECT_EQ(l.rootOffset, 0);
  EXPECT_EQ(l.oscOn[0], 1);
  EXPECT_EQ(l.oscOn[1], 0);
  EXPECT_EQ(l.oscOn[2], 0);
  EXPECT_EQ(l.oscOn[3], 0);
  EXPECT_EQ(l.text[0], 0);
  // The last element is checked as well as the first, so a clear that stops short of the end is
  // noticed.
  EXPECT_EQ(l.text[kLayerTextSize - 1], 0);
  EXPECT_EQ(l.tremoloSmooth, 0.0f);

  for (const SamplePlayer& p : l.players) {
    // The comparison is exact, so the quotient has to be formed in double and narrowed once, as
    // here.
    EXPECT_EQ(p.rateScale, float(44100.0 / double(NoteFrequencyTable[60])));
    EXPECT_EQ(p.direction, 1.0f);
    EXPECT_EQ(p.samples, nullptr);
    EXPECT_EQ(p.sampleCount, 0u);
    EXPECT_EQ(p.position, 0.0f);
  }
  for (const Oscillator* osc : {&l.oscillators[0], &l.oscillators[1], &l.oscillators[2],
                                &l.oscillators[3], &l.tremolo, &l.vibrato}) {
    EXPECT_EQ(osc->squareSign, 1.0f);
    EXPECT_EQ(osc->glideCoef, 0.002f);
    EXPECT_EQ(osc->phase, 0.0f);
    EXPECT_EQ(osc->targetFreq, 0.0f);
  }
  EXPECT_EQ(l.envelope.level, 0.0f);
  EXPECT_EQ(l.envelope.stage, 0);
  EXPECT_EQ(l.filter.low2, 0.0f);
  EXPECT_EQ(l.pluck.index, 0u);
  EXPECT_EQ(l.pluck.period, 0.0f);
  EXPECT_EQ(l.pluck.line[kPluckLineLength - 1], 0.0f);
}

class LayerRestartTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of one test, so it builds a new layer each time; the
  // assignment frees the old one.
  void SetUp() override {
    layer = std::make_unique<Layer>();
    ResetLayer(*layer);
    // A layer in the middle of a note.
    for (Oscillator& osc : layer->oscillators) {
      osc.phase = 0.4f;
      osc.output = 0.6f;
      osc.squareSign = -1.0f;
      osc.freq = 0.01f;
      osc.nextRandom = 0.5f;
    }
    for (Oscillator* lfo : {&layer->tremolo, &layer->vibrato}) {
      lfo->phase = 0.3f;
      lfo->output = -2.5f;
      lfo->squareSign = -1.0f;
    }
    for (SamplePlayer& p : layer->players) {
      p.position = 77.0f;
      p.previousPosition = 76.0f;
      p.direction = -1.0f;
      p.step = 1.25f;
      p.output = 0.125f;
    }
    layer->envelope.level = 0.55f;
    layer->envelope.stage = kRelease;
    layer->filter.low1 = 0.2f;
    layer->tremoloSmooth = 0.7f;
    layer->pluck.period = 100.0f;
    layer->pluck.index = 42;
    for (float& v : layer->pluck.line) v = 0.5f;
  }
  std::unique_ptr<Layer> layer;
};

TEST_F(LayerRestartTest, ClearsOnlyTheStateOfOneNote) {
  RestartLayer(*layer);
  for (const Oscillator& osc : layer->oscillators) {
    EXPECT_EQ(osc.phase, 0.0f);
    EXPECT_EQ(osc.output, 0.0f);
    EXPECT_EQ(osc.squareSign, 1.0f);
    // A restart keeps the current frequency and the pending random value; only phase, output and
    // sign start over.
    EXPECT_EQ(osc.freq, 0.01f);
    EXPECT_EQ(osc.nextRandom, 0.5f);
  }
  for (const Oscillator* lfo : {&layer->tremolo, &layer->vibrato}) {
    EXPECT_EQ(lfo->phase, 0.0f);
    EXPECT_EQ(lfo->output, 0.0f);  // the falling-ramp vibrato starts over
    EXPECT_EQ(lfo->squareSign, 1.0f);
  }
  for (const SamplePlayer& p : layer->players) {
    EXPECT_EQ(p.position, 0.0f);
    EXPECT_EQ(p.previousPosition, 0.0f);
    EXPECT_EQ(p.direction, 1.0f);
    EXPECT_EQ(p.step, 1.25f);
    EXPECT_EQ(p.output, 0.125f);
  }
  // With the default type 4 the level and stage are left alone, so the restart by itself does not
  // drop the envelope to silence.
  EXPECT_EQ(layer->envelope.level, 0.55f);
  EXPECT_EQ(layer->envelope.stage, kRelease);
  EXPECT_EQ(layer->filter.low1, 0.2f);
  EXPECT_EQ(layer->tremoloSmooth, 0.7f);
  EXPECT_EQ(layer->pluck.period, 100.0f);
  EXPECT_EQ(layer->pluck.index, 42u);  // not a plucked-string layer
  EXPECT_EQ(layer->pluck.line[0], 0.5f);
}

TEST_F(LayerRestartTest, TypeDecidesOnStringReloadAndEnvelopeLevel) {
  struct Case {
    int type;
    bool reloadsString;
    float level;
  };
  // Among these types, 5 alone drops the envelope level to 0, and 6 alone refills the string from
  // NoiseTable and sets its index back to 0. The others keep the planted 0.55, 42 and 0.5.
  const Case cases[] = {{0, false, 0.55f}, {5, false, 0.0f}, {6, true, 0.55f},
                        {8, false, 0.55f}, {9, false, 0.55f}};
  for (const Case& c : cases) {
    SetUp();
    layer->type = c.type;
    RestartLayer(*layer);
    EXPECT_EQ(layer->envelope.level, c.level) << c.type;
    EXPECT_EQ(layer->pluck.index, c.reloadsString ? 0u : 42u) << c.type;
    EXPECT_EQ(layer->pluck.line[2], c.reloadsString ? NoiseTable[2] : 0.5f) << c.type;
    // Even a reloaded string keeps its period of 100, so a restart does not change the string's
    // tuning.
    EXPECT_EQ(layer->pluck.period, 100.0f) << c.type;
  }
}

}  // namespace
}  // namespace ks
