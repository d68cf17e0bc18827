// The song the program carries shows off the whole synth: this reads the
// embedded container as the player loads it and checks that every kind of
// sound, effect and controller movement is really in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/song_input.h"
#include "app/source_options.h"
#include "engine/song/load.h"
#include "engine/synth/synth.h"

namespace ks {
namespace {

// Loads the song once per test and asks what its notes can actually reach, rather than what its
// settings merely contain. The fixture walks the sequence for note-ons, collects the channels
// played and the patches those notes are mapped to, then gathers the enabled layers of these
// patches. The tests compare such sets with what the song must show, or scan the events themselves
// for length and controller values.
constexpr int kCompressedType = 5;
constexpr int kPluckType = 6;
constexpr int kBankType = 8;
constexpr int kSpeechType = 9;

// Every type outside the four sample kinds counts as an oscillator type, unknown numbers included,
// so an unexpected type turns up in the waveform set and fails the exact comparison there.
bool IsOscillatorGroup(int type) {
  return type != kCompressedType && type != kPluckType && type != kBankType && type != kSpeechType;
}

// A layer the song switched on, in a patch some note of its channel reaches.
struct SoundingLayer {
  int channel;
  const Layer* layer;
};

// The layer list points into the synth that song_ holds, so song_ must stay loaded and unchanged
// while a test uses it.
class DemoSongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_ = app::MakeSampleSources({});
    ASSERT_EQ(app::OpenSong("", *sources_, input_, song_), app::kExitOk);
    ASSERT_NE(song_.synth, nullptr);
    ASSERT_NE(song_.sequence, nullptr);
    const Sequence& seq = *song_.sequence;
    for (std::uint32_t i = 0; i < seq.count; ++i) {
      const SeqEvent& e = seq.events[i];
      const int channel = e.status & 0x0F;
      if ((e.status & 0xF0) == 0x90) {
        playedChannels_.insert(channel);
        const Channel& c = song_.synth->channels[channel];
        // notePatch points into the channel's own patch array, so the subtraction gives the patch
        // index. The mapping is read as it stands after loading.
        reachedPatches_.insert({channel, static_cast<int>(c.notePatch[e.data1 & 0x7F] - c.patches)});
      }
    }
    // The set holds each channel and patch pair once, so a layer is listed once however many notes
    // reach it.
    for (const auto& [channel, patch] : reachedPatches_) {
      for (const Layer& layer : song_.synth->channels[channel].patches[patch].layers)
        if (layer.enabled != 0) layers_.push_back({channel, &layer});
    }
  }

  std::unique_ptr<sources::PlatformSources> sources_;
  app::SongInput input_;
  LoadedSong song_;
  std::set<int> playedChannels_;
  std::set<std::pair<int, int>> reachedPatches_;  // (channel, patch)
  std::vector<SoundingLayer> layers_;
};

TEST_F(DemoSongTest, LastsAMinuteToTwoOnAtLeastTenChannels) {
  const Sequence& seq = *song_.sequence;
  // Must come before the lookup of the last event: count is unsigned, and 0 - 1 would wrap to a
  // huge index.
  ASSERT_GT(seq.count, 0u);
  // Event times count samples at 44100 a second, so the bounds of 60 and 120 s are 2646000 and
  // 5292000 samples.
  const double seconds = seq.events[seq.count - 1].time / 44100.0;
  EXPECT_GE(seconds, 60.0);
  EXPECT_LE(seconds, 120.0);
  EXPECT_GE(playedChannels_.size(), 10u);
}

TEST_F(DemoSongTest, PlaysEveryWaveformAndEveryKindOfLayerWithItsSamples) {
  std::set<int> waveforms;
  std::set<int> sampleKinds;
  for (const SoundingLayer& s : layers_) {
    const Layer& l = *s.layer;
    if (IsOscillatorGroup(l.type)) {
      if (std::any_of(std::begin(l.oscOn), std::end(l.oscOn), [](std::int32_t on) { return on != 0; }))
        waveforms.insert(l.type);
      continue;
    }
    // A sample layer counts only when its player got sound to play.
    const int player = l.type == kCompressedType ? 0 : l.type == kBankType ? 1 : l.type == kSpeechType ? 2 : -1;
    // Type 6 has no entry in players and gets -1; the test for a negative index comes first, so it
    // counts without being looked up.
    if (player < 0 || l.players[player].sampleCount > 0) sampleKinds.insert(l.type);
  }
  EXPECT_EQ(waveforms, (std::set<int>{0, 1, 2, 3, 4, 7}));
  EXPECT_EQ(sampleKinds, (std::set<int>{kCompressedType, kPluckType, kBankType, kSpeechType}));
}

TEST_F(DemoSongTest, UsesAllSixEffectsOnChannelsThatPlay) {
  std::set<std::string> effects;
  for (int channel : playedChannels_) {
    const Channel& c = song_.synth->channels[channel];
    if (c.channelFilter.enabled) effects.insert("filter");
    if (c.chorus.enabled) effects.insert("chorus");
    if (c.echoDelay.enabled) effects.insert("echo");
    if (c.distortion.enabled) effects.insert("distortion");
    if (c.vocoder.enabled) effects.insert("vocoder");
    if (c.reverb.enabled) effects.insert("reverb");
  }
  // The effects may be spread over several channels; one played channel for each is enough.
  EXPECT_EQ(effects, (std::set<std::string>{"filter", "chorus", "echo", "distortion", "vocoder", "reverb"}));
}

TEST_F(DemoSongTest, MovesTheFilterAndGlidesInMonoMode) {
  // controller -> the values it takes on each channel
  std::map<int, std::map<int, std::set<int>>> values;
  const Sequence& seq = *song_.sequence;
  for (std::uint32_t i = 0; i < seq.count; ++i) {
    const SeqEvent& e = seq.events[i];
    // Status 0xB3 with data 10 and 64 adds 64 to values[10][3]. Repeated values collapse in the
    // set, so its size counts distinct positions.
    if ((e.status & 0xF0) == 0xB0) values[e.data1][e.status & 0x0F].insert(e.data2);
  }
  // A sweep means at least eight different values on a single channel; values from separate
  // channels are not added up.
  const auto sweeps = [&](int controller) {
    for (const auto& [channel, seen] : values[controller])
      if (seen.size() >= 8) return true;
    return false;
  };
  EXPECT_TRUE(sweeps(10)) << "a channel-filter cutoff sweep";
  // Mono mode switched on and off again on a channel that also glides.
  bool monoGlide = false;
  for (const auto& [channel, seen] : values[1]) {
    const bool on = std::any_of(seen.begin(), seen.end(), [](int v) { return v >= 64; });
    const bool off = std::any_of(seen.begin(), seen.end(), [](int v) { return v < 64; });
    // Looking up values[12] may insert an empty entry while the loop walks values[1]; that is fine
    // because inserting into a std::map leaves existing references and iterators valid.
    if (on && off && values[12].count(channel) != 0) monoGlide = true;
  }
  EXPECT_TRUE(monoGlide);
}

TEST_F(DemoSongTest, KeymapsSendNotesToSeveralPatches) {
  std::map<int, int> patchesReached;
  // The pairs are unique, so counting them per channel counts distinct patches: {2,0}, {2,1},
  // {5,0} gives 2 for channel 2 and 1 for channel 5, hence one multi-patch channel.
  for (const auto& [channel, patch] : reachedPatches_) ++patchesReached[channel];
  const int multiPatchChannels = static_cast<int>(
      std::count_if(patchesReached.begin(), patchesReached.end(), [](const auto& p) { return p.second >= 2; }));
  EXPECT_GE(multiPatchChannels, 1);
}

}  // namespace
}  // namespace ks
