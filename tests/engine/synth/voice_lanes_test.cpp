#include "engine/synth/voice_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "engine/synth/mix.h"
#include "engine/synth/render_layer.h"
#include "heap_synth.h"
#include "support/lane_width_fixture.h"

namespace ks {
namespace {

struct LayerSetup {
  int type, vibratoOn, vibratoWave, tremoloOn, tremoloWave, filterMode, filterFollow;
};
struct VoiceSetup {
  LayerSetup layers[2];
  int legato;
};

// Eight voices whose layers fall into groups of a shape (one large enough
// for lanes within the channel, two only with the same voices of the other
// channels) and a few that must render alone: smooth random in an
// oscillator or an LFO, a plucked string, a shape of their own.
constexpr VoiceSetup kSetups[kVoices] = {
    {{{2, 1, 7, 1, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0}}, 0},
    {{{2, 1, 7, 1, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0}}, 1},
    {{{2, 1, 7, 1, 0, 1, 0}, {3, 0, 0, 1, 1, 2, 1}}, 0},
    {{{2, 1, 7, 1, 0, 2, 1}, {0, 0, 0, 0, 0, 0, 0}}, 0},
    {{{2, 1, 7, 1, 0, 1, 1}, {0, 1, 3, 0, 0, 0, 0}}, 1},
    {{{kLayerPluck, 1, 7, 0, 0, 2, 0}, {1, 0, 0, 1, 2, 2, 1}}, 0},
    {{{2, 1, 7, 1, 0, 2, 0}, {42, 1, 2, 1, 4, 2, 1}}, 0},
    {{{1, 0, 0, 1, 2, 2, 1}, {0, 0, 0, 0, 0, 0, 0}}, 1},
};

using test::LaneWidthTest;

// The channels' voices in lanes against each layer rendered alone, in the
// order the channels render them, block by block: the same buses, draws and
// states to the bit, at each width of lanes (the parameter) the processor
// runs.
class VoiceLanesTest : public LaneWidthTest {
 protected:
  void SetUp() override {
    LaneWidthTest::SetUp();
    if (IsSkipped()) return;
    for (Synth* synth : {&*lanes_, &*single_}) {
      for (int c = 0; c < kChannels; ++c) synth->channels[c].active = c < kSounding ? 1 : 0;
      for (int c = 0; c < kSounding; ++c) SetUpChannel(synth->channels[c], c);
    }
  }

  static void SetUpChannel(Channel& channel, int c) {
    channel.polyphony = kVoices;
    for (int v = 0; v < kVoices; ++v) {
      Voice& voice = channel.voices[v];
      voice.note = 40 + 5 * v + c;
      voice.velocity = 0.4f + 0.05f * float(v);
      voice.trigger = 1;
      voice.active = v == 3 ? 0 : 1;  // a silent voice among them
      voice.legato = static_cast<std::uint8_t>(kSetups[v].legato);
      voice.released = v == 6 ? 1 : 0;  // released before it sounded: silent after one block
      for (int k = 0; k < 2; ++k) {
        const LayerSetup& setup = kSetups[v].layers[k];
        Layer& layer = voice.patch.layers[k];
        ResetLayer(layer);
        layer.enabled = 1;
        layer.type = setup.type;
        layer.vibratoOn = setup.vibratoOn;
        layer.vibratoWave = setup.vibratoWave;
        layer.vibratoRate = 20000 + 1000 * static_cast<std::uint32_t>(v);
        layer.vibratoDepth = 0.3f;
        layer.tremoloOn = setup.tremoloOn;
        layer.tremoloWave = setup.tremoloWave;
        layer.tremoloRate = 15000;
        layer.filterMode = setup.filterMode;
        layer.filterFollow = setup.filterFollow;
        layer.filterCutoff = 0.3f + 0.05f * float(v);
        layer.filterResonance = 0.6f;
        layer.shape = 0.3f;
        layer.glide = 0.9f;
        layer.attack = 0.5f + 0.05f * float(v);
        layer.decay = 0.8f;
        layer.release = 0.3f;
        // The last channel's layers run all four oscillators: a shape of
        // their own, whose filters run in their lanes' loop, where those of
        // three oscillators wait for the other layers'.
        for (int& on : layer.oscOn) on = 1;
        if (c != kSounding - 1) layer.oscOn[3] = 0;
        RestartLayer(layer);
      }
    }
  }

  // The reference: every layer alone, voices in index order.
  bool RenderAlone(Channel& channel, std::uint32_t n, float* bus) const {
    bool any = false;
    for (Voice& voice : channel.voices) {
      if (!voice.active) continue;
      const bool first = RenderLayer(voice.patch.layers[0], voice, single_->random, n, bus);
      const bool second = RenderLayer(voice.patch.layers[1], voice, single_->random, n, bus + kMaxBlock);
      voice.active = first || second ? 1 : 0;
      voice.trigger = 0;
      any = any || voice.active;
    }
    return any;
  }

  static constexpr int kSounding = 4;  // the channels with voices

  HeapSynth lanes_;
  HeapSynth single_;
};

TEST_P(VoiceLanesTest, ChannelsInLanesMatchEveryLayerAlone) {
  const std::uint32_t blocks[] = {256, 100, 256, 37, 256, 256, 1, 256, 256, 256, 256, 256};
  float lanesBus[kSounding][2 * kMaxBlock];
  float singleBus[kSounding][2 * kMaxBlock];
  for (int c = 0; c < kSounding; ++c) {
    for (std::uint32_t i = 0; i < 2 * kMaxBlock; ++i) lanesBus[c][i] = singleBus[c][i] = 0.01f * float(i % 37);
  }
  int silenced = 0;
  int singlesRendered = 0;
  for (std::size_t b = 0; b < std::size(blocks); ++b) {
    const std::uint32_t n = blocks[b];
    if (b == 4) {
      for (int c = 0; c < kSounding; ++c) {
        for (int v : {1, 2, 4}) lanes_->channels[c].voices[v].released = single_->channels[c].voices[v].released = 1;
      }
    }
    // From here on the last channel's sawtooth layers hold a silent output,
    // into filters at rest: their states (run in the lanes' loop) stay about
    // the size of the guard, where it moves them.
    if (b == 7) {
      for (Synth* synth : {&*lanes_, &*single_}) {
        for (Voice& voice : synth->channels[kSounding - 1].voices) {
          for (Layer& layer : voice.patch.layers) {
            if (layer.type != kWaveSawtooth) continue;
            layer.type = 42;
            for (Oscillator& osc : layer.oscillators) osc.output = 0.0f;
            LayerFilter& f = layer.filter;
            f.high1 = f.band1 = f.low1 = f.high2 = f.band2 = f.low2 = 0.0f;
          }
        }
      }
    }
    lanes_->random.state = single_->random.state = 1000u + static_cast<std::uint32_t>(b);
    // Every other block the layers that fit no group render ahead one by
    // one, their draws marked, as a render on threads plans them.
    const bool singles = b % 2 == 1;
    PlanLanes(*lanes_, singles);
    const LanesAhead& ahead = lanes_->lanesAhead;
    if (singles) singlesRendered += ahead.singleFirst[kChannels] - ahead.singleFirst[0];
    RenderAcrossLanes(*lanes_, n);
    // Voice 7's first layer has one layer of its shape beside it in its
    // channel: it runs in lanes only with the other channels' ones.
    if (b == 0) {
      EXPECT_GE(lanes_->lanesAhead.laneOf[1][7][0], 0);
    }
    // The channels' layers wait together, and their filters run side by
    // side across channels, as a render runs them.
    lanes_->pendingLayers.count = 0;
    for (int c = 0; c < kSounding; ++c) {
      RenderChannelLanes(*lanes_, c, n);
      const bool lanesAny = GenerateChannelVoices(*lanes_, c, n, lanes_->pendingLayers);
      const bool singleAny = RenderAlone(single_->channels[c], n, singleBus[c]);
      EXPECT_EQ(lanesAny, singleAny) << "block " << b << " channel " << c;
      EXPECT_EQ(lanes_->random.state, single_->random.state) << "block " << b << " channel " << c;
    }
    FilterPendingLayers(lanes_->pendingLayers, 0, lanes_->pendingLayers.count, n);
    for (int c = 0; c < kSounding; ++c) {
      Channel& lanes = lanes_->channels[c];
      Channel& single = single_->channels[c];
      AddPendingLayers(lanes_->pendingLayers, c, lanesBus[c], n);
      for (std::uint32_t i = 0; i < 2 * kMaxBlock; ++i) {
        ASSERT_EQ(lanesBus[c][i], singleBus[c][i]) << "block " << b << " channel " << c << " value " << i;
      }
      for (int v = 0; v < kVoices; ++v) {
        EXPECT_EQ(lanes.voices[v].active, single.voices[v].active) << "block " << b << " voice " << v;
        EXPECT_EQ(std::memcmp(&lanes.voices[v].patch, &single.voices[v].patch, sizeof(Patch)), 0)
            << "block " << b << " channel " << c << " voice " << v;
      }
    }
    EXPECT_NE(lanes_->random.state, 1000u + b) << "block " << b;
    silenced = single_->channels[0].voices[6].active ? 0 : silenced + 1;
  }
  EXPECT_GT(silenced, 0);  // a voice of a lane group ended on the way
  EXPECT_GT(singlesRendered, 0);
  EXPECT_NE(lanesBus[0][100], 0.01f * float(100 % 37));
  EXPECT_NE(lanesBus[0][kMaxBlock + 100], 0.01f * float((kMaxBlock + 100) % 37));
}

INSTANTIATE_TEST_SUITE_P(Widths, VoiceLanesTest, ::testing::Values(2, 4, 8));

// What the lanes add to a bus against the same sums frame by frame, for
// block lengths that leave every count of frames past the last full register.
class BusLanesTest : public LaneWidthTest {};

TEST_P(BusLanesTest, AddsAsEachFrameAlone) {
  const double guard = static_cast<double>(kDenormalGuard);
  for (std::uint32_t n : {1u, 3u, 5u, 7u, 9u, 256u}) {
    double source[kMaxBlock], amplitude[kMaxBlock];
    float mixed[kMaxBlock], gained[kMaxBlock], expectMixed[kMaxBlock], expectGained[kMaxBlock];
    for (std::uint32_t i = 0; i < kMaxBlock; ++i) {
      // Sums that round, and tiny values on a silent bus, where the guard shows.
      const bool tiny = i % 4 == 0;
      source[i] = (double(i % 11) - 5.0) / 3.0 * (tiny ? 1e-30 : 1.0);
      amplitude[i] = 0.7 + 1e-9 * double(i);
      mixed[i] = gained[i] = expectMixed[i] = expectGained[i] = tiny ? 0.0f : 0.1f * float(i % 13) - 0.6f;
    }
    const double gain = 0.3;
    for (std::uint32_t i = 0; i < n; ++i) {
      expectMixed[i] = static_cast<float>(static_cast<double>(expectMixed[i]) + source[i]);
      expectGained[i] =
          static_cast<float>(static_cast<double>(expectGained[i]) + ((source[i] + guard) * gain) * amplitude[i]);
    }
    AddMixed(source, mixed, n);
    AddGained(source, amplitude, gain, gained, n);
    for (std::uint32_t i = 0; i < kMaxBlock; ++i) {  // frames past n stay as they were
      ASSERT_EQ(mixed[i], expectMixed[i]) << "n " << n << " frame " << i;
      ASSERT_EQ(gained[i], expectGained[i]) << "n " << n << " frame " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, BusLanesTest, ::testing::Values(2, 4, 8));

TEST(VoiceLanes, SmoothRandomAndSampleLayersStayOutOfLanes) {
  Layer layer;
  ResetLayer(layer);
  layer.enabled = 1;
  layer.type = kWaveSawtooth;
  EXPECT_TRUE(RunsInLanes(layer));
  struct Case {
    const char* what;
    void (*change)(Layer&);
  };
  const Case cases[] = {
      {"disabled", [](Layer& l) { l.enabled = 0; }},
      {"smooth random", [](Layer& l) { l.type = kWaveSmoothRandom; }},
      {"smooth-random vibrato", [](Layer& l) { l.vibratoOn = 1, l.vibratoWave = kWaveSmoothRandom; }},
      {"smooth-random tremolo", [](Layer& l) { l.tremoloOn = 1, l.tremoloWave = kWaveSmoothRandom; }},
      {"plucked string", [](Layer& l) { l.type = kLayerPluck; }},
      {"compressed sample", [](Layer& l) { l.type = kLayerCompressedSample; }},
      {"bank sample", [](Layer& l) { l.type = kLayerBankSample; }},
      {"speech", [](Layer& l) { l.type = kLayerSpeech; }},
  };
  for (const Case& c : cases) {
    Layer changed = layer;
    c.change(changed);
    EXPECT_FALSE(RunsInLanes(changed)) << c.what;
  }
  // A smooth-random LFO that is switched off does not matter.
  Layer off = layer;
  off.vibratoWave = kWaveSmoothRandom;
  EXPECT_TRUE(RunsInLanes(off));
}

}  // namespace
}  // namespace ks
