/*
 * Feeds status and data bytes to a synth on the heap and checks which voice a note takes, what
 * that voice keeps or loses, and which fields a controller reaches. After sending, the tests
 * compare the channel's voice list, its note table and the voice records, which have to agree with
 * each other. Several tests first plant odd values, such as a phase of 0.5 or a cleared trigger,
 * so that an unwanted restart or copy shows. A reset channel links one voice; tests that need more
 * call SetPolyphony before sending notes.
 */
#include "engine/synth/dispatch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "heap_synth.h"

namespace ks {
namespace {

constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kController = 0xB0;

// A byte image of one channel, to show that an event changed nothing (or
// nothing but what it should).
std::vector<unsigned char> Snapshot(const Channel& ch) {
  // The image includes pointers and padding, so it is comparable only with another image of the
  // same channel object.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ch);
  return std::vector<unsigned char>(bytes, bytes + sizeof ch);
}

class EventDispatch : public ::testing::Test {
 protected:
  Channel& Ch(int c = 0) { return synth_->channels[c]; }

  void SetPolyphony(int polyphony, int c = 0) {
    // LinkVoices gets nothing but the channel, so the count has to be stored before the list is
    // built.
    Ch(c).polyphony = static_cast<std::uint32_t>(polyphony);
    LinkVoices(Ch(c));
  }

  void Send(std::uint8_t status, std::uint8_t a, std::uint8_t b) { DispatchEvent(*synth_, status, a, b); }

  // The list from head to tail as voice indices, checking the back links too.
  std::vector<int> ListOrder(int c = 0) {
    std::vector<int> order;
    const Voice* previous = nullptr;
    for (const Voice* v = Ch(c).voiceHead; v != nullptr; v = v->next) {
      EXPECT_EQ(v->prev, previous);
      order.push_back(static_cast<int>(v - Ch(c).voices));
      previous = v;
      // A list linked into a ring would never reach null; the walk gives up after kVoices + 1
      // entries, one more than a correct list can hold.
      if (order.size() > kVoices) break;
    }
    EXPECT_EQ(Ch(c).voiceTail, previous);
    return order;
  }

  HeapSynth synth_;
};

TEST_F(EventDispatch, VelocityIsScaledByOneOver128) {
  struct Case {
    std::uint8_t data;
    float velocity;
  };
  // The scale is 128, not 127, so full velocity stays below one: 127 / 128 = 0.9921875. The last
  // row has its top bit set; 228 & 127 gives 100, and 100 / 128 = 0.78125.
  const Case cases[] = {{1, 0.0078125f}, {64, 0.5f}, {127, 0.9921875f}, {0x80 | 100, 0.78125f}};
  for (const Case& c : cases) {
    Send(kNoteOn, 60, c.data);
    EXPECT_EQ(Ch().voices[0].velocity, c.velocity) << int(c.data);
  }
}

TEST_F(EventDispatch, StatusLowNibbleSelectsTheChannelAndDataIsMasked) {
  // The status byte is 0x93, so the note goes to channel 3, and data byte 188 loses its top bit to
  // become note 60.
  Send(kNoteOn | 3, 0x80 | 60, 100);
  EXPECT_EQ(Ch(3).noteVoice[60], &Ch(3).voices[0]);
  EXPECT_EQ(Ch(3).voices[0].note, 60);
  EXPECT_EQ(Ch(3).voices[0].active, 1);
  EXPECT_EQ(Ch(0).voices[0].active, 0);

  Send(kController | 15, 0x80 | 13, 0x80 | 127);
  EXPECT_EQ(Ch(15).channelGain, 1.0f);
  EXPECT_EQ(Ch(15).controllerValues[13], 1.0f);
}

TEST_F(EventDispatch, NoteOnWithVelocityZeroIsNoteOff) {
  Send(kNoteOn, 60, 100);
  Voice& voice = Ch().voices[0];
  voice.trigger = 0;  // as after its first block
  const auto beforeOff = Snapshot(Ch());

  Send(kNoteOn, 60, 0);
  EXPECT_EQ(voice.released, 1);
  EXPECT_EQ(voice.active, 1);
  EXPECT_EQ(voice.trigger, 0);
  EXPECT_EQ(voice.velocity, 100 / 128.0f);
  EXPECT_EQ(Ch().noteVoice[60], &voice);

  // Exactly what a note-off does, byte for byte.
  const auto afterZeroVelocity = Snapshot(Ch());
  // The image goes back to the address it was taken from, so the list links and note table in it
  // point at the right voices again.
  std::memcpy(static_cast<void*>(&Ch()), beforeOff.data(), beforeOff.size());
  Send(kNoteOff, 60, 64);
  EXPECT_EQ(Snapshot(Ch()), afterZeroVelocity);
}

TEST_F(EventDispatch, IgnoredStatusesChangeNothing) {
  SetPolyphony(2, 3);
  Send(kNoteOn | 3, 60, 90);
  const auto before = Snapshot(Ch(3));
  const std::uint8_t statuses[] = {0xE3, 0xC3, 0xA3, 0xD3, 0xF3, 0xF8, 0xC0};
  // Each status gets data that would show if it were taken for a known event: 60 is the held note,
  // 62 would start a second voice, and 1 with 127 would switch on mono mode.
  for (std::uint8_t status : statuses) {
    Send(status, 60, 0);
    Send(status, 62, 100);
    Send(status, 1, 127);
    EXPECT_EQ(Snapshot(Ch(3)), before) << std::hex << int(status);
  }
}

TEST_F(EventDispatch, PolyStealsTheLeastRecentlyStartedVoice) {
  // A new note takes the tail voice and moves it to the head. With two voices the list starts as 0
  // 1, so note 60 gets voice 1 and the order becomes 1 0.
  SetPolyphony(2);
  Send(kNoteOn, 60, 100);
  EXPECT_EQ(Ch().noteVoice[60], &Ch().voices[1]);
  EXPECT_EQ(ListOrder(), (std::vector<int>{1, 0}));

  Send(kNoteOn, 62, 100);
  EXPECT_EQ(Ch().noteVoice[62], &Ch().voices[0]);
  EXPECT_EQ(ListOrder(), (std::vector<int>{0, 1}));

  // Voice 1 is the tail again and still holds note 60. Stealing it has to clear that table entry,
  // or a later note-off for 60 would release the voice now playing 64.
  Send(kNoteOn, 64, 100);
  EXPECT_EQ(Ch().noteVoice[64], &Ch().voices[1]);
  EXPECT_EQ(Ch().noteVoice[60], nullptr);
  EXPECT_EQ(Ch().voices[1].note, 64);
  EXPECT_EQ(ListOrder(), (std::vector<int>{1, 0}));

  const auto before = Snapshot(Ch());
  Send(kNoteOff, 60, 0);
  EXPECT_EQ(Snapshot(Ch()), before);
}

TEST_F(EventDispatch, NoteOffReleasesButKeepsTheVoiceMapped) {
  SetPolyphony(3);
  Send(kNoteOn, 60, 100);
  Voice* voice = Ch().noteVoice[60];
  Send(kNoteOff, 60, 0);
  EXPECT_EQ(voice->released, 1);
  EXPECT_EQ(voice->active, 1);
  // The table entry outlives the release, so a repeated note 60 can find its old voice while that
  // still sounds.
  EXPECT_EQ(Ch().noteVoice[60], voice);
  EXPECT_EQ(Ch().voiceHead, voice);
}

TEST_F(EventDispatch, RetriggerOfASoundingNoteKeepsTheVoicesCopy) {
  SetPolyphony(2);
  Send(kNoteOn, 60, 100);
  Send(kNoteOn, 62, 100);
  Voice& voice = Ch().voices[1];
  ASSERT_EQ(Ch().noteVoice[60], &voice);
  voice.trigger = 0;
  voice.patch.layers[0].shape = 0.77f;  // survives only if nothing is copied
  voice.patch.layers[0].oscillators[0].phase = 0.5f;
  Send(kNoteOff, 60, 0);

  Send(kNoteOn, 60, 20);
  EXPECT_EQ(Ch().noteVoice[60], &voice);
  EXPECT_EQ(voice.trigger, 1);
  EXPECT_EQ(voice.released, 0);
  EXPECT_EQ(voice.velocity, 20 / 128.0f);
  EXPECT_EQ(voice.patch.layers[0].shape, 0.77f);
  EXPECT_EQ(voice.patch.layers[0].oscillators[0].phase, 0.0f);  // restarted all the same
  EXPECT_EQ(ListOrder(), (std::vector<int>{1, 0}));
}

// Whether a stolen voice gets a fresh copy depends on what it is sounding.
TEST_F(EventDispatch, StolenVoiceCopiesUnlessItSoundsTheSamePatch) {
  struct Case {
    const char* name;
    int firstNote;
    bool stillSounding;
    int secondNote;
    bool expectCopy;
  };
  // The copy is skipped only when the voice is still active and its old note maps to the same
  // patch as the new one. Notes 61 and 60 share patch 1, so the 0.9 marks stay; once the voice has
  // stopped, the same pair brings in 0.25 and 0.125.
  const Case cases[] = {
      {"other patch", 30, true, 60, true},
      {"same patch, other note", 61, true, 60, false},
      {"same patch, same note", 60, true, 60, false},
      {"stopped voice, same note", 60, false, 60, true},
      {"stopped voice, same patch", 61, false, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel& ch = Ch();
    // Back to one voice, so both notes of a case must land on voice 0.
    ResetChannel(ch);
    ch.keymap[2] = 0;  // notes 24..35
    ch.keymap[5] = 1;  // notes 60..71
    // The keymap has one entry per octave: 30 / 12 = 2 and 60 / 12 = 5. The mapping of single
    // notes follows from it, so this call must come after the edits.
    MapNotesToPatches(ch);
    ch.patches[1].layers[0].shape = 0.25f;
    ch.patches[1].layers[1].glide = 0.125f;

    Send(kNoteOn, static_cast<std::uint8_t>(c.firstNote), 100);
    Voice& voice = ch.voices[0];
    // The marks go into the voice's own copy after the first note, one in each layer, and differ
    // from patch 1, so a new copy would overwrite both.
    voice.patch.layers[0].shape = 0.9f;
    voice.patch.layers[1].glide = 0.9f;
    voice.active = c.stillSounding ? 1 : 0;

    Send(kNoteOn, static_cast<std::uint8_t>(c.secondNote), 100);
    EXPECT_EQ(voice.note, c.secondNote);
    EXPECT_EQ(voice.active, 1);
    EXPECT_EQ(voice.patch.layers[0].shape, c.expectCopy ? 0.25f : 0.9f);
    EXPECT_EQ(voice.patch.layers[1].glide, c.expectCopy ? 0.125f : 0.9f);
    EXPECT_EQ(ch.noteVoice[c.secondNote], &voice);
    if (c.firstNote != c.secondNote) {
      EXPECT_EQ(ch.noteVoice[c.firstNote], nullptr);
    }
  }
}

TEST_F(EventDispatch, StartVoiceClearsLegatoAndSetsFlags) {
  Voice& voice = Ch().voices[0];
  voice.legato = 1;
  voice.released = 1;
  voice.active = 0;
  StartVoice(voice, 72, 0.25f, Ch().patches[0]);
  EXPECT_EQ(voice.note, 72);
  EXPECT_EQ(voice.velocity, 0.25f);
  EXPECT_EQ(voice.trigger, 1);
  EXPECT_EQ(voice.released, 0);
  EXPECT_EQ(voice.active, 1);
  EXPECT_EQ(voice.legato, 0);
  EXPECT_EQ(voice.patch.layers[0].enabled, 1);
  EXPECT_EQ(voice.patch.layers[0].type, 4);
}

TEST_F(EventDispatch, MonoWithSilentHeadChangesNothing) {
  SetPolyphony(4);
  Send(kController, 1, 127);
  ASSERT_EQ(Ch().monoMode, 1);
  // Taken after the controller event, which itself stores a value and sets the mode.
  const auto before = Snapshot(Ch());
  // Mono mode retunes a sounding head. No voice has started here, so the note is dropped.
  Send(kNoteOn, 60, 100);
  EXPECT_EQ(Snapshot(Ch()), before);
}

TEST_F(EventDispatch, MonoRetunesTheSoundingHeadWithoutRestart) {
  SetPolyphony(4);
  Send(kNoteOn, 60, 100);
  Voice& head = *Ch().voiceHead;
  // Trigger and phase are planted because a restart would set them to 1 and 0.
  head.trigger = 0;
  head.patch.layers[0].oscillators[0].phase = 0.5f;
  // The head is released but still active, so it counts as sounding, and the next note takes the
  // release back.
  Send(kNoteOff, 60, 0);
  Send(kController, 1, 64);
  const std::vector<int> order = ListOrder();

  Send(kNoteOn, 67, 30);
  EXPECT_EQ(Ch().voiceHead, &head);
  EXPECT_EQ(head.note, 67);
  EXPECT_EQ(head.legato, 1);
  EXPECT_EQ(head.released, 0);
  EXPECT_EQ(head.active, 1);
  EXPECT_EQ(head.trigger, 0);
  EXPECT_EQ(head.velocity, 100 / 128.0f);
  EXPECT_EQ(head.patch.layers[0].oscillators[0].phase, 0.5f);
  EXPECT_EQ(Ch().noteVoice[60], nullptr);
  EXPECT_EQ(Ch().noteVoice[67], &head);
  EXPECT_EQ(ListOrder(), order);
}

TEST_F(EventDispatch, MonoWithOneVoiceNeverDisplaces) {
  Send(kNoteOn, 60, 100);
  Send(kController, 1, 100);
  Voice& voice = Ch().voices[0];
  // Even a voice outside the one-voice list that the note table names is
  // left alone: with the head also the tail, nothing is displaced.
  Voice& stray = Ch().voices[3];
  Ch().noteVoice[67] = &stray;
  Send(kNoteOn, 67, 100);
  EXPECT_EQ(stray.released, 0);
  // A move to the tail would have linked this voice in and given it a predecessor.
  EXPECT_EQ(stray.prev, nullptr);
  EXPECT_EQ(voice.note, 67);
  EXPECT_EQ(voice.released, 0);
  EXPECT_EQ(voice.legato, 1);
  EXPECT_EQ(Ch().noteVoice[67], &voice);
  EXPECT_EQ(ListOrder(), (std::vector<int>{0}));
}

TEST_F(EventDispatch, MonoDisplacedVoiceMovesToTheTail) {
  struct Case {
    const char* name;
    int holder;  // voice that last had note 67
    std::vector<int> orderAfter;
  };
  // After notes 62, 67, 64, 65, 66, 63, 61, 60 on eight voices the list runs
  // 0 1 2 3 4 5 6 7, with voice k holding the k-th note from the newest.
  const Case cases[] = {
      {"tail", 7, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"middle", 3, {0, 1, 2, 4, 5, 6, 7, 3}},
      {"next to head", 1, {0, 2, 3, 4, 5, 6, 7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset also has to end the mono mode of the previous round, or the eight notes would not
    // spread over the voices.
    ResetChannel(Ch());
    SetPolyphony(8);
    // Notes oldest first, so that voice index k plays notes[7 - k].
    int notes[8] = {62, 63, 64, 65, 66, 61, 68, 60};
    // For holder 3 this replaces notes[4], the 66, so 67 is played fifth and lands on voice 3. The
    // base list has no 67, so just one voice holds it.
    notes[7 - c.holder] = 67;
    for (int note : notes) Send(kNoteOn, static_cast<std::uint8_t>(note), 100);
    ASSERT_EQ(ListOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    Voice& head = Ch().voices[0];
    Voice& holder = Ch().voices[c.holder];
    ASSERT_EQ(Ch().noteVoice[67], &holder);

    Send(kController, 1, 64);
    Send(kNoteOn, 67, 100);

    EXPECT_EQ(holder.released, 1);
    // The old holder gives up its note and is released, since entry 67 now names the head and no
    // later note-off could reach this voice. At the tail it is the first to be stolen by a
    // polyphonic note.
    EXPECT_EQ(holder.note, 0);
    EXPECT_EQ(holder.active, 1);
    EXPECT_EQ(Ch().voiceTail, &holder);
    EXPECT_EQ(ListOrder(), c.orderAfter);
    EXPECT_EQ(head.note, 67);
    EXPECT_EQ(head.legato, 1);
    EXPECT_EQ(Ch().noteVoice[67], &head);
    EXPECT_EQ(Ch().noteVoice[60], nullptr);
  }
}

TEST_F(EventDispatch, ChannelControllers) {
  struct Case {
    int controller;
    int value;
    float Channel::*field;  // null: only monoMode is checked
    float expected;
    int monoMode;
  };
  // The rows share one channel without a reset, so their order counts: the row 1 = 0 must switch
  // mono mode off before the gain rows expect it off. Mono mode begins at 64, and gains are value
  // / 127, as in 64 / 127 = 0.5039.
  const Case cases[] = {
      {1, 63, nullptr, 0.0f, 0},
      {1, 64, nullptr, 0.0f, 1},
      {1, 127, nullptr, 0.0f, 1},
      {1, 0, nullptr, 0.0f, 0},
      {13, 64, &Channel::channelGain, 0.503937006f, 0},
      {13, 127, &Channel::channelGain, 1.0f, 0},
      {13, 0, &Channel::channelGain, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.controller << " = " << c.value);
    Send(kController, static_cast<std::uint8_t>(c.controller), static_cast<std::uint8_t>(c.value));
    EXPECT_EQ(Ch().monoMode, c.monoMode);
    if (c.field != nullptr) {
      EXPECT_EQ(Ch().*c.field, c.expected);
    }
  }
  EXPECT_EQ(Ch().controllerValues[1], 0.0f);
  EXPECT_EQ(Ch().controllerValues[13], 0.0f);

  Send(kController, 10, 127);
  Send(kController, 11, 63);
  EXPECT_EQ(Ch().channelFilter.cutoff, 1.0f);
  EXPECT_EQ(Ch().channelFilter.resonance, 0.496062994f);
  EXPECT_EQ(Ch().controllerValues[10], 1.0f);
  EXPECT_EQ(Ch().controllerValues[11], 0.496062994f);
  EXPECT_EQ(Ch().patches[0].layers[0].filterCutoff, 0.5f);  // channel controllers stop there
}

// Layer controllers reach the head voice's copy and patch 0, nothing else.
TEST_F(EventDispatch, LayerControllersReachHeadCopyAndFirstPatch) {
  struct Case {
    int controller;
    int layer;  // 2: both layers
    float Layer::*field;
  };
  const Case cases[] = {
      {2, 0, &Layer::filterCutoff}, {3, 0, &Layer::filterResonance}, {4, 0, &Layer::shape},
      {5, 0, &Layer::layerGain},    {6, 1, &Layer::filterCutoff},    {7, 1, &Layer::filterResonance},
      {8, 1, &Layer::shape},        {9, 1, &Layer::layerGain},       {12, 2, &Layer::glide},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    ResetChannel(Ch());
    SetPolyphony(3);
    // With three voices note 50 takes voice 2 and note 52 takes voice 1, so the head plays 52 and
    // the older voice shows whether others are left alone.
    Send(kNoteOn, 50, 100);
    Send(kNoteOn, 52, 100);
    Send(kNoteOff, 52, 0);
    Voice& head = *Ch().voiceHead;
    Voice& older = *Ch().noteVoice[50];
    ASSERT_NE(&head, &older);
    head.active = 0;  // silent heads are reached too

    for (const Patch* patch : {&head.patch, &Ch().patches[0], &older.patch, &Ch().patches[1]}) {
      // No field may start at 1, since 127 / 127 = 1 is how the checks below recognise a layer
      // that was reached.
      for (const Layer& layer : patch->layers) ASSERT_NE(layer.*c.field, 1.0f);
    }
    const float olderBefore[2] = {older.patch.layers[0].*c.field, older.patch.layers[1].*c.field};
    const float patch1Before[2] = {Ch().patches[1].layers[0].*c.field, Ch().patches[1].layers[1].*c.field};

    Send(kController, static_cast<std::uint8_t>(c.controller), 127);

    EXPECT_EQ(Ch().controllerValues[c.controller], 1.0f);
    for (int l = 0; l < 2; ++l) {
      const bool reached = c.layer == 2 || c.layer == l;
      const float other = head.patch.layers[l].*c.field;
      EXPECT_EQ(other == 1.0f, reached) << "head layer " << l;
      EXPECT_EQ(Ch().patches[0].layers[l].*c.field == 1.0f, reached) << "patch 0 layer " << l;
      EXPECT_EQ(older.patch.layers[l].*c.field, olderBefore[l]);
      EXPECT_EQ(Ch().patches[1].layers[l].*c.field, patch1Before[l]);
    }
  }
}

TEST_F(EventDispatch, SecondLayerResonanceChangesEvenWhenDisabled) {
  Send(kNoteOn, 60, 100);
  ASSERT_EQ(Ch().voiceHead->patch.layers[1].enabled, 0);
  Send(kController, 7, 64);
  EXPECT_EQ(Ch().voiceHead->patch.layers[1].filterResonance, 0.503937006f);
  EXPECT_EQ(Ch().patches[0].layers[1].filterResonance, 0.503937006f);
  EXPECT_EQ(Ch().voiceHead->patch.layers[0].filterResonance, 0.2f);
}

TEST_F(EventDispatch, ControllersWithoutEffectOnlyStoreTheirValue) {
  SetPolyphony(2);
  Send(kNoteOn, 60, 100);
  struct Case {
    int controller;
    int value;
    float stored;
  };
  const Case cases[] = {{0, 1, 0.00787401572f}, {14, 100, 0.787401557f}, {100, 127, 1.0f}, {127, 64, 0.503937006f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller);
    std::vector<unsigned char> expected = Snapshot(Ch());
    Send(kController, static_cast<std::uint8_t>(c.controller), static_cast<std::uint8_t>(c.value));
    // Only the bytes of this one float may differ. For controller 14 they begin 4 * 14 = 56 bytes
    // into the array.
    const std::size_t at = offsetof(Channel, controllerValues) + sizeof(float) * c.controller;
    std::memcpy(expected.data() + at, &c.stored, sizeof(float));
    EXPECT_EQ(Snapshot(Ch()), expected);
  }
}

}  // namespace
}  // namespace ks
