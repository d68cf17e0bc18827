/*
 * Checks the state a synth starts from and the functions that put parts of it back: the whole
 * synth, a channel, its voices, a patch, a layer's note state. Each test has a synth of its own.
 * Most dirty some fields, call one function and compare, looking at what must change and often at
 * what must survive. Two tables derived from other fields get tests as well: the patch for each
 * note, filled from the keymap, and the linked list of voices, built from the polyphony.
 */
#include "engine/synth/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine/dsp/random.h"
#include "engine/dsp/tables.h"
#include "heap_synth.h"

namespace ks {
namespace {

TEST(SynthRecords, ResetGivesEveryChannelItsDefaults) {
  HeapSynth synth;
  EXPECT_EQ(synth->masterGain, 6.0f);
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(c);
    const Channel& ch = synth->channels[c];
    EXPECT_EQ(ch.polyphony, 1u);
    EXPECT_EQ(ch.pan, 0.5f);
    EXPECT_EQ(ch.volume, 0.5f);
    EXPECT_EQ(ch.channelGain, 1.0f);
    EXPECT_EQ(ch.active, 1);
    EXPECT_EQ(ch.wasActive, 0);
    EXPECT_EQ(ch.monoMode, 0);
    for (int n = 0; n < kNotes; ++n) {
      // ASSERT rather than EXPECT: a wrong table ends the test at its first bad note instead of
      // reporting every note of every channel.
      ASSERT_EQ(ch.notePatch[n], &ch.patches[0]) << n;
      ASSERT_EQ(ch.noteVoice[n], nullptr) << n;
      ASSERT_EQ(ch.controllerValues[n], 0.0f) << n;
    }
    for (const Patch& patch : ch.patches) {
      EXPECT_EQ(patch.layers[0].enabled, 1);
      EXPECT_EQ(patch.layers[1].enabled, 0);
      EXPECT_EQ(patch.layers[0].type, 4);
      EXPECT_EQ(patch.layers[0].layerGain, 0.4f);
      EXPECT_EQ(patch.layers[0].oscOn[0], 1);
    }
    for (const Voice& voice : ch.voices) {
      EXPECT_EQ(voice.active, 0);
      EXPECT_EQ(voice.trigger, 0);
    }
    // Each effect got its own defaults and stays off until the song enables it.
    EXPECT_EQ(ch.channelFilter.cutoff, 0.5f);
    EXPECT_EQ(ch.channelFilter.resonance, 0.3f);
    EXPECT_EQ(ch.chorus.delayLow, 0.3f);
    EXPECT_EQ(ch.echoDelay.echoTime, 0.4f);
    EXPECT_EQ(ch.distortion.mode, 0);
    EXPECT_EQ(ch.distortion.amount, 0.9f);
    EXPECT_EQ(ch.vocoder.bandCount, 12);
    EXPECT_EQ(ch.reverb.mix, 0.7f);
    // One sum covers all six switches, so a failure says that some effect is on but not which.
    EXPECT_EQ(ch.channelFilter.enabled + ch.chorus.enabled + ch.echoDelay.enabled + ch.distortion.enabled +
                  ch.vocoder.enabled + ch.reverb.enabled,
              0);
    // With a polyphony of 1 the list holds a single voice, which is both its head and its tail.
    EXPECT_EQ(ch.voiceHead, &ch.voices[0]);
    EXPECT_EQ(ch.voiceTail, &ch.voices[0]);
  }
}

// A new synth's block is zero-filled, and only its defaults are written
// into it: it must be the same, byte for byte, as one reset over any bytes.
TEST(SynthRecords, TheDefaultsOfAZeroFilledSynthAreAResetOne) {
  auto* synth = static_cast<Synth*>(AllocAligned(sizeof(Synth)));
  ASSERT_NE(synth, nullptr);
  SetSynthDefaults(*synth);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(synth);
  // The bytes are copied out so that both passes can use the same block. A synth holds pointers
  // into itself (notePatch, voiceHead), so two synths at different addresses would differ even
  // with equal defaults.
  const std::vector<std::uint8_t> defaults(bytes, bytes + sizeof(Synth));
  // A non-zero fill makes any byte that ResetSynth fails to write show up in the comparison,
  // padding included.
  std::memset(static_cast<void*>(synth), 0xA5, sizeof(Synth));
  ResetSynth(*synth);
  EXPECT_TRUE(std::equal(defaults.begin(), defaults.end(), bytes));
  FreeAligned(synth);
}

// A synth's source has drawn the noise table from state 0, whatever state it
// had before the reset.
TEST(SynthRecords, TheRandomSourceStartsWhereDrawingTheNoiseTableLeftIt) {
  HeapSynth synth;
  RandomSource fromZero{0};
  // The count has to equal the draws the noise table takes; a table of another length needs this
  // number changed too.
  for (int i = 0; i < 2048; ++i) NextRandom(fromZero);
  EXPECT_EQ(synth->random.state, fromZero.state);
  synth->random.state = 12345;
  ResetSynth(*synth);
  EXPECT_EQ(synth->random.state, fromZero.state);
}

TEST(SynthRecords, KeymapSelectsPatchPerOctave) {
  HeapSynth synth;
  Channel& ch = synth->channels[2];
  // Each entry covers twelve notes, so note n takes entry n / 12: note 59 falls in entry 4 (patch
  // 0), note 60 in entry 5 (patch 1). Entry 10 covers only notes 120 to 127, and entry 11 would
  // begin at note 132, past the last one.
  const std::uint32_t keymap[kKeymapEntries] = {3, 3, 0, 0, 0, 1, 1, 2, 2, 2, 4, 5};
  std::copy(std::begin(keymap), std::end(keymap), ch.keymap);
  MapNotesToPatches(ch);

  struct Case {
    int first;
    int last;
    int patch;
  };
  const Case cases[] = {{0, 23, 3}, {24, 59, 0}, {60, 83, 1}, {84, 119, 2}, {120, 127, 4}};
  for (const Case& c : cases) {
    for (int n = c.first; n <= c.last; ++n) EXPECT_EQ(ch.notePatch[n], &ch.patches[c.patch]) << "note " << n;
  }
  // Patch 5 stands only in entry 11, so a note that reached it would show a wrong division.
  for (int n = 0; n < kNotes; ++n) EXPECT_NE(ch.notePatch[n], &ch.patches[5]) << "note " << n;
}

TEST(SynthRecords, LinkVoicesChainsTheUsedVoicesInIndexOrder) {
  HeapSynth synth;
  Channel& ch = synth->channels[0];

  ch.polyphony = 1;
  LinkVoices(ch);
  EXPECT_EQ(ch.voiceHead, &ch.voices[0]);
  EXPECT_EQ(ch.voiceTail, &ch.voices[0]);
  EXPECT_EQ(ch.voices[0].prev, nullptr);
  EXPECT_EQ(ch.voices[0].next, nullptr);

  // The steps build on each other: the links made here for eight voices are the ones the polyphony
  // of 3 below must leave in place beyond its tail.
  ch.polyphony = 8;
  LinkVoices(ch);
  EXPECT_EQ(ch.voiceHead, &ch.voices[0]);
  EXPECT_EQ(ch.voiceTail, &ch.voices[7]);
  EXPECT_EQ(ch.voices[3].prev, &ch.voices[2]);
  EXPECT_EQ(ch.voices[3].next, &ch.voices[4]);
  EXPECT_EQ(ch.voices[0].prev, nullptr);
  EXPECT_EQ(ch.voices[7].next, nullptr);

  // Voices past the polyphony keep whatever links they had.
  ch.polyphony = 3;
  LinkVoices(ch);
  EXPECT_EQ(ch.voiceTail, &ch.voices[2]);
  EXPECT_EQ(ch.voices[2].next, nullptr);
  EXPECT_EQ(ch.voices[5].prev, &ch.voices[4]);
  EXPECT_EQ(ch.voices[5].next, &ch.voices[6]);
}

TEST(SynthRecords, ChannelDefaultsLeaveVoicesAndLaterFieldsAlone) {
  HeapSynth synth;
  Channel& ch = synth->channels[1];
  ch.keymap[4] = 6;
  ch.polyphony = 5;
  ch.pan = 0.1f;
  ch.wasActive = 1;
  ch.patches[2].layers[1].enabled = 1;
  ch.patches[2].layers[0].glide = 0.9f;
  ch.voices[3].note = 71;
  ch.voices[3].active = 1;
  // The head stays on voice 3 although the polyphony goes back to 1: the defaults don't rebuild
  // the list, so it matches the polyphony again only after LinkVoices or ResetVoices.
  ch.voiceHead = &ch.voices[3];
  ch.noteVoice[71] = &ch.voices[3];
  ch.monoMode = 1;
  ch.controllerValues[5] = 0.25f;

  SetChannelDefaults(ch);

  EXPECT_EQ(ch.keymap[4], 0u);
  EXPECT_EQ(ch.polyphony, 1u);
  EXPECT_EQ(ch.pan, 0.5f);
  EXPECT_EQ(ch.wasActive, 0);
  EXPECT_EQ(ch.patches[2].layers[1].enabled, 0);
  EXPECT_EQ(ch.patches[2].layers[0].glide, 0.2f);
  EXPECT_EQ(ch.notePatch[60], &ch.patches[0]);

  EXPECT_EQ(ch.voices[3].note, 71);
  EXPECT_EQ(ch.voices[3].active, 1);
  EXPECT_EQ(ch.voiceHead, &ch.voices[3]);
  EXPECT_EQ(ch.noteVoice[71], &ch.voices[3]);
  EXPECT_EQ(ch.monoMode, 1);
  EXPECT_EQ(ch.controllerValues[5], 0.25f);
}

TEST(SynthRecords, ResetVoicesStopsEveryVoiceAndRelinks) {
  HeapSynth synth;
  Channel& ch = synth->channels[9];
  ch.polyphony = 4;
  // Dirties all the voices, not just the four in use, since the reset has to stop those past the
  // polyphony too.
  for (Voice& voice : ch.voices) {
    voice.note = 64;
    voice.velocity = 0.5f;
    voice.active = 1;
    voice.trigger = 1;
    voice.released = 1;
    voice.legato = 1;
    voice.patch.layers[0].shape = 0.6f;
  }
  ch.noteVoice[64] = &ch.voices[0];

  ResetVoices(*synth);

  for (const Voice& voice : ch.voices) {
    EXPECT_EQ(voice.note, 0);
    EXPECT_EQ(voice.velocity, 0.0f);
    EXPECT_EQ(voice.active, 0);
    EXPECT_EQ(voice.trigger, 0);
    EXPECT_EQ(voice.legato, 0);
    EXPECT_EQ(voice.released, 1);                    // kept
    EXPECT_EQ(voice.patch.layers[0].shape, 0.6f);  // kept
  }
  // A note must not go on pointing at a voice that has been stopped.
  EXPECT_EQ(ch.noteVoice[64], nullptr);
  EXPECT_EQ(ch.voiceHead, &ch.voices[0]);
  // The polyphony of 4 survives the reset and sets the new list's length, so the tail is voice 3.
  EXPECT_EQ(ch.voiceTail, &ch.voices[3]);
  EXPECT_EQ(ch.voices[3].next, nullptr);
  EXPECT_EQ(ch.voices[1].prev, &ch.voices[0]);
}

TEST(SynthRecords, ResetPatchEnablesOnlyTheFirstLayer) {
  HeapSynth synth;
  Patch& patch = synth->channels[0].patches[4];
  for (Layer& layer : patch.layers) {
    layer.enabled = 0;
    layer.type = 6;
    layer.release = 0.9f;
  }
  // Both switches now hold the opposite of their defaults, so the reset has to write each one;
  // left at 0, the second layer would pass without being touched.
  patch.layers[1].enabled = 1;

  ResetPatch(patch);

  EXPECT_EQ(patch.layers[0].enabled, 1);
  EXPECT_EQ(patch.layers[1].enabled, 0);
  for (const Layer& layer : patch.layers) {
    EXPECT_EQ(layer.type, 4);
    EXPECT_EQ(layer.release, 0.1f);
  }
}

TEST(SynthRecords, StartPatchNoteRestartsBothLayers) {
  HeapSynth synth;
  Patch& patch = synth->channels[0].patches[0];
  // The second layer is off by default and still has to restart: the function doesn't skip
  // disabled layers.
  for (Layer& layer : patch.layers) {
    layer.oscillators[0].phase = 0.3f;
    layer.oscillators[0].output = 0.7f;
    layer.shape = 0.45f;
  }

  StartPatchNote(patch);

  for (const Layer& layer : patch.layers) {
    EXPECT_EQ(layer.oscillators[0].phase, 0.0f);
    EXPECT_EQ(layer.oscillators[0].output, 0.0f);
    EXPECT_EQ(layer.shape, 0.45f);  // a parameter, not note state
  }
}

}  // namespace
}  // namespace ks
