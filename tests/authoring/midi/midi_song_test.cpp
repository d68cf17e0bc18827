// General MIDI files as whole songs: instruments by program, drum pieces on
// channels of their own, volume, pan and the sustain pedal, the summary of
// what the synth can't express, the mix level, and the program's
// `compile SONG.mid` on real-world files.
#include "authoring/midi/midi_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/wav_reader.h"
#include "support/run_program.h"
#include "support/smf_writer.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::SmfFile;
using test::SmfTrack;

// Climbs from this source file's directory, tests/authoring/midi, up to tests and then into
// data/midi. It relies on __FILE__, so the source tree has to be present at that path when the
// tests run.
const std::filesystem::path kRealMidiFiles =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "midi";

// Four ticks per quarter at 120 BPM: one tick is 0.125 s, 5512.5 frames.
constexpr std::uint16_t kDivision = 4;
// Checked as 0.125 s × 44,100 frames per second. It holds for the files Smf builds, which run at
// 500,000 µs per quarter throughout.
constexpr double kFramesPerTick = 5512.5;

// A loaded sequence event with its status byte split in two: channel is the low nibble and kind
// the high nibble left in place, so 0x92 becomes channel 2, kind 0x90. Time is in frames, not
// ticks.
struct Event {
  std::uint32_t time;
  int channel;
  int kind;
  int data1;
  int data2;
};

// A MIDI file made into a song and loaded as the player loads it.
struct Made {
  MidiSong song;
  std::vector<Event> events;  // in play order
  struct Setting {
    float volume, pan, channelGain;
    std::int32_t monoMode;
  };
  // Stays empty when loading fails, so a test that indexes it can assert the size first.
  std::vector<Setting> channels;  // all 16 synth channels after loading
  float masterGain = 0;

  // Keeps play order, which lets the gain test compare its result entry by entry.
  std::vector<Event> Of(int channel, int kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.channel == channel && e.kind == kind) out.push_back(e);
    return out;
  }
  // Returns a set, so repeated hits collapse into one entry. Comparing it with a one-element set
  // therefore proves both that the channel plays the note and that no other channel does.
  std::set<int> ChannelsPlaying(int note) const {
    std::set<int> out;
    for (const Event& e : events)
      if (e.kind == 0x90 && e.data1 == note) out.insert(e.channel);
    return out;
  }
};

Made Make(const Bytes& bytes) {
  Made made;
  std::string error;
  // A failure is recorded here without ending the function, because a function that returns a
  // value can't use the ASSERT macros. The tests get whatever was filled in so far.
  EXPECT_TRUE(MidiFileToSong(bytes, "test.mid", made.song, error)) << error;
  LoadedSong loaded;
  // The load has to come first in this condition, since the two pointers mean something only once
  // it has succeeded. The early return leaves events and channels empty and masterGain at 0.
  if (!test::LoadOrFail(made.song.container, loaded) || loaded.synth == nullptr || loaded.sequence == nullptr)
    return made;
  for (std::uint32_t i = 0; i < loaded.sequence->count; ++i) {
    const SeqEvent& e = loaded.sequence->events[i];
    made.events.push_back({e.time, e.status & 0x0F, e.status & 0xF0, e.data1, e.data2});
  }
  for (const Channel& c : loaded.synth->channels) made.channels.push_back({c.volume, c.pan, c.channelGain, c.monoMode});
  made.masterGain = loaded.synth->masterGain;
  return made;
}

// The track comes by value, so the tempo and end marker go onto a copy. The tempo event follows
// the caller's events; the notes before it run at the MIDI default of 120 BPM, which is the same
// 500,000 µs per quarter.
Bytes Smf(SmfTrack track) { return SmfFile(0, kDivision, {track.Tempo(0, 500000).EndOfTrack()}); }

// Appends a two-byte program change to t itself and returns it. As with the track's own methods,
// delta counts ticks from the event appended before, so the order of calls sets the time.
SmfTrack& Program(SmfTrack& t, std::uint32_t delta, int channel, int program) {
  return t.Event(delta, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(program)});
}

// Reads the volume from the bundled definition, so expected levels follow the instrument data
// instead of repeating its numbers. The name must be one that the bundled set contains.
double BundledVolume(const char* instrument) {
  const InstrumentSet set = LoadBundledInstruments();
  return set.Find(instrument)->channel["volume"].as<double>();
}

// --- the tables ----------------------------------------------------------------

TEST(MidiSongTables, EveryProgramPlaysAMelodicBundledInstrumentOfItsFamily) {
  const InstrumentSet set = LoadBundledInstruments();
  for (int p = 0; p < 128; ++p) {
    const Instrument* i = set.Find(GmProgramInstrument(p));
    // Stops the test on a missing instrument, because the next line dereferences the pointer.
    ASSERT_NE(i, nullptr) << "program " << p;
    EXPECT_FALSE(i->IsPercussion()) << "program " << p;
  }
  struct Case {
    int program;
    const char* instrument;
  } cases[] = {{0, "piano"},      {4, "epiano"},        {11, "mallet"},      {19, "organ"},       {25, "guitar"},
               {33, "finger_bass"}, {38, "synth_bass"}, {40, "strings"},     {52, "choir"},       {56, "brass"},
               {65, "reed"},       {73, "flute"},       {80, "lead_square"}, {81, "lead_saw"},    {89, "pad_warm"},
               {95, "pad_sweep"},  {112, "bells"}};
  for (const Case& c : cases) EXPECT_EQ(GmProgramInstrument(c.program), c.instrument) << "program " << c.program;
  EXPECT_EQ(GmProgramFamily(0), "piano");
  EXPECT_EQ(GmProgramFamily(127), "sound effects");
}

TEST(MidiSongTables, DrumNotesGoToTheirPieceAndStandInsSoundAtAPieceNote) {
  const InstrumentSet set = LoadBundledInstruments();
  // A piece's own notes play on it unchanged.
  for (const Instrument& i : set.All())
    for (int n : i.gmDrums) {
      // Since the piece must match the instrument that lists the note, this also fails if two
      // differently named instruments list the same note.
      const DrumSound s = GmDrumSound(set, n);
      EXPECT_EQ(s.piece, i.name) << "note " << n;
      EXPECT_EQ(s.note, n);
    }
  struct Case {
    int note;
    const char* piece;
    int sounding;
  } cases[] = {{36, "kick", 36},     {38, "snare", 38},       {42, "closed_hat", 42}, {46, "open_hat", 46},
               {49, "crash", 49},    {31, "side_stick", 37},  {63, "tom", 63},        {75, "side_stick", 37},
               {81, "ride", 53},     {71, "", 0},             {79, "", 0},            {20, "", 0}};
  for (const Case& c : cases) {
    const DrumSound s = GmDrumSound(set, c.note);
    EXPECT_EQ(s.piece, c.piece) << "note " << c.note;
    // Rows with an empty piece stand for notes nothing plays. Their 0 is a filler and isn't
    // compared.
    if (!s.piece.empty()) {
      EXPECT_EQ(s.note, c.sounding) << "note " << c.note;
    }
  }
  // Every General MIDI kit note from 35 to 81 but the whistles and cuicas sounds.
  for (int n = 35; n <= 81; ++n) {
    if (n == 71 || n == 72 || n == 78 || n == 79) continue;
    EXPECT_FALSE(GmDrumSound(set, n).piece.empty()) << "note " << n;
  }
}

TEST(MidiSongTables, PiecesFallBackToTheirOctaveOfTheDrumKit) {
  struct Case {
    const char* piece;
    int note;
    int kitNote;
  } cases[] = {{"kick", 36, 35},        {"snare", 40, 38},  {"tom", 41, 48},   {"tom", 50, 57},  {"tom", 66, 59},
               {"closed_hat", 42, 64}, {"open_hat", 46, 76}, {"clap", 39, 88}, {"crash", 49, 100}, {"ride", 51, 112}};
  // Tom shows the folding: 41 and 50 both move up by 7, to 48 and 57, but 66 lands on 59, the top
  // of that octave, where the same shift would give 73 and leave it.
  for (const Case& c : cases) EXPECT_EQ(DrumKitNote(c.piece, c.note), c.kitNote) << c.piece << " " << c.note;
}

// --- channels, instruments and drums --------------------------------------------

TEST(MidiSong, ChannelsKeepTheirNumberAndTheInstrumentOfTheProgramInForceAtTheFirstNote) {
  SmfTrack t;
  Program(t, 0, 2, 40);  // strings
  Program(t, 0, 3, 80);
  // Both changes for channel 3 come before its first note, so the later one decides the instrument
  // and the earlier one is not reported as lost.
  Program(t, 0, 3, 33);  // replaces 80 before any note: finger bass
  t.NoteOn(0, 0, 60, 100).NoteOn(0, 2, 67, 90).NoteOn(0, 3, 40, 80);
  Program(t, 1, 2, 0);  // after the first note: counted, not played
  t.NoteOff(1, 0, 60).NoteOff(0, 2, 67).NoteOff(0, 3, 40).NoteOn(0, 5, 70, 1);
  Program(t, 1, 5, 9);  // a channel with no program before its note is a piano
  t.NoteOff(1, 5, 70);
  const Bytes bytes = Smf(t);

  MidiFile file;
  std::string error;
  ASSERT_TRUE(ReadMidiFile(bytes, file, error)) << error;
  // The plan is checked directly first; Make then takes the same bytes through the whole path to a
  // loaded song.
  const MidiSongPlan plan = PlanMidiSong(file, LoadBundledInstruments());
  // Guards the indexing in the loop below. The four channels are those with a note: 0, 2, 3 and 5.
  ASSERT_EQ(plan.channels.size(), 4u);
  const std::pair<int, const char*> expected[] = {{0, "piano"}, {2, "strings"}, {3, "finger_bass"}, {5, "piano"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan.channels[i].index, expected[i].first);
    EXPECT_EQ(plan.channels[i].midiChannel, expected[i].first);
    EXPECT_EQ(plan.channels[i].instrument, expected[i].second);
  }
  // The two are channel 2's change at tick 1 and channel 5's at tick 3, each after that channel's
  // first note.
  EXPECT_EQ(plan.unexpressed.programChanges, 2u);

  const Made made = Make(bytes);
  // Notes 67 and 40 occur on one MIDI channel each, so the note number alone shows whether a
  // channel was renumbered.
  EXPECT_EQ(made.ChannelsPlaying(67), std::set<int>{2});
  EXPECT_EQ(made.ChannelsPlaying(40), std::set<int>{3});
  ASSERT_EQ(made.song.warnings.size(), 1u);
  EXPECT_EQ(made.song.warnings[0], "not expressed by the synth: 2 program changes after a first note");
  EXPECT_NE(made.song.text.find("instrument: finger_bass"), std::string::npos);
}

// Melodic channels that hold one note each (90 and up, clear of every drum
// note below) around drum hits of kick (35, 36), snare (38, 40), closed
// (42, 44) and open hat (46) and a conga that the tom piece plays.
SmfTrack DrumTrack(int melodicChannels) {
  SmfTrack t;
  // Takes the lowest channels and steps over the drum channel, 9. For 12 melodic channels that
  // gives 0 to 8 and 10 to 12, so 13, 14 and 15 stay free besides 9.
  for (int c = 0, used = 0; c < 16 && used < melodicChannels; ++c) {
    if (c == kGmDrumChannel) continue;
    t.NoteOn(0, c, 90 + c, 100);
    ++used;
  }
  // The mix of hits sets the ranking by use: kick 3 (36, 35, 36), closed hat 3 (42, 44, 42), snare
  // 2 (38, 40), open hat 1 and tom 1. Changing the list can move pieces to other channels in the
  // tests that use it.
  const int hits[] = {36, 42, 38, 44, 35, 46, 40, 42, 36, 63};
  for (int n : hits) t.NoteOn(1, kGmDrumChannel, n, 100).NoteOff(1, kGmDrumChannel, n);
  // Walks the channels exactly as the first loop did, so each held note gets its note-off, after
  // the last drum hit.
  for (int c = 0, used = 0; c < 16 && used < melodicChannels; ++c) {
    if (c == kGmDrumChannel) continue;
    t.NoteOff(0, c, 90 + c);
    ++used;
  }
  return t;
}

TEST(MidiSong, EachDrumPieceSoundsOnAFreeChannelOfItsOwn) {
  const Made made = Make(Smf(DrumTrack(1)));
  // The pieces by how often they play: kick and closed hat (3), snare (2),
  // then open hat and tom; the drum channel's own number goes first.
  const std::pair<std::vector<int>, int> pieces[] = {
      {{35, 36}, 9}, {{42, 44}, 1}, {{38, 40}, 2}, {{46}, 3}, {{63}, 4}};
  // Channel 0 is taken by the melodic note, so after 9 the pieces fill 1, 2, 3 and 4 in order of
  // rank.
  for (const auto& [notes, channel] : pieces)
    for (int n : notes) EXPECT_EQ(made.ChannelsPlaying(n), std::set<int>{channel}) << "note " << n;
  EXPECT_EQ(made.ChannelsPlaying(90), std::set<int>{0});
  for (const char* piece : {"instrument: kick", "instrument: closed_hat", "instrument: snare", "instrument: open_hat",
                            "instrument: tom", "instrument: piano"})
    EXPECT_NE(made.song.text.find(piece), std::string::npos) << piece;
  EXPECT_TRUE(made.song.warnings.empty());
}

TEST(MidiSong, PiecesBeyondTheFreeChannelsShareTheDrumKitAndTheSongSaysSo) {
  {
    // 12 melodic channels leave 9, 13, 14 and 15: three pieces of their own,
    // open hat and tom on the kit.
    const Made made = Make(Smf(DrumTrack(12)));
    EXPECT_EQ(made.ChannelsPlaying(36), std::set<int>{9});
    EXPECT_EQ(made.ChannelsPlaying(42), std::set<int>{13});
    EXPECT_EQ(made.ChannelsPlaying(38), std::set<int>{14});
    // On the shared kit a piece sounds at its kit note, not its own: open hat 46 is looked for at
    // 76. The kit needs a channel too, which is why four free channels hold three separate pieces.
    EXPECT_EQ(made.ChannelsPlaying(DrumKitNote("open_hat", 46)), std::set<int>{15});
    EXPECT_EQ(made.ChannelsPlaying(DrumKitNote("tom", 63)), std::set<int>{15});
    EXPECT_NE(made.song.text.find("instrument: drum_kit"), std::string::npos);
    ASSERT_EQ(made.song.warnings.size(), 1u);
    EXPECT_EQ(made.song.warnings[0],
              "too few free synth channels for every drum piece: open_hat, tom play on the drum_kit instrument's channel");
  }
  {
    // All 15 melodic channels: the kit on channel 9 plays every piece.
    const Made made = Make(Smf(DrumTrack(15)));
    // With channel 9 the one channel left, even the most used pieces can't have their own. This
    // checks that 9 is among the channels playing the kit note, not that it is alone.
    for (const auto& [piece, note] : {std::pair{"kick", 36}, {"closed_hat", 42}, {"snare", 38}, {"open_hat", 46}})
      EXPECT_EQ(made.ChannelsPlaying(DrumKitNote(piece, note)).count(9), 1u) << piece;
    ASSERT_EQ(made.song.warnings.size(), 1u);
    EXPECT_NE(made.song.warnings[0].find("kick, closed_hat, snare, open_hat, tom play on the drum_kit"),
              std::string::npos);
  }
}

// --- controllers -------------------------------------------------------------

TEST(MidiSong, VolumeAndPanBeforeTheFirstNoteAreChannelSettings) {
  SmfTrack t;
  t.Controller(0, 0, 7, 64).Controller(0, 0, 11, 100).Controller(0, 0, 10, 0);
  Program(t, 0, 1, 33);
  // The last event sets volume to the 64 it already has. It comes after the first note but changes
  // nothing, so the channel must still get a fixed volume and no gain events.
  t.Controller(0, 1, 10, 127).NoteOn(1, 0, 60, 100).NoteOn(0, 1, 40, 100).Controller(0, 0, 7, 64);
  t.Controller(1, 1, 10, 0).Controller(1, 1, 10, 0).NoteOff(1, 0, 60).NoteOff(0, 1, 40);
  const Made made = Make(Smf(t));
  ASSERT_EQ(made.channels.size(), 16u);
  // Volumes are stored on a grid of 1/256.
  constexpr double kGrid = 1.0 / 512 + 1e-6;
  // Volume and expression multiply as fractions of 127: 64 × 100 / 16,129 is about 0.397 of the
  // instrument's own volume.
  EXPECT_NEAR(made.channels[0].volume, BundledVolume("piano") * 64 * 100 / (127.0 * 127.0), kGrid);
  EXPECT_EQ(made.channels[0].pan, 0.0f);
  // No controller: General MIDI's volume 100, centred.
  EXPECT_NEAR(made.channels[1].volume, BundledVolume("finger_bass") * 100 / 127.0, kGrid);
  // Pan is divided by 128, not 127: 127 / 128 is 0.9921875, so the highest controller value stops
  // just short of 1.
  EXPECT_EQ(made.channels[1].pan, 0.9921875f);
  for (int c : {0, 1}) EXPECT_TRUE(made.Of(c, 0xB0).empty()) << c;
  // Channel 1's pan moved once (the repeat is no move).
  ASSERT_EQ(made.song.warnings.size(), 1u);
  EXPECT_EQ(made.song.warnings[0], "not expressed by the synth: 1 pan move after the first pan");
}

TEST(MidiSong, VolumeAndExpressionMovingDuringTheSongBecomeChannelGainEvents) {
  SmfTrack t;
  Program(t, 0, 4, 48);
  t.NoteOn(2, 4, 60, 100).Controller(2, 4, 7, 50).Controller(2, 4, 11, 64).NoteOff(2, 4, 60);
  const Made made = Make(Smf(t));
  // The channel's own volume stays the instrument's; the gain starts at
  // volume 100 just before the first note.
  EXPECT_EQ(made.channels[4].volume, static_cast<float>(BundledVolume("strings")));
  const std::vector<Event> gains = made.Of(4, 0xB0);
  // Volume and expression merge into one value from 0 to 127, rounded to nearest by the added 63:
  // (50 × 64 + 63) / 127 is 25. At tick 4 expression is still at its full 127, so volume 50 passes
  // through as 50.
  const std::pair<double, int> expected[] = {{2, 100}, {4, 50}, {6, (50 * 64 + 63) / 127}};
  ASSERT_EQ(gains.size(), std::size(expected));
  for (std::size_t i = 0; i < gains.size(); ++i) {
    EXPECT_EQ(gains[i].data1, kGainController);
    EXPECT_EQ(gains[i].data2, expected[i].second);
    // The 256 frames allowed are less than a twentieth of a tick, so an event on a neighbouring
    // tick would still fail.
    EXPECT_LT(std::fabs(gains[i].time - expected[i].first * kFramesPerTick), 256.0) << i;
  }
  EXPECT_TRUE(made.song.warnings.empty());
}

TEST(MidiSong, ModulationIsDroppedNotSentAsMonoMode) {
  SmfTrack t;
  // Note 64 starts at tick 2 while 60 sounds until tick 3. The overlap matters: the test looks for
  // both starts to tell that the channel is not mono.
  t.NoteOn(0, 0, 60, 100).Controller(1, 0, 1, 127).NoteOn(1, 0, 64, 100).NoteOff(1, 0, 60).NoteOff(0, 0, 64);
  const Made made = Make(Smf(t));
  EXPECT_TRUE(made.Of(0, 0xB0).empty());
  EXPECT_EQ(made.Of(0, 0x90).size(), 2u);  // both notes start: not mono
  EXPECT_EQ(made.channels[0].monoMode, 0);
  ASSERT_EQ(made.song.warnings.size(), 1u);
  EXPECT_EQ(made.song.warnings[0], "not expressed by the synth: 1 modulation change");
}

// The offs must be listed by tick and then by note, the order the test sorts the measured ones
// into.
struct PedalCase {
  const char* name;
  bool pedal;
  // Expected note-offs: note and tick.
  std::vector<std::pair<int, double>> offs;
};

TEST(MidiSong, TheSustainPedalDelaysNoteOffsToItsReleaseAndAStruckKeyEndsItsHeldNote) {
  // With the pedal, the first 60, let go at tick 2, is held until the key is struck again at 5.
  // Its second note, let go at 6, and 64, let go at 4, last until the pedal rises at 8.
  const PedalCase cases[] = {
      {"pedal", true, {{60, 5}, {60, 8}, {64, 8}}},
      {"no pedal", false, {{60, 2}, {64, 4}, {60, 6}}},
  };
  for (const PedalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 60 on at 0, pedal down at 1, 60 off at 2, 64 on at 3 and off at 4,
    // 60 struck again at 5 and off at 6, pedal up at 8.
    SmfTrack t;
    t.NoteOn(0, 0, 60, 100);
    // The case without a pedal sends controller 91 at the same delta, so the later events keep
    // their ticks in both cases.
    if (c.pedal) t.Controller(1, 0, 64, 127);
    else t.Controller(1, 0, 91, 0);
    t.NoteOff(1, 0, 60).NoteOn(1, 0, 64, 100).NoteOff(1, 0, 64).NoteOn(1, 0, 60, 100).NoteOff(1, 0, 60);
    if (c.pedal) t.Controller(2, 0, 64, 0);
    else t.Controller(2, 0, 91, 0);
    const Made made = Make(Smf(t));
    std::vector<std::pair<int, double>> offs;
    for (const Event& e : made.Of(0, 0x80)) offs.emplace_back(e.data1, e.time / kFramesPerTick);
    // By tick, then note: the pedal releases its notes together.
    std::sort(offs.begin(), offs.end(), [](const auto& a, const auto& b) {
      // Rounding to whole ticks makes offs of the same tick compare equal despite small
      // differences in frames, so the note number then settles their order.
      return std::pair(std::lround(a.second), a.first) < std::pair(std::lround(b.second), b.first);
    });
    ASSERT_EQ(offs.size(), c.offs.size());
    for (std::size_t i = 0; i < offs.size(); ++i) {
      EXPECT_EQ(offs[i].first, c.offs[i].first) << i;
      EXPECT_LT(std::fabs(offs[i].second - c.offs[i].second) * kFramesPerTick, 256.0) << i;
    }
    // The held 60 ends before it is struck again, so the new note is not
    // released by it.
    const auto at = std::find_if(made.events.begin(), made.events.end(),
                                 [](const Event& e) { return e.kind == 0x90 && e.data1 == 60 && e.time > 0; });
    ASSERT_NE(at, made.events.end());
    if (c.pedal) {
      // Checked with the pedal alone. Without it, 60 has ended at tick 2 and the event just before
      // the new strike is 64's note-off from tick 4.
      EXPECT_EQ(std::prev(at)->kind, 0x80);
      EXPECT_EQ(std::prev(at)->data1, 60);
    }
  }
}

TEST(MidiSong, WhatTheSynthCantExpressIsSummedUpInOneLine) {
  SmfTrack t;
  t.Sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
      .Controller(0, 0, 0, 0)  // bank select
      .NoteOn(0, 0, 60, 100)
      .Event(0, {0xE0, 0, 0x50})
      .Event(0, {0xE0, 0, 0x40})
      .Event(0, {0xA0, 60, 30})
      .Event(0, {0xD0, 40})
      .Controller(0, 0, 91, 40)
      .Controller(0, 0, 1, 10)
      .NoteOn(0, kGmDrumChannel, 71, 100)  // a whistle: no piece
      .NoteOn(0, kGmDrumChannel, 36, 100)
      .Controller(0, kGmDrumChannel, 64, 127)  // no pedal on drums
      .Event(0, {0xE3, 0, 0x40})               // channel 3 plays nothing: not counted
      .NoteOff(1, 0, 60)
      .NoteOff(0, kGmDrumChannel, 71)
      .NoteOff(0, kGmDrumChannel, 36);
  // No note follows on channel 0, yet the change counts: what matters is that the channel has
  // already played one.
  Program(t, 0, 0, 5);
  const Made made = Make(Smf(t));
  ASSERT_EQ(made.song.warnings.size(), 1u);
  // The three other controllers are 0 and 91 on channel 0 and the pedal, 64, on the drum channel.
  // The two aftertouch messages are one per key (0xA0) and one for the channel (0xD0).
  EXPECT_EQ(made.song.warnings[0],
            "not expressed by the synth: 2 pitch bends, 1 program change after a first note, 2 aftertouch messages, "
            "1 modulation change, 3 changes of other controllers (0, 64, 91), 1 sysex message, "
            "1 drum note no piece plays (71)");
  EXPECT_EQ(made.ChannelsPlaying(36), std::set<int>{9});
  // The summary also heads the song text.
  EXPECT_NE(made.song.text.find("# " + made.song.warnings[0]), std::string::npos);
}

TEST(MidiSong, MasterGainPutsTheLoudestMomentJustBelowFullScale) {
  // A soft and a loud version of the same chord, so the gain has to be worked out from the level
  // and can't be a constant that happens to fit.
  for (const int velocity : {20, 127}) {
    SCOPED_TRACE(velocity);
    SmfTrack t;
    for (int n : {48, 52, 55, 60, 64, 67}) t.NoteOn(0, 0, n, velocity);
    t.NoteOn(0, kGmDrumChannel, 36, velocity).NoteOn(0, kGmDrumChannel, 38, velocity);
    t.NoteOff(8, 0, 48);
    for (int n : {52, 55, 60, 64, 67}) t.NoteOff(0, 0, n);
    t.NoteOff(0, kGmDrumChannel, 36).NoteOff(0, kGmDrumChannel, 38);
    const Made made = Make(Smf(t));
    ASSERT_GT(made.song.peak, 0);
    EXPECT_EQ(made.masterGain, static_cast<float>(made.song.masterGain));
    // Holds only when the gain is a whole number of 64ths.
    EXPECT_EQ(made.song.masterGain * 64, std::floor(made.song.masterGain * 64));

    LoadedSong loaded;
    ASSERT_TRUE(test::LoadOrFail(made.song.container, loaded));
    // Eight ticks are 44,100 frames, rounded up here to 44,104, and 88,200 more leave two seconds
    // for the notes to die away after their release.
    const test::Stereo audio = test::RenderFrames(loaded, 8 * 5513 + 88200);
    float peak = 0;
    for (const auto* side : {&audio.left, &audio.right})
      for (float x : *side) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 0.8911f);
    // Rounding the gain down to a 64th costs less than peak / 64 of level. For a peak of 2, 0.4455
    // becomes 28/64, giving 0.875, which is above the bound of about 0.86.
    EXPECT_GT(peak, 0.891 - made.song.peak / 64);
  }
}

TEST(MidiSong, RefusesFilesThatAreNotMidiOrPlayNothing) {
  MidiSong song;
  std::string error;
  EXPECT_FALSE(MidiFileToSong(Bytes{'M', 'T', 'h', 'd', 0, 0}, "cut.mid", song, error));
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // message begins with the name passed in.
  EXPECT_EQ(error.rfind("cut.mid: ", 0), 0u) << error;
  SmfTrack t;
  t.Controller(0, 0, 7, 100);
  EXPECT_FALSE(MidiFileToSong(Smf(t), "quiet.mid", song, error));
  EXPECT_EQ(error, "quiet.mid: the file plays no notes");
  // Percussion volume moves are copied to every piece's channel: twelve
  // pieces and 17,000 moves would be 204,000 gain events.
  SmfTrack drums;
  for (int n : {36, 38, 37, 39, 42, 46, 45, 49, 51, 56, 54, 70}) drums.NoteOn(0, kGmDrumChannel, n, 100);
  // The value alternates between 60 and 61 so that each message is a real move; a repeated value
  // would not add a gain event.
  for (int i = 0; i < 17000; ++i) drums.Controller(1, kGmDrumChannel, 7, 60 + i % 2);
  EXPECT_FALSE(MidiFileToSong(Smf(drums), "busy.mid", song, error));
  EXPECT_EQ(error.rfind("busy.mid: the file has more events than a song holds", 0), 0u) << error;

  // The four signature bytes are enough here. The cut file above has them too and is refused
  // later, when it is read.
  EXPECT_TRUE(IsMidiFile(Bytes{'M', 'T', 'h', 'd'}));
  EXPECT_FALSE(IsMidiFile(Bytes{'M', 'T', 'h'}));
  EXPECT_FALSE(IsMidiFile(Bytes{'s', 'o', 'n', 'g', ':'}));
}

// --- the program on real-world files --------------------------------------------

class MidiCompileProgram : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { dir_ = test::MakeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Every note-on of the file plays on the synth channel and note its route
// gives, within 256 frames of the file's own time.
void ExpectNotesInTime(const MidiFile& file, const Bytes& container) {
  // Plans the file again from the same bundled instruments, so the expected channels and notes
  // come from the plan's own routes.
  const MidiSongPlan plan = PlanMidiSong(file, LoadBundledInstruments());
  std::map<std::pair<int, int>, std::vector<double>> want, got;
  for (const MidiMessage& m : file.messages) {
    if ((m.status & 0xF0) != 0x90) continue;
    const NoteRoute r = plan.routes[m.status & 0x0F][m.data1];
    // A negative channel marks a note that no instrument plays, such as a drum note without a
    // piece. It is left out of the expected notes.
    if (r.channel >= 0) want[{r.channel, r.note}].push_back(m.seconds * kMidiSampleRate);
  }
  LoadedSong loaded;
  ASSERT_TRUE(test::LoadOrFail(container, loaded));
  ASSERT_NE(loaded.sequence, nullptr);
  for (std::uint32_t i = 0; i < loaded.sequence->count; ++i) {
    const SeqEvent& e = loaded.sequence->events[i];
    if ((e.status & 0xF0) == 0x90) got[{e.status & 0x0F, e.data1}].push_back(e.time);
  }
  // Together with the size check in the loop this catches notes on unexpected keys: got[key]
  // creates an empty list for a missing key, and that list then fails the comparison.
  ASSERT_EQ(got.size(), want.size());
  std::size_t notes = 0;
  for (auto& [key, times] : want) {
    std::vector<double>& mine = got[key];
    ASSERT_EQ(mine.size(), times.size()) << "channel " << key.first << " note " << key.second;
    // Different drum notes can share one route, as 31 and 37 both sound as side stick 37, so times
    // are gathered per key and matched by rank.
    std::sort(times.begin(), times.end());
    std::sort(mine.begin(), mine.end());
    for (std::size_t i = 0; i < times.size(); ++i)
      ASSERT_LT(std::fabs(mine[i] - times[i]), 256.0) << "channel " << key.first << " note " << key.second << " #" << i;
    notes += times.size();
  }
  // Keeps the comparison from passing on a file that yields few or no notes.
  EXPECT_GT(notes, 100u);
}

TEST_P(MidiCompileProgram, CompilesRendersAndKeepsEveryNoteInItsBlock) {
  const std::string midi = (kRealMidiFiles / GetParam()).string();
  const test::ProgramResult compiled =
      test::RunProgram(KS_BINARY, {"compile", midi, "-o", Path("song.bin"), "--yaml", Path("song.yaml")});
  ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
  // At most the one summary line.
  EXPECT_LE(std::count(compiled.err.begin(), compiled.err.end(), '\n'), 1) << compiled.err;
  if (!compiled.err.empty()) {
    EXPECT_NE(compiled.err.find(": warning: not expressed by the synth: "), std::string::npos);
  }

  const Bytes bytes = test::ReadFileBytes(midi);
  MidiFile file;
  std::string error;
  ASSERT_TRUE(ReadMidiFile(bytes, file, error)) << error;
  const Bytes container = test::ReadFileBytes(Path("song.bin"));
  ExpectNotesInTime(file, container);

  // The song text compiles back to the same container.
  const test::ProgramResult again = test::RunProgram(KS_BINARY, {"compile", Path("song.yaml"), "-o", Path("again.bin")});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // Byte equality means the text carries everything the container needs, including the routing and
  // gains worked out from the MIDI file.
  EXPECT_EQ(test::ReadFileBytes(Path("again.bin")), container);

  // 40 seconds from the start: the first notes of every file lie within.
  const test::ProgramResult rendered =
      test::RunProgram(KS_BINARY, {"render", Path("song.bin"), "-o", Path("song.wav"), "--float", "--seconds", "40"});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  const test::WavData wav = test::ReadWav(Path("song.wav"));
  // Two interleaved sides of 40 seconds at 44,100 frames, so a song that ends sooner must still
  // fill the requested length.
  ASSERT_EQ(wav.floats.size(), 2u * 40 * 44100);
  double sum = 0;
  float peak = 0;
  for (float x : wav.floats) {
    // Needs its own check: std::max keeps the old peak when compared with NaN, so the peak test
    // below would miss it.
    ASSERT_FALSE(std::isnan(x));
    sum += double(x) * x;
    peak = std::max(peak, std::fabs(x));
  }
  // Ten times the log of the mean square equals twenty times the log of the RMS. The limit of -35
  // dB, an RMS near 0.018, catches output that is almost silent.
  const double rmsDb = 10 * std::log10(sum / wav.floats.size());
  EXPECT_GT(rmsDb, -35.0);
  EXPECT_LE(peak, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(RealWorldFiles, MidiCompileProgram,
                         ::testing::Values("be_sharp_bw_redfarn.mid", "busy_schedule.mid", "greensleeves.mid",
                                           "midnight_snow_run.mid", "skip_to_my_loo.mid",
                                           "train_filled_with_cash.mid"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may not contain a dot, so the extension is cut off:
                           // greensleeves.mid becomes greensleeves.
                           return name.substr(0, name.find('.'));
                         });

TEST(MidiCompileCommand, KnowsAMidiFileByItsHeaderAndKeepsYamlForMidiInput) {
  const std::string dir = test::MakeTempDir();
  SmfTrack t;
  t.NoteOn(0, 0, 60, 100).NoteOff(4, 0, 60);
  const Bytes midi = Smf(t);
  // The .txt name gives no hint of MIDI, so the command can succeed only by looking at the
  // content.
  test::WriteFileBytes(dir + "/tune.txt", midi);
  const test::ProgramResult r = test::RunProgram(KS_BINARY, {"compile", dir + "/tune.txt", "-o", dir + "/tune.bin"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  MidiSong song;
  std::string error;
  // Passes the same path as the command got, so anything the conversion takes from the name is
  // equal on both sides of the comparison.
  ASSERT_TRUE(MidiFileToSong(midi, dir + "/tune.txt", song, error)) << error;
  EXPECT_EQ(test::ReadFileBytes(dir + "/tune.bin"), song.container);

  test::WriteFileBytes(dir + "/song.yaml", Bytes(song.text.begin(), song.text.end()));
  const test::ProgramResult refused =
      test::RunProgram(KS_BINARY, {"compile", dir + "/song.yaml", "-o", dir + "/x.bin", "--yaml", dir + "/y.yaml"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--yaml"), std::string::npos) << refused.err;
  // The refusal must come before the file is written, not after.
  EXPECT_FALSE(std::filesystem::exists(dir + "/y.yaml"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ks::authoring
