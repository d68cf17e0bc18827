/*
 * Builds small songs in memory with ContainerWriter, runs their commands and compares the
 * resulting synth, objects, statistics and errors with what was written. A Begin call opens a
 * command whose nested list lasts until its End, and the top-level list needs an End too, so the
 * closing run of End calls must match the nesting depth. InterpreterTest runs the command list on
 * a bare loader state to read stream cursors and the arena mark. The other fixtures go through the
 * full Load, after which the song is published or, on failure, an error is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"
#include "engine/song/interpreter.h"
#include "song_test_support.h"

namespace ks::test {
namespace {

// Bytes read so far from one stream, as the distance of its cursor from its start.
std::uint32_t Consumed(const LoaderState& state, int stream) {
  return state.cursor[stream] - state.streamStart[stream];
}

class InterpreterTest : public SongTest {
 protected:
  // Runs the top-level list on a bare loader state, so its cursors can be read.
  std::unique_ptr<LoaderState> Run(const ContainerWriter& w) {
    // Kept in a member, so the container's bytes outlive the state returned to the test.
    bytes_ = Bytes(w);
    auto state = ParsedState(bytes_);
    // The state borrows the fixture's song, arena, options and object table, so it must not be
    // used beyond the test. A test that needs sources sets them in options_ before calling Run.
    state->song = &song_;
    state->arena = &arena_;
    state->options = &options_;
    state->objects = objects_;
    EXPECT_TRUE(RunCommandList(*state, Context{})) << state->error.Text();
    return state;
  }

  LoadOptions options_;
  ObjectRecord objects_[kMaxObjects] = {};
};

// A synth with channel 0 and its patch 0 begun, for a layer to follow.
void BeginFirstPatch(ContainerWriter& w) {
  // Leaves three lists open. A caller closes patch, channel, synth and the top level with four End
  // calls, plus one for each layer or player still open.
  BeginSynth(w, 1.0f);
  BeginChannel(w, 0, ChannelSettings{});
  BeginPatch(w, 0);
}

TEST_F(InterpreterTest, EveryListConsumesOneCodeAndOneArgument) {
  {
    SCOPED_TRACE("an empty top-level list");
    ContainerWriter w;
    w.End();
    BeginSynth(w, 1.0f);  // after the list's end: never read
    w.End();
    auto state = Run(w);
    // Reading the end command takes its one-byte code and its two-byte argument; the synth written
    // after it stays untouched.
    EXPECT_EQ(Consumed(*state, sCommandCode), 1u);
    EXPECT_EQ(Consumed(*state, sCommandArgument), 2u);
    EXPECT_EQ(song_.synth, nullptr);
  }
  {
    SCOPED_TRACE("a synth, a channel and an empty patch: codes 47 48 55 0 0 0 0");
    ContainerWriter w;
    BeginSynth(w, 1.0f);
    BeginChannel(w, 3, ChannelSettings{});
    BeginPatch(w, 0);
    w.End();
    w.End();
    w.End();
    w.End();
    w.Begin(kCmdSynth);  // never read
    auto state = Run(w);
    // Three commands and the four ends that close them make 7 code bytes and 7 x 2 = 14 argument
    // bytes.
    EXPECT_EQ(Consumed(*state, sCommandCode), 7u);
    EXPECT_EQ(Consumed(*state, sCommandArgument), 14u);
    ASSERT_NE(song_.synth, nullptr);
    EXPECT_EQ(song_.stats.channelsConfigured, 1u << 3);
    // Beginning a patch switches its layers off until its list configures them. Patch 1 was not
    // begun, so its first layer keeps the enabled default.
    EXPECT_EQ(song_.synth->channels[3].patches[0].layers[0].enabled, 0);
    EXPECT_EQ(song_.synth->channels[3].patches[0].layers[1].enabled, 0);
    EXPECT_EQ(song_.synth->channels[3].patches[1].layers[0].enabled, 1);
  }
}

// Three compressed samples of equal sizes: two siblings, and one nested in
// the second. The scratch of each is gone before the next command runs, so
// all three copy their bytes to the same Arena address.
TEST_F(InterpreterTest, ScratchIsReleasedBetweenSiblingsAndBeforeNestedCommands) {
  const std::vector<std::uint8_t> format = {1, 2, 3};
  const std::vector<std::uint8_t> data = {4, 5, 6, 7, 8};
  ContainerWriter w;
  BeginCompressedSample(w, format, data);
  w.End();
  BeginCompressedSample(w, format, data);
  BeginCompressedSample(w, format, data);
  w.End();
  w.End();
  w.End();
  RecordingSources sources;
  options_.sources = &sources;
  // Taken before the run: scratch that is properly released puts the samples' bytes back at this
  // address.
  std::uint8_t* before = ArenaMark(arena_);
  auto state = Run(w);

  ASSERT_EQ(sources.formatAddresses.size(), 3u);
  EXPECT_EQ(sources.formatAddresses[0], before);
  EXPECT_EQ(sources.formatAddresses[1], before);
  // The nested sample is the telling case. Had its parent still held scratch while the nested list
  // ran, this copy would lie further up.
  EXPECT_EQ(sources.formatAddresses[2], before);
  EXPECT_EQ(ArenaMark(arena_), before);
  EXPECT_EQ(sources.formats[2], format);
  EXPECT_EQ(sources.datas[2], data);
  // Numbers are given as the commands begin, so the nested sample comes after its parent.
  EXPECT_EQ(sources.objectIndices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(state->objectCount, 3u);
}

TEST_F(SongTest, CompressedSampleHandsOnTheContextItWasGiven) {
  {
    SCOPED_TRACE("under a channel: its patches can be configured");
    ContainerWriter w;
    BeginSynth(w, 1.0f);
    BeginChannel(w, 2, ChannelSettings{});
    BeginCompressedSample(w, {}, {});
    BeginPatch(w, 1);
    // Five ends: patch, sample, channel, synth and top level. The patch sits inside the sample, so
    // it finds its channel only if the sample passes its context on.
    w.End();
    w.End();
    w.End();
    w.End();
    w.End();
    ASSERT_TRUE(Load(w)) << error_.Text();
    EXPECT_EQ(LoadedSynth().channels[2].patches[1].layers[0].enabled, 0);
  }
  {
    SCOPED_TRACE("at the top level: the nested context is null");
    ContainerWriter w;
    BeginCompressedSample(w, {}, {});
    BeginPatch(w, 1);
    w.End();
    w.End();
    w.End();
    ASSERT_FALSE(Load(w));
    EXPECT_EQ(error_.command, "CmdPatch");
    EXPECT_EQ(error_.stream, sCommandCode);
    // The code stream follows the two 4-byte sizes; the patch is its second code.
    EXPECT_EQ(error_.offset, kHeaderSize + 8 + 1);
    // With a header of 1316 bytes, 1316 + 8 + 1 = 1325. The number is spelled out in the text, so
    // this line has to change if the header's size does.
    EXPECT_EQ(error_.detail, "at byte 1325: needs a Channel to act on, but its context is null");
  }
}

TEST_F(SongTest, SamplePlayerArgumentSelectsThePlayerAnyIndexAboveOneTheThird) {
  struct Case {
    std::uint32_t argument;
    int player;
  };
  // 65535 is the largest value a two-byte argument can hold. Indices past the end must land on
  // player 2 and not write outside the three players.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {5, 2}, {200, 2}, {65535, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    ContainerWriter w;
    BeginFirstPatch(w);
    BeginLayer(w, 0, LayerSettings{});
    SamplePlayerSettings settings;
    settings.rateScale = 2.5f;
    settings.loopStart = 7;
    settings.loopEnd = 70;
    settings.loopMode = 2;
    w.Begin(kCmdSamplePlayer, c.argument);
    w.Float(sRateScale, settings.rateScale);
    w.Int(sLoopStart, settings.loopStart);
    w.Int(sLoopEnd, settings.loopEnd);
    w.Int(sLoopMode, settings.loopMode);
    // Reference 0 means no sample, so this song needs no object.
    w.Ref(sSource, 0);
    // Closes player, layer, patch, channel, synth and top level.
    for (int i = 0; i < 6; ++i) w.End();
    ASSERT_TRUE(Load(w)) << error_.Text();
    const Layer& layer = LoadedSynth().channels[0].patches[0].layers[0];
    // The rate of a player that no command has set: 44100 over the frequency of note 60, divided
    // in double and then rounded to float.
    const float defaultRate = F(44100.0 / D(NoteFrequencyTable[60]));
    for (int p = 0; p < 3; ++p) {
      const SamplePlayer& player = layer.players[p];
      // Checks all three players, so a command that reached the wrong one fails twice: the target
      // lacks the values and another has them.
      EXPECT_EQ(player.rateScale, p == c.player ? 2.5f : defaultRate) << p;
      EXPECT_EQ(player.loopStart, p == c.player ? 7u : 0u) << p;
      EXPECT_EQ(player.loopEnd, p == c.player ? 70u : 0u) << p;
      EXPECT_EQ(player.loopMode, p == c.player ? 2u : 0u) << p;
    }
  }
}

class ObjectTest : public SongTest {
 protected:
  // A compressed sample, then a synth whose channel 0 patch 0 has two layers:
  // the first's players 0 and 1 refer to reference0, the second's player 0
  // to reference1.
  bool LoadWithReferences(std::uint16_t reference0, std::uint16_t reference1, SampleSources* sources) {
    ContainerWriter w;
    BeginCompressedSample(w, std::vector<std::uint8_t>{0x31, 0}, std::vector<std::uint8_t>{9, 9, 9});
    // Closes the sample before the synth begins. It is then the song's only object, and reference
    // 1 names it.
    w.End();
    BeginFirstPatch(w);
    LayerSettings layer;
    layer.type = kLayerCompressedSample;
    BeginLayer(w, 0, layer);
    SamplePlayerSettings player;
    player.source = reference0;
    BeginSamplePlayer(w, 0, player);
    w.End();
    BeginSamplePlayer(w, 1, player);
    w.End();
    w.End();
    BeginLayer(w, 1, layer);
    player.source = reference1;
    BeginSamplePlayer(w, 0, player);
    w.End();
    w.End();
    // The layers and players are closed already; these end the patch, channel, synth and top
    // level.
    for (int i = 0; i < 4; ++i) w.End();
    return Load(w, sources);
  }
};

TEST_F(ObjectTest, ReferencesAreOneBasedAndZeroGivesNoSample) {
  RecordingSources sources;
  // The extremes of 16-bit samples, zero and a half-scale value, to pin down the scale and the
  // missing clamp.
  sources.decoded = {0, 32767, -32768, 16384};
  ASSERT_TRUE(LoadWithReferences(1, 0, &sources)) << error_.Text();

  ASSERT_EQ(song_.objectCount, 1u);
  EXPECT_EQ(song_.objects[0].kind, kObjectCompressedSample);
  const auto& sample = *static_cast<const CompressedSample*>(song_.objects[0].payload);
  EXPECT_EQ(sample.formatSize, 2u);
  EXPECT_EQ(sample.dataSize, 3u);
  ASSERT_EQ(sample.sampleCount, 4u);
  EXPECT_EQ(sample.samples[0], 0.0f);
  // The scale is about 1 / 32767, so 32767 becomes exactly 1 while -32768 falls slightly below -1.
  EXPECT_EQ(sample.samples[1], 1.0f);
  EXPECT_EQ(sample.samples[2], F(-32768.0 * D(3.0518509e-05f)));  // about -1.0000305, not clamped
  EXPECT_LT(sample.samples[2], -1.00003f);
  EXPECT_EQ(sample.samples[3], F(16384.0 * D(3.0518509e-05f)));

  const Patch& patch = LoadedSynth().channels[0].patches[0];
  const SamplePlayer& first = patch.layers[0].players[0];
  EXPECT_EQ(first.source, &song_.objects[0]);
  // The player points at the object's own sample buffer and holds no copy, so the object must live
  // as long as the player is used.
  EXPECT_EQ(first.samples, sample.samples);
  EXPECT_EQ(first.sampleCount, 4u);
  // Only the first player takes samples from its source.
  const SamplePlayer& bank = patch.layers[0].players[1];
  EXPECT_EQ(bank.source, &song_.objects[0]);
  EXPECT_EQ(bank.samples, nullptr);
  const SamplePlayer& none = patch.layers[1].players[0];
  EXPECT_EQ(none.source, nullptr);
  EXPECT_EQ(none.samples, nullptr);
  EXPECT_EQ(none.sampleCount, 0u);
}

TEST_F(ObjectTest, AnUndecodableSampleIsEmpty) {
  RecordingSources sources;  // decodes to nothing
  // Two ways to have no audio: a source that returns nothing, and no source at all. Both must load
  // without an error.
  for (SampleSources* s : {static_cast<SampleSources*>(&sources), static_cast<SampleSources*>(nullptr)}) {
    ASSERT_TRUE(LoadWithReferences(1, 1, s)) << error_.Text();
    const auto& sample = *static_cast<const CompressedSample*>(song_.objects[0].payload);
    EXPECT_EQ(sample.sampleCount, 0u);
    EXPECT_EQ(sample.samples, nullptr);
    const SamplePlayer& player = LoadedSynth().channels[0].patches[0].layers[0].players[0];
    // The reference still resolves to the object; just its samples are missing.
    EXPECT_EQ(player.source, &song_.objects[0]);
    EXPECT_EQ(player.samples, nullptr);
    EXPECT_EQ(player.sampleCount, 0u);
  }
}

TEST_F(ObjectTest, AReferenceAheadOfTheObjectsMadeIsRefused) {
  // One object exists when the second layer's player asks for number 2, so the load fails there
  // although reference 1 was valid.
  ASSERT_FALSE(LoadWithReferences(1, 2, nullptr));
  EXPECT_EQ(error_.command, "CmdSamplePlayer");
  EXPECT_EQ(error_.stream, sSource);
  // A failed load publishes nothing, not even the parts that were read before the error.
  EXPECT_EQ(song_.synth, nullptr);
  EXPECT_EQ(song_.objects, nullptr);
}

TEST_F(SongTest, SynthAndChannelTakeTheirValues) {
  ContainerWriter w;
  BeginSynth(w, 0.75f);
  ChannelSettings settings;
  settings.polyphony = 8;
  settings.pan = 0.25f;
  settings.volume = 0.625f;
  // Each entry picks the patch for twelve notes: entry 5 covers notes 60 to 71. Entry 10 covers
  // 120 to 127, the last of the 128 notes, so entry 11 is stored but selects nothing.
  const std::uint32_t keymap[12] = {3, 3, 0, 0, 0, 1, 1, 2, 2, 2, 4, 5};
  std::copy(std::begin(keymap), std::end(keymap), settings.keymap);
  BeginChannel(w, 9, settings);
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();

  const Synth& synth = LoadedSynth();
  EXPECT_EQ(synth.masterGain, 0.75f);
  const Channel& channel = synth.channels[9];
  EXPECT_EQ(channel.polyphony, 8u);
  EXPECT_EQ(channel.pan, 0.25f);
  EXPECT_EQ(channel.volume, 0.625f);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(channel.keymap[i], keymap[i]);
  struct Range {
    int first, last, patch;
  };
  // Neighbouring equal entries are merged into ranges: entries 2, 3 and 4 are all 0, which gives
  // notes 24 to 59 patch 0.
  for (const Range& r : {Range{0, 23, 3}, Range{24, 59, 0}, Range{60, 83, 1}, Range{84, 119, 2}, Range{120, 127, 4}})
    for (int n = r.first; n <= r.last; ++n) EXPECT_EQ(channel.notePatch[n], &channel.patches[r.patch]) << n;
  // The voice lists are relinked with the song's polyphony at the end.
  EXPECT_EQ(channel.voiceHead, &channel.voices[0]);
  // With a polyphony of 8 the list runs from voice 0 to voice 7.
  EXPECT_EQ(channel.voiceTail, &channel.voices[7]);

  // A channel the song leaves out keeps its defaults and is still active.
  const Channel& untouched = synth.channels[0];
  EXPECT_EQ(untouched.polyphony, 1u);
  EXPECT_EQ(untouched.pan, 0.5f);
  EXPECT_EQ(untouched.volume, 0.5f);
  EXPECT_EQ(untouched.active, 1);

  // One bit per channel number, so channel 9 alone gives 512.
  EXPECT_EQ(song_.stats.channelsConfigured, 1u << 9);
  EXPECT_EQ(song_.stats.commandCounts[kCmdSynth], 1u);
  EXPECT_EQ(song_.stats.commandCounts[kCmdChannel], 1u);
  // The ends of the channel, the synth and the top level.
  EXPECT_EQ(song_.stats.commandCounts[kCmdEnd], 3u);
  // masterGain, polyphony, volume, pan, keymap, codes, arguments.
  EXPECT_EQ(song_.stats.streamsInUse, 7u);
}

TEST_F(SongTest, PanOutsideTheStereoFieldIsPulledToItsEdge) {
  struct Case {
    float pan;
    float expected;
  };
  // Values on the edges stay as they are. NaN has no nearer edge, so it gets the centre, 0.5.
  const Case cases[] = {{-0.5f, 0.0f}, {1.5f, 1.0f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0.25f, 0.25f},
                        {-INFINITY, 0.0f}, {INFINITY, 1.0f}, {NAN, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pan);
    ContainerWriter w;
    // Stores the pan as plain 32-bit floats, so that the infinities and NaN reach the loader as
    // written.
    w.SetFormat(sPan, kReadFloat1, kElemF32);
    BeginSynth(w, 1.0f);
    ChannelSettings settings;
    settings.pan = c.pan;
    BeginChannel(w, 4, settings);
    w.End();
    w.End();
    w.End();
    ASSERT_TRUE(Load(w)) << error_.Text();
    EXPECT_EQ(LoadedSynth().channels[4].pan, c.expected);
  }
}

TEST_F(SongTest, EffectCommandsSwitchTheirEffectOnAndFillItsFields) {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  BeginChannel(w, 1, ChannelSettings{});
  // Every effect gets its own values, and the flags are read back one by one, so an effect that
  // filled another's fields would show.
  BeginChannelFilter(w, 0.25f, 0.5f, 2);
  BeginChorus(w, 0.125f, 0.375f, 0.625f);
  BeginEchoDelay(w, 0.5f, 0.25f, 0.75f);
  BeginDistortion(w, 3, 0.5f);
  BeginVocoder(w, 0.875f, -0.25f);
  BeginReverb(w, 0.125f, 0.25f, 0.375f, 0.5f);
  for (int i = 0; i < 6; ++i) w.End();  // each effect nests the next: they hand on the channel
  BeginPatch(w, 0);
  w.End();
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const Channel& channel = LoadedSynth().channels[1];
  EXPECT_EQ(channel.channelFilter.enabled, 1);
  EXPECT_EQ(channel.channelFilter.cutoff, 0.25f);
  EXPECT_EQ(channel.channelFilter.resonance, 0.5f);
  EXPECT_EQ(channel.channelFilter.filterType, 2);
  EXPECT_EQ(channel.chorus.enabled, 1);
  EXPECT_EQ(channel.chorus.delayLow, 0.125f);
  EXPECT_EQ(channel.chorus.delayHigh, 0.375f);
  EXPECT_EQ(channel.chorus.wet, 0.625f);
  EXPECT_EQ(channel.echoDelay.enabled, 1);
  EXPECT_EQ(channel.echoDelay.echoTime, 0.5f);
  EXPECT_EQ(channel.echoDelay.feedback, 0.25f);
  EXPECT_EQ(channel.echoDelay.wet, 0.75f);
  EXPECT_EQ(channel.distortion.enabled, 1);
  EXPECT_EQ(channel.distortion.mode, 3);
  EXPECT_EQ(channel.distortion.amount, 0.5f);
  EXPECT_EQ(channel.vocoder.enabled, 1);
  EXPECT_EQ(channel.vocoder.outputGain, 0.875f);
  EXPECT_EQ(channel.vocoder.follow, -0.25f);
  EXPECT_EQ(channel.reverb.enabled, 1);
  EXPECT_EQ(channel.reverb.mix, 0.125f);
  EXPECT_EQ(channel.reverb.roomSize, 0.25f);
  EXPECT_EQ(channel.reverb.damping, 0.375f);
  EXPECT_EQ(channel.reverb.outputGain, 0.5f);
  EXPECT_EQ(channel.patches[0].layers[0].enabled, 0);

  // All six flags on channel 0 must be off: the commands act on the channel they are nested in,
  // not on the others.
  const Channel& other = LoadedSynth().channels[0];
  EXPECT_EQ(other.channelFilter.enabled + other.chorus.enabled + other.echoDelay.enabled +
                other.distortion.enabled + other.vocoder.enabled + other.reverb.enabled,
            0);
}

// The float settings all differ, so two fields read in the wrong order can't cancel out. They are
// sums of powers of two, so the exact comparisons hold.
LayerSettings DistinctLayer() {
  LayerSettings s;
  s.type = 2;
  s.shape = 0.125f;
  s.glide = 0.25f;
  s.fineTune = -0.5f;
  s.attack = 0.375f;
  s.decay = 0.5f;
  s.sustain = 0.625f;
  s.release = 0.75f;
  s.layerGain = 0.875f;
  s.tremoloOn = 1;
  s.tremoloWave = 3;
  s.tremoloRate = 1000;
  s.vibratoOn = 1;
  s.vibratoWave = 4;
  s.vibratoRate = 2000;
  s.vibratoDepth = 0.0625f;
  s.filterResonance = 0.1875f;
  s.filterCutoff = 0.3125f;
  s.filterMode = 1;
  s.filterFollow = 0;
  s.transpose = -12;
  s.rootOffset = 7;
  s.oscOn[0] = 1;
  s.oscOn[1] = 0;
  s.oscOn[2] = 1;
  s.text = "abcdefgh";
  return s;
}

TEST_F(SongTest, LayerTakesItsParametersInRecordOrder) {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  BeginChannel(w, 0, ChannelSettings{});
  // Patch 5 and layer 1 are used instead of zeros, so a lost index can't go unnoticed.
  BeginPatch(w, 5);
  BeginLayer(w, 1, DistinctLayer());
  for (int i = 0; i < 5; ++i) w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();

  const Patch& patch = LoadedSynth().channels[0].patches[5];
  EXPECT_EQ(patch.layers[0].enabled, 0) << "a patch sounds only the layers its list configures";
  const Layer& l = patch.layers[1];
  EXPECT_EQ(l.enabled, 1);
  EXPECT_EQ(l.type, 2);
  EXPECT_EQ(l.shape, 0.125f);
  EXPECT_EQ(l.glide, 0.25f);
  EXPECT_EQ(l.fineTune, -0.5f);
  EXPECT_EQ(l.attack, 0.375f);
  EXPECT_EQ(l.decay, 0.5f);
  EXPECT_EQ(l.sustain, 0.625f);
  EXPECT_EQ(l.release, 0.75f);
  EXPECT_EQ(l.layerGain, 0.875f);
  EXPECT_EQ(l.tremoloOn, 1);
  EXPECT_EQ(l.tremoloWave, 3);
  EXPECT_EQ(l.tremoloRate, 1000u);
  EXPECT_EQ(l.vibratoOn, 1);
  EXPECT_EQ(l.vibratoWave, 4);
  EXPECT_EQ(l.vibratoRate, 2000u);
  EXPECT_EQ(l.vibratoDepth, 0.0625f);
  EXPECT_EQ(l.filterResonance, 0.1875f);
  EXPECT_EQ(l.filterCutoff, 0.3125f);
  EXPECT_EQ(l.filterMode, 1);
  EXPECT_EQ(l.filterFollow, 0);
  EXPECT_EQ(l.transpose, -12);
  EXPECT_EQ(l.rootOffset, 7);
  // The three settings fill oscillators 1 to 3, and oscillator 0 is on without one. Settings 1, 0,
  // 1 therefore read back as 1, 1, 0, 1.
  EXPECT_EQ(l.oscOn[0], 1);
  EXPECT_EQ(l.oscOn[1], 1);
  EXPECT_EQ(l.oscOn[2], 0);
  EXPECT_EQ(l.oscOn[3], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.text)), "abcdefgh");
  // No player command follows, so the player keeps its default rate.
  EXPECT_EQ(l.players[2].rateScale, F(44100.0 / D(NoteFrequencyTable[60])));
}

TEST_F(SongTest, FirstOscillatorIsSwitchedOnWhateverTheSongHeld) {
  ContainerWriter w;
  BeginFirstPatch(w);
  LayerSettings settings;
  BeginLayer(w, 0, settings);
  w.End();
  BeginLayer(w, 0, settings);  // configured twice: still on
  for (int i = 0; i < 5; ++i) w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  EXPECT_EQ(LoadedSynth().channels[0].patches[0].layers[0].oscOn[0], 1);
}

TEST_F(SongTest, ALayerConfiguredTwiceKeepsTheOlderTextBeyondTheNewWords) {
  ContainerWriter w;
  BeginFirstPatch(w);
  LayerSettings settings;
  // The speech type makes the source receive the text, so the test sees both the stored bytes and
  // what was to be spoken.
  settings.type = kLayerSpeech;
  settings.text = "abcdefgh";
  BeginLayer(w, 0, settings);
  w.End();
  settings.text = "xy";
  BeginLayer(w, 0, settings);
  for (int i = 0; i < 5; ++i) w.End();
  RecordingSources sources;
  ASSERT_TRUE(Load(w, &sources)) << error_.Text();
  const Layer& layer = LoadedSynth().channels[0].patches[0].layers[0];
  // Text is stored in four-byte words. "xy" padded with two zeros replaces "abcd", and "efgh"
  // stays. The length of 8 is given because the zeros would otherwise end the string early.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(layer.text), 8), std::string("xy\0\0efgh", 8));
  // The source gets the text up to its first zero, so the leftover "efgh" is not spoken.
  EXPECT_EQ(sources.texts, (std::vector<std::string>{"abcdefgh", "xy"}));
}

TEST_F(SongTest, SpeechLayersGetClampedSamplesFromTheSource) {
  RecordingSources sources;
  sources.speech = {-32768, 32767, 16384, 0, -1};
  ContainerWriter w;
  BeginFirstPatch(w);
  LayerSettings settings;
  settings.type = kLayerSpeech;
  settings.text = "hello\r";
  BeginLayer(w, 0, settings);
  SamplePlayerSettings player;
  player.rateScale = 3.0f;
  player.loopMode = 1;
  BeginSamplePlayer(w, 2, player);  // applies after the speech is rendered
  for (int i = 0; i < 6; ++i) w.End();
  ASSERT_TRUE(Load(w, &sources)) << error_.Text();

  ASSERT_EQ(sources.texts, std::vector<std::string>{"hello\r"});
  const SamplePlayer& speech = LoadedSynth().channels[0].patches[0].layers[0].players[2];
  ASSERT_EQ(speech.sampleCount, 5u);
  // -32768 would scale to about -1.0000305. Speech is clamped to -1 here, unlike a compressed
  // sample, which keeps the excess.
  EXPECT_EQ(speech.samples[0], -1.0f);
  EXPECT_EQ(speech.samples[1], 1.0f);
  EXPECT_EQ(speech.samples[2], F(16384.0 * D(3.0518509e-05f)));
  EXPECT_EQ(speech.samples[3], 0.0f);
  EXPECT_EQ(speech.samples[4], F(-1.0 * D(3.0518509e-05f)));
  // The player command sets the rate and loop mode and leaves the speech samples in place.
  EXPECT_EQ(speech.rateScale, 3.0f);
  EXPECT_EQ(speech.loopMode, 1u);
}

TEST_F(SongTest, BankLayersConvertTheirByteRangeOfTheImage) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::uint32_t length;
    std::vector<float> samples;
  };
  // The image is 4194304 bytes, so an offset of 4194302 leaves room for one sample inside it; the
  // other three of the eight bytes' four samples lie beyond.
  const Case cases[] = {
      {"three samples", 0, 6, {-1.0f, F(32767.0 / 32768.0), 0.5f}},
      {"an odd last byte is dropped", 0, 3, {-1.0f}},
      {"one byte gives nothing", 0, 1, {}},
      {"no bytes give nothing", 2, 0, {}},
      {"an odd offset", 1, 4, {F(-128.0 / 32768.0), F(127.0 / 32768.0)}},
      {"bytes past the bank file read as zero", 6, 6, {F(17.0 / 32768.0), 0.0f, 0.0f}},
      {"a range reaching past the 4 MiB image reads zeros beyond it", 4194302, 8, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"a range starting past the image reads zeros", 4294967290u, 4, {0.0f, 0.0f}},
  };
  RecordingSources sources;
  // Pairs are read low byte first and divided by 32768: 00 80 is -32768, or -1, and 00 40 is
  // 16384, or 0.5. From offset 1 the pairs become 80 FF, which is -128, and 7F 00, which is 127.
  sources.bank = {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x11};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerWriter w;
    BeginFirstPatch(w);
    LayerSettings settings;
    settings.type = kLayerBankSample;
    settings.bankOffset = c.offset;
    settings.bankLength = c.length;
    BeginLayer(w, 0, settings);
    for (int i = 0; i < 5; ++i) w.End();
    ASSERT_TRUE(Load(w, &sources)) << error_.Text();
    const SamplePlayer& bank = LoadedSynth().channels[0].patches[0].layers[0].players[1];
    ASSERT_EQ(bank.sampleCount, c.samples.size());
    // An empty range must leave a null pointer as well as a count of zero.
    if (c.samples.empty()) {
      EXPECT_EQ(bank.samples, nullptr);
    }
    for (std::size_t i = 0; i < c.samples.size(); ++i) EXPECT_EQ(bank.samples[i], c.samples[i]) << i;
  }
}

TEST_F(SongTest, ABankRangeIsNeverLongerThanTheImage) {
  RecordingSources sources;
  sources.bank = {0x00, 0x40};
  ContainerWriter w;
  BeginFirstPatch(w);
  LayerSettings settings;
  settings.type = kLayerBankSample;
  // Asks for nearly 4 GiB. The length is cut to the image's 4194304 bytes, which gives 2097152
  // samples and not an allocation of the requested size.
  settings.bankLength = 0xFFFFFFFF;
  BeginLayer(w, 0, settings);
  for (int i = 0; i < 5; ++i) w.End();
  ASSERT_TRUE(Load(w, &sources)) << error_.Text();
  const SamplePlayer& bank = LoadedSynth().channels[0].patches[0].layers[0].players[1];
  ASSERT_EQ(bank.sampleCount, 4194304u / 2);
  EXPECT_EQ(bank.samples[0], 0.5f);
  // The bank supplies just two bytes; the rest of the image reads as zero.
  EXPECT_EQ(bank.samples[bank.sampleCount - 1], 0.0f);
}

// Reading the bank costs a few megabytes: a song asks for it once, when its
// first layer plays from it, and a song without such layers never does.
TEST_F(SongTest, TheBankIsAskedForOnceAndOnlyByASongThatPlaysFromIt) {
  struct Case {
    const char* name;
    std::int32_t types[2];
    int requests;
  };
  const Case cases[] = {
      {"oscillator layers", {0, 4}, 0},
      {"an oscillator and a bank layer", {0, kLayerBankSample}, 1},
      {"two bank layers", {kLayerBankSample, kLayerBankSample}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSources sources;
    sources.bank = {0x00, 0x40};
    ContainerWriter w;
    BeginFirstPatch(w);
    for (int k = 0; k < 2; ++k) {
      LayerSettings settings;
      settings.type = c.types[k];
      settings.bankLength = 2;
      BeginLayer(w, k, settings);
      // The first layer is closed here so the second becomes its sibling; the second is closed by
      // the first of the five ends below.
      if (k == 0) w.End();
    }
    for (int i = 0; i < 5; ++i) w.End();
    ASSERT_TRUE(Load(w, &sources)) << error_.Text();
    EXPECT_EQ(sources.bankRequests, c.requests);
    const Layer& second = LoadedSynth().channels[0].patches[0].layers[1];
    // Two bytes make one sample. An oscillator layer carries the same bank length, but its type
    // makes it ignored.
    EXPECT_EQ(second.players[1].sampleCount, c.types[1] == kLayerBankSample ? 1u : 0u);
  }
}

TEST_F(SongTest, WithoutSourcesSpeechAndBankPlayersStayEmpty) {
  ContainerWriter w;
  BeginFirstPatch(w);
  LayerSettings settings;
  settings.type = kLayerSpeech;
  settings.text = "hi\r";
  BeginLayer(w, 0, settings);
  w.End();
  settings.type = kLayerBankSample;
  settings.bankLength = 100;
  BeginLayer(w, 1, settings);
  for (int i = 0; i < 5; ++i) w.End();
  // Load gets no sources here. Missing speech and bank data must leave the players empty without
  // failing the song.
  ASSERT_TRUE(Load(w)) << error_.Text();
  const Patch& patch = LoadedSynth().channels[0].patches[0];
  EXPECT_EQ(patch.layers[0].players[2].samples, nullptr);
  EXPECT_EQ(patch.layers[0].players[2].sampleCount, 0u);
  EXPECT_EQ(patch.layers[1].players[1].samples, nullptr);
  EXPECT_EQ(patch.layers[1].players[1].sampleCount, 0u);
}

TEST_F(SongTest, ALaterSynthReplacesThePublishedOne) {
  RecordingSources sources;
  sources.bank = {0x00, 0x40};
  sources.speech = {100};
  ContainerWriter w;
  // The two synths are siblings in the top-level list, alike except for their gain, which tells
  // which one was published.
  for (float gain : {1.5f, 2.5f}) {
    BeginSynth(w, gain);
    BeginChannel(w, 0, ChannelSettings{});
    BeginPatch(w, 0);
    LayerSettings settings;
    settings.type = kLayerBankSample;
    settings.bankLength = 2;
    BeginLayer(w, 0, settings);
    w.End();
    settings.type = kLayerSpeech;
    BeginLayer(w, 1, settings);
    // Closes the second layer, the patch, the channel and the synth; the top-level list stays open
    // for the next round.
    for (int i = 0; i < 4; ++i) w.End();
  }
  w.End();
  ASSERT_TRUE(Load(w, &sources)) << error_.Text();
  EXPECT_EQ(LoadedSynth().masterGain, 2.5f);
  // The replacement must have its own layers filled from the bank, not just its gain.
  EXPECT_EQ(LoadedSynth().channels[0].patches[0].layers[0].players[1].samples[0], 0.5f);
  // Both synth commands ran, so the first was replaced and not skipped.
  EXPECT_EQ(song_.stats.commandCounts[kCmdSynth], 2u);
}

}  // namespace
}  // namespace ks::test
