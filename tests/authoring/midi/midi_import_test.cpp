// MIDI files as event lists: the mapping of channels, controllers and notes,
// the summary of what was dropped, the rewrite of a sequence's `midi` key,
// and the timing of every event after the loader has built the sequence.
#include "authoring/midi/midi_import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "authoring/conveniences.h"
#include "authoring/midi/midi_emit.h"
#include "authoring/text/song_resolve.h"
#include "support/smf_writer.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::SmfFile;
using test::SmfTrack;

// Three parents up from this source file is the tests folder, which gives tests/data/midi. The
// path is fixed when compiling, so moving this file to another depth breaks it.
const std::filesystem::path kRealMidiFiles = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "midi";

// Gives each test a folder of its own on disk, because the compiler reads MIDI files by path. A
// test puts its files there with Write and then runs Compile, which resolves names against the
// same folder.
class MidiImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's name keep tests that run side by side from sharing a folder,
    // or deleting one another's files in TearDown.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("ks_midi_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void Write(const std::string& name, const Bytes& bytes) const {
    // Binary mode, or some platforms would rewrite bytes that look like line ends. Opening
    // truncates, so a test can write the same name again in a loop.
    std::ofstream out(folder_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // Runs the full compiler with the conveniences turned on. The name song.yaml given here is what
  // the expected errors and warnings start with. Warnings are dropped unless the caller passes a
  // list.
  bool Compile(const std::string& text, Bytes& container, std::string& error,
               std::vector<std::string>* warnings = nullptr) const {
    CompileOptions options = WithAllConveniences({});
    options.baseDirectory = folder_.string();
    return CompileSong(text, "song.yaml", container, error, options, warnings);
  }

  std::filesystem::path folder_;
};

// A song of one sequence made from a MIDI file; `mapping` holds the lines
// under `midi:` after the file, indented by 8.
std::string MidiSong(const std::string& file, const std::string& mapping = "", const std::string& extra = "") {
  return extra + "song:\n  - sequence:\n      midi:\n        file: " + file + "\n" + mapping;
}

// An event as the loader yields it, its status split into channel and kind so that it lines up
// with a TimedMessage. Time counts samples at 44100 Hz.
struct Loaded {
  std::uint32_t time;
  std::uint8_t channel;
  std::uint8_t kind;
  std::uint8_t data1;
  std::uint8_t data2;
};

// Returns an empty list if the song doesn't load or has no sequence, so tests check the size
// before they index.
std::vector<Loaded> LoadEvents(const Bytes& container) {
  LoadedSong song;
  std::vector<Loaded> out;
  if (!test::LoadOrFail(container, song) || song.sequence == nullptr) return out;
  for (std::uint32_t i = 0; i < song.sequence->count; ++i) {
    const SeqEvent& e = song.sequence->events[i];
    // The low four bits of the status are the channel and the high four the kind: 0x93 becomes
    // channel 3, kind 0x90.
    out.push_back({e.time, static_cast<std::uint8_t>(e.status & 0x0F), static_cast<std::uint8_t>(e.status & 0xF0),
                   e.data1, e.data2});
  }
  return out;
}

// Gives the events with their exact, unrounded times, without planning them or writing a sequence.
// Tests hold what the compiled song plays against this.
MappedMidi MapBytes(const Bytes& bytes, const MidiMapping& mapping) {
  MidiFile file;
  std::string error;
  EXPECT_TRUE(ReadMidiFile(bytes, file, error)) << error;
  return MapMidiFile(file, mapping);
}

// The loaded sequence against the MIDI file's events: per channel, kind and
// note (or controller) the same events in the same order, each within 256
// frames of its true time, and in the same 256-frame block as that time
// unless it shares its time with the event before it on its key, which must
// come first.
void ExpectSameEventsInTime(const std::vector<Loaded>& loaded, const std::vector<TimedMessage>& expected) {
  using Key = std::uint32_t;
  // Packs the three into separate bit ranges: channel 3, kind 0x90, note 60 becomes 0x3903C. A
  // kind of 0 puts note-ons and note-offs of one note under a single key, where their order can be
  // compared.
  const auto key = [](int channel, int kind, int data1) { return Key(channel << 16 | kind << 8 | data1); };
  std::map<Key, std::vector<const TimedMessage*>> want;
  std::map<Key, std::vector<const Loaded*>> got;
  std::map<Key, std::vector<int>> wantKinds;  // per channel and note: note-ons and note-offs in order
  std::map<Key, std::vector<int>> gotKinds;
  std::map<Key, double> previousTime;
  std::vector<bool> sharesTime;
  // The maps hold pointers into the two vectors, which must stay unchanged until the function
  // returns.
  for (const TimedMessage& e : expected) want[key(e.channel, e.kind, e.data1)].push_back(&e);
  for (const Loaded& e : loaded) got[key(e.channel, e.kind, e.data1)].push_back(&e);
  // Controllers are left out: they have no on and off to keep in order, and their sequence is
  // checked by the per-key comparison below.
  for (const TimedMessage& e : expected)
    if (e.kind != 0xB0) wantKinds[key(e.channel, 0, e.data1)].push_back(e.kind);
  for (const Loaded& e : loaded)
    if (e.kind != 0xB0) gotKinds[key(e.channel, 0, e.data1)].push_back(e.kind);
  EXPECT_EQ(loaded.size(), expected.size());
  // Compared before the loop, because gotKinds[k] adds an empty entry for any missing note and
  // would change the size.
  EXPECT_EQ(gotKinds.size(), wantKinds.size());
  for (const auto& [k, kinds] : wantKinds) {
    if (gotKinds[k] == kinds) continue;
    ADD_FAILURE() << "note-ons and note-offs of channel " << (k >> 16) << " note " << (k & 0xFF)
                  << " play in another order than the file's";
    // One swapped pair tends to upset many notes, so the first is reported and the rest are left
    // out.
    break;
  }

  // Marks events exempt from the block rule. Two events of one note at the same instant must play
  // one after the other, which can push the second over a block boundary.
  std::map<const TimedMessage*, bool> exempt;
  for (const TimedMessage& e : expected) {
    const Key k = key(e.channel, e.kind == 0xB0 ? 0xB0 : 0, e.data1);
    const auto previous = previousTime.find(k);
    // Equality is exact on purpose: events that are merely close get no exemption. Controllers get
    // none either, even when two changes share a time.
    exempt[&e] = e.kind != 0xB0 && previous != previousTime.end() && previous->second == e.time;
    previousTime[k] = e.time;
  }
  int blockMisses = 0;
  for (const auto& [k, list] : want) {
    const auto& mine = got[k];
    // A key that was never loaded yields an empty list here, so this also catches missing events
    // and guards the indexing of mine below.
    ASSERT_EQ(mine.size(), list.size()) << "key " << std::hex << k;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const TimedMessage& e = *list[i];
      const Loaded& l = *mine[i];
      EXPECT_EQ(l.data2, e.data2);
      EXPECT_LT(std::fabs(l.time - e.time), 256.0) << "key " << std::hex << k << std::dec << " event " << i;
      // Being near isn't enough. A true time of 511.5 played at 512 is half a frame off, yet it
      // moves from block 1 to block 2 and counts as a miss.
      if (!exempt[&e] && std::floor(l.time / 256.0) != std::floor(e.time / 256.0)) ++blockMisses;
    }
  }
  // Misses are counted and reported once, so a systematic shift doesn't flood the log with a
  // failure for each event.
  EXPECT_EQ(blockMisses, 0);
}

// Sends one message for each reason to drop, and some for two reasons at once, to pin down which
// count they go to. The pitch bend on unmapped channel 2 counts as a pitch bend, so just that
// channel's note-on and note-off make up the 2 unmapped messages.
TEST_F(MidiImportTest, MapsChannelsControllersAndTransposeAndSummarisesWhatIsDropped) {
  SmfTrack t;
  t.Sysex(0, {0x7E, 0xF7})
      .NoteOn(0, 0, 60, 100)
      .NoteOn(0, 1, 64, 90)   // merged into the same synth channel, an octave up
      .NoteOn(0, 2, 50, 80)   // channel 2 is not mapped
      .Controller(0, 0, 74, 30)
      .Controller(0, 0, 1, 100)
      .Controller(0, 0, 7, 127)  // volume is not mapped
      .Event(0, {0xE0, 0, 0x40})
      .Event(0, {0xE2, 0, 0x40})
      .Event(0, {0xC0, 4})
      .Event(0, {0xD1, 60})
      .NoteOn(10, 1, 120, 70)  // 132 after the transpose
      .NoteOff(86, 0, 60)
      .NoteOff(0, 1, 64)
      .NoteOff(0, 1, 120)
      .NoteOff(0, 2, 50)
      .EndOfTrack();
  const Bytes bytes = SmfFile(0, 96, {t});
  Write("tune.mid", bytes);
  // Once channels are listed, the others are unmapped. MIDI channels 0 and 1 both feed synth
  // channel 3, and the transpose goes by the MIDI channel, so it raises the notes of channel 1
  // alone.
  const std::string mapping =
      "        channels: {0: 3, 1: 3}\n        controllers: {74: 10, 1: 2}\n        transpose: {1: 12}\n";
  Bytes container;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(Compile(MidiSong("tune.mid", mapping), container, error, &warnings)) << error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "song.yaml: warning: dropped from tune.mid: 2 pitch bends, 1 program change, 1 aftertouch message, 2 messages on unmapped "
            "channels, 1 change of an unmapped controller, 1 note transposed out of 0..127, 1 sysex message");

  MidiMapping m;
  // A default mapping keeps every channel on its own number, so they must all be cleared first to
  // match the YAML above.
  m.channels.fill(kUnmapped);
  m.channels[0] = m.channels[1] = 3;
  m.controllers[74] = 10;
  m.controllers[1] = 2;
  m.transpose[1] = 12;
  const MappedMidi mapped = MapBytes(bytes, m);
  // 2 + 1 + 1 + 2 + 1 + 1 + 1 from the warning above. The note-off of note 120 disappears along
  // with its note-on but isn't counted a second time.
  EXPECT_EQ(mapped.drops.Total(), 9u);
  struct Event {
    std::uint8_t kind;
    std::uint8_t data1;
    std::uint8_t data2;
  };
  // Note 64 arrives as 64 + 12 = 76, its note-off too, or the note would hang. Note-offs carry 0
  // as their second byte.
  const Event expected[] = {{0x90, 60, 100}, {0x90, 76, 90}, {0xB0, 10, 30}, {0xB0, 2, 100}, {0x80, 60, 0}, {0x80, 76, 0}};
  ASSERT_EQ(mapped.events.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(mapped.events[i].channel, 3);
    EXPECT_EQ(mapped.events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(mapped.events[i].data1, expected[i].data1) << i;
    EXPECT_EQ(mapped.events[i].data2, expected[i].data2) << i;
  }
  ExpectSameEventsInTime(LoadEvents(container), mapped.events);
}

// Uses channels 9 and 15 so that a mapping which renumbered or cut off high channels would show.
// Controller 10 has no default target, so its change is the one thing the warning lists.
TEST_F(MidiImportTest, WithoutAMappingEveryChannelKeepsItsNumberAndControllersAreDropped) {
  SmfTrack t;
  t.NoteOn(0, 9, 36, 100).Controller(0, 9, 10, 64).NoteOff(48, 9, 36).NoteOn(0, 15, 72, 1).NoteOff(48, 15, 72);
  Write("tune.mid", SmfFile(0, 96, {t.EndOfTrack()}));
  Bytes container;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(Compile(MidiSong("tune.mid"), container, error, &warnings)) << error;
  EXPECT_EQ(warnings, std::vector<std::string>{"song.yaml: warning: dropped from tune.mid: 1 change of an unmapped controller"});
  const std::vector<Loaded> events = LoadEvents(container);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].channel, 9);
  EXPECT_EQ(events[0].data1, 36);
  EXPECT_EQ(events[3].channel, 15);
}

// As in a whole MIDI file's song: the sustain pedal holds note-offs until it
// is released, and General MIDI percussion sent to a drum_kit channel plays
// the kit's piece (the kick, note 36, on the kit's kick note 35).
TEST_F(MidiImportTest, ThePedalHoldsNotesAndPercussionPlaysTheKitsPieces) {
  SmfTrack t;
  // Channels count from 0 here, so 9 is the General MIDI percussion channel. The pedal goes down
  // before the notes start.
  t.Controller(0, 0, 64, 127).NoteOn(0, 0, 60, 100).NoteOn(0, 9, 36, 100).NoteOn(0, 9, 38, 90);
  t.NoteOff(24, 0, 60).NoteOff(0, 9, 36).NoteOff(0, 9, 38).Controller(72, 0, 64, 0);
  Write("tune.mid", SmfFile(0, 96, {t.EndOfTrack()}));
  // With kit set, a synth command makes channel 9 a drum_kit, which is enough to turn on the
  // percussion mapping without a drums key.
  const auto song = [](bool kit, const std::string& mapping) {
    return std::string("song:\n") +
           (kit ? "  - synth:\n      commands:\n        - channel: {index: 9, instrument: drum_kit}\n" : "") +
           "  - sequence:\n      midi:\n        file: tune.mid\n" + mapping;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> drumNotes;  // of the percussion note-ons, in order
    std::uint32_t pianoOff;      // the piano note-off's time, in ticks of 96 to the quarter
  };
  // Note 36 moves to 35 while 38 stays. asWritten wins over the kit on the channel. Mapping
  // controller 64 hands the pedal to the synth, so the note-off stays at its own tick 24, about
  // 5512 samples in; with no kit and no drums key, the percussion in that case plays as written.
  const Case cases[] = {
      {"kit channel", song(true, ""), {35, 38}, 96},
      {"said outright", song(false, "        drums: generalMidi\n"), {35, 38}, 96},
      {"as written", song(true, "        drums: asWritten\n"), {36, 38}, 96},
      {"pedal to the synth", song(false, "        controllers: {64: 20}\n"), {36, 38}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes container;
    std::string error;
    ASSERT_TRUE(Compile(c.text, container, error)) << error;
    std::vector<int> drums;
    std::uint32_t pianoOff = 0;
    for (const Loaded& e : LoadEvents(container)) {
      if (e.channel == 9 && e.kind == 0x90) drums.push_back(e.data1);
      if (e.channel == 0 && e.kind == 0x80) pianoOff = e.time;
    }
    EXPECT_EQ(drums, c.drumNotes);
    // 96 ticks at 120 beats a minute are half a second.
    EXPECT_NEAR(pianoOff, c.pianoOff * 22050.0 / 96, 256.0);
  }
}

// Looks at the YAML between two stages of the compiler: ResolveMidiSequences runs alone on the
// parsed tree first, then the same text is compiled in full to show that the generated commands
// play.
TEST_F(MidiImportTest, RewritesTheSequenceWithGeneratedCommandsBeforeTheSongsOwn) {
  SmfTrack t;
  t.NoteOn(0, 0, 60, 100).Controller(0, 0, 74, 20).Controller(48, 0, 1, 90).NoteOff(48, 0, 60).EndOfTrack();
  Write("tune.mid", SmfFile(0, 96, {t}));
  const std::string text = MidiSong("tune.mid", "        controllers: {74: 10, 1: 2}\n") +
                           "      commands:\n"
                           "        - sequenceChannel:\n"
                           "            channel: 15\n"
                           "            commands:\n"
                           "              - noteOnList: {events: [[0, 40, 50]]}\n";
  YAML::Node root = YAML::Load(text);
  CompileOptions options;
  options.baseDirectory = folder_.string();
  std::vector<std::string> warnings;
  ResolveContext context{options, warnings};
  ResolveMidiSequences(root, context);
  EXPECT_TRUE(warnings.empty());

  const YAML::Node sequence = root["song"][0]["sequence"];
  EXPECT_FALSE(sequence["midi"]);
  const double samplesPerTick = std::stod(sequence["samplesPerTick"].Scalar());
  EXPECT_GE(samplesPerTick, 2.0);
  EXPECT_LE(samplesPerTick, 256.0);
  const YAML::Node commands = sequence["commands"];
  // The delta table, the one MIDI channel in use and then the song's own command, in that order.
  // Channels without events get no entry.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_TRUE(commands[0]["deltaTable"]);
  const YAML::Node channel = commands[1]["sequenceChannel"];
  EXPECT_EQ(channel["channel"].as<int>(), 0);
  ASSERT_EQ(channel["commands"].size(), 3u);
  EXPECT_EQ(channel["commands"][0]["noteOnList"]["events"].size(), 1u);
  EXPECT_EQ(channel["commands"][1]["noteOffList"]["events"].size(), 1u);
  // Controller lists 0 to 10: only 2 and 10 hold events; each list, empty
  // or not, moves the controller number on.
  const YAML::Node lists = channel["commands"][2]["controllerReset"]["commands"];
  // The lists have no number of their own: position is what tells the controller. Reaching 10
  // therefore takes eleven lists, from 0 to 10, even though nine are empty.
  ASSERT_EQ(lists.size(), 11u);
  for (std::size_t c = 0; c < lists.size(); ++c) {
    const YAML::Node events = lists[c]["controllerList"]["events"];
    // An empty list may leave out its events key altogether, which counts as 0 here.
    EXPECT_EQ(events.IsDefined() ? events.size() : 0u, c == 2 || c == 10 ? 1u : 0u) << c;
  }
  EXPECT_EQ(commands[2]["sequenceChannel"]["channel"].as<int>(), 15);

  Bytes container;
  std::string error;
  ASSERT_TRUE(Compile(text, container, error)) << error;
  const std::vector<Loaded> events = LoadEvents(container);
  // A note-on, a note-off and two controller changes from the file, plus the song's own note.
  ASSERT_EQ(events.size(), 5u);
  // Searched by channel, because this note shares time 0 with events of the file and its position
  // among them isn't fixed by the test.
  const auto user = std::find_if(events.begin(), events.end(), [](const Loaded& e) { return e.channel == 15; });
  ASSERT_NE(user, events.end());
  EXPECT_EQ(user->data1, 40);
  EXPECT_EQ(user->data2, 50);
  int controllers = 0;
  for (const Loaded& e : events)
    if (e.kind == 0xB0) controllers += (e.data1 == 10 && e.data2 == 20) || (e.data1 == 2 && e.data2 == 90);
  EXPECT_EQ(controllers, 2);
}

// Tempo changes in the first track, notes in two others on a division no
// grid of whole samples divides, merged channels, repeated notes.
Bytes AwkwardFile(std::uint32_t seed) {
  // The same seed gives the same file, which lets the test compile the bytes and map them
  // separately. Both ends of range are included.
  std::mt19937 random(seed);
  const auto range = [&](int low, int high) { return low + static_cast<int>(random() % std::uint32_t(high - low + 1)); };
  SmfTrack conductor;
  conductor.Tempo(0, 517243);
  for (int i = 0; i < 12; ++i) conductor.Tempo(static_cast<std::uint32_t>(range(50, 700)), static_cast<std::uint32_t>(range(180000, 1700000)));
  conductor.EndOfTrack();
  std::vector<SmfTrack> tracks = {conductor};
  for (int track = 0; track < 2; ++track) {
    SmfTrack t;
    std::uint32_t pending = 0;
    for (int i = 0; i < 300; ++i) {
      // Track 0 uses channels 0 and 1, and track 1 uses 2 and 3, which the test merges. Within a
      // track each note ends before the next starts, so merging can't make two notes of one pitch
      // overlap.
      const int channel = track * 2 + range(0, 1);
      const int note = range(48, 60);
      const int kind = range(0, 9);
      if (kind == 0) {
        t.Controller(pending, channel, 74, range(0, 127));
        // The gap was spent on the controller change, so the note after it falls on the same tick.
        pending = 0;
        continue;
      }
      t.NoteOn(pending, channel, note, range(1, 127));
      // A note of zero length now and then; a repeat of the same note right
      // at its end now and then.
      const std::uint32_t length = kind == 1 ? 0 : static_cast<std::uint32_t>(range(1, 150));
      t.NoteOff(length, channel, note);
      // The repeat has a delta of 0 from the note-off, so the end of one note and the start of the
      // next share a tick on one key. This is the case where their order must survive rounding.
      if (kind == 2) t.NoteOn(0, channel, note, 64).NoteOff(static_cast<std::uint32_t>(range(1, 40)), channel, note);
      pending = static_cast<std::uint32_t>(range(0, 60));
    }
    tracks.push_back(t.EndOfTrack());
  }
  // 97 is prime, so quarter notes don't split into whole ticks.
  return SmfFile(1, 97, tracks);
}

TEST_F(MidiImportTest, EveryEventSoundsInTheBlockOfItsTimeAcrossTempoChanges) {
  // The same mapping twice, as YAML for the compiler and as a struct for the expected events.
  // Change both together, or the comparison fails for the wrong reason.
  const std::string mapping = "        channels: {0: 0, 1: 1, 2: 2, 3: 2}\n        controllers: {74: 10}\n";
  MidiMapping m;
  m.channels = {0, 1, 2, 2, kUnmapped, kUnmapped, kUnmapped, kUnmapped, kUnmapped, kUnmapped,
                kUnmapped, kUnmapped, kUnmapped, kUnmapped, kUnmapped, kUnmapped};
  m.controllers[74] = 10;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const Bytes bytes = AwkwardFile(seed);
    Write("tune.mid", bytes);
    Bytes container;
    std::string error;
    std::vector<std::string> warnings;
    // Random rhythms need more distinct tick deltas than one-byte indices
    // address.
    const std::string wide = "streams: {320: [1, 2], 323: [1, 2], 325: [1, 2]}\n";
    ASSERT_TRUE(Compile(MidiSong("tune.mid", mapping, wide), container, error, &warnings)) << error;
    // The index is evaluated only when the expectation fails, so an empty list is not read.
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    const MappedMidi mapped = MapBytes(bytes, m);
    // Makes sure the tempo changes really reach the planner as separate grids; with a single grid
    // this test would prove little.
    EXPECT_GT(mapped.grids.size(), 5u);
    ExpectSameEventsInTime(LoadEvents(container), mapped.events);
  }
}

TEST_F(MidiImportTest, ANoteOfZeroLengthEndsAfterItStartsAndARepeatedNoteSurvivesItsOwnEnd) {
  SmfTrack t;
  // On and off share tick 0 and would round to the same sample, so the planner must push them
  // apart.
  t.NoteOn(0, 0, 60, 100).NoteOff(0, 0, 60);                       // zero length
  // The velocity of 90 tells the repeated note from the 100 of the one it follows.
  t.NoteOn(96, 0, 60, 100).NoteOff(96, 0, 60).NoteOn(0, 0, 60, 90);  // repeated at its own end
  t.NoteOff(96, 0, 60).EndOfTrack();
  // At each of these divisions and tempos the ticks fall differently on the
  // sample grid.
  for (std::uint16_t division : {96, 7, 1000, 384}) {
    SCOPED_TRACE(division);
    const Bytes bytes = SmfFile(0, division, {t});
    Write("tune.mid", bytes);
    Bytes container;
    std::string error;
    ASSERT_TRUE(Compile(MidiSong("tune.mid"), container, error)) << error;
    const std::vector<Loaded> events = LoadEvents(container);
    std::vector<int> kinds;
    for (const Loaded& e : events) kinds.push_back(e.kind);
    // On and off must alternate throughout. If the repeat at tick 192 came before the note-off
    // there, the list would hold two 0x90 in a row and the new note would be cut at once.
    EXPECT_EQ(kinds, (std::vector<int>{0x90, 0x80, 0x90, 0x80, 0x90, 0x80}));
    ASSERT_EQ(events.size(), 6u);
    // Strictly later: on the same sample the zero-length note would not be sure to sound.
    EXPECT_LT(events[0].time, events[1].time);
    EXPECT_EQ(events[4].data2, 90);
    ExpectSameEventsInTime(events, MapBytes(bytes, MidiMapping()).events);
  }
}

TEST_F(MidiImportTest, TicksFarShorterThanASampleStillLandInTheirBlocks) {
  // A millisecond a quarter note over 960 ticks: thousands of ticks make
  // one block, and the music's subdivisions are tried among them.
  SmfTrack t;
  // 1 ms is 44.1 samples, so a tick lasts about 0.046 samples and a block of 256 spans some 5,570
  // ticks.
  t.Tempo(0, 1000);
  // Gaps are 240000, 120000 and 60000 ticks, the last being 62.5 quarters or about 2756 samples.
  // These common multiples give the planner a far coarser tick to find than the file's own.
  for (int i = 0; i < 200; ++i) t.NoteOn(i % 4 == 0 ? 240 * 1000 : 120 * 1000, 0, 40 + i % 30, 100).NoteOff(60 * 1000, 0, 40 + i % 30);
  const Bytes bytes = SmfFile(0, 960, {t.EndOfTrack()});
  Write("tune.mid", bytes);
  Bytes container;
  std::string error;
  ASSERT_TRUE(Compile(MidiSong("tune.mid"), container, error)) << error;
  ExpectSameEventsInTime(LoadEvents(container), MapBytes(bytes, MidiMapping()).events);
}

// Checks the whole path on files from outside the test writer. The files are read where they lie,
// and the warning must repeat the path just as the song gives it.
TEST_F(MidiImportTest, RealWorldFilesCompileWithEveryNoteInTime) {
  // The struct below must stay equal to these lines, since the expected events come from it.
  const std::string mapping = "        controllers: {7: 13, 74: 10, 71: 11}\n";
  MidiMapping m;
  m.controllers[7] = 13;
  m.controllers[74] = 10;
  m.controllers[71] = 11;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kRealMidiFiles)) {
    if (entry.path().extension() != ".mid") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    Bytes container;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(Compile(MidiSong(entry.path().string(), mapping), container, error, &warnings)) << error;
    ASSERT_EQ(warnings.size(), 1u);  // their program changes at least
    EXPECT_EQ(warnings[0].rfind("song.yaml: warning: dropped from " + entry.path().string() + ": ", 0), 0u) << warnings[0];

    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument stop the line from being parsed as a
    // function declaration.
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const MappedMidi mapped = MapBytes(bytes, m);
    // Guards against a file that maps to almost nothing, for which the comparison would pass
    // without showing much.
    EXPECT_GT(mapped.events.size(), 500u);
    ExpectSameEventsInTime(LoadEvents(container), mapped.events);
  }
  // Fails if the folder loses files or if the loop skips them. Adding a .mid file there means
  // raising this number.
  EXPECT_EQ(files, 6);
}

TEST_F(MidiImportTest, TimingBeyondTheDefaultDeltaIndexesAsksForWiderStreams) {
  // 300 gaps of distinct lengths, each over three blocks longer than the
  // one before: no tick length gives fewer than 300 distinct deltas.
  SmfTrack t;
  // Gaps of 20, 40 and so on up to 6000 ticks, each before a note of 10 ticks. That makes 300
  // notes and 600 events, the count checked at the end.
  for (std::uint32_t i = 1; i <= 300; ++i) t.NoteOn(20 * i, 0, 60, 100).NoteOff(10, 0, 60);
  Write("tune.mid", SmfFile(0, 1000, {t.Tempo(0, 1000000).EndOfTrack()}));
  Bytes container;
  std::string error;
  ASSERT_FALSE(Compile(MidiSong("tune.mid"), container, error));
  EXPECT_NE(error.find("song.yaml:4:9: tune.mid: the timing needs "), std::string::npos) << error;
  EXPECT_NE(error.find("more than the 256 the delta index streams 320, 323 and 325 address"), std::string::npos) << error;

  const std::string wide = "streams: {320: [1, 2], 323: [1, 2], 325: [1, 2]}\n";
  // The same file compiles once the three streams are widened, so the width of the indexes was the
  // only obstacle.
  ASSERT_TRUE(Compile(MidiSong("tune.mid", "", wide), container, error)) << error;
  EXPECT_EQ(LoadEvents(container).size(), 600u);
}

TEST_F(MidiImportTest, RefusesBadMidiKeysAndBrokenFilesAtTheirPlace) {
  SmfTrack t;
  Write("tune.mid", SmfFile(0, 96, {t.NoteOn(0, 0, 60, 1).EndOfTrack()}));
  // The note and end of track added in the line above are still in t, so the format is what gets
  // refused, not an empty track.
  Write("format2.mid", SmfFile(2, 96, {t}));
  struct Case {
    std::string text;
    std::string error;
  };
  // Each place is that of the offending key or value. In the first channels case 8 spaces and 11
  // characters come before 16, which puts it at column 20. An error from the MIDI reader keeps its
  // byte offset, with the file's name and the place of the file value put in front.
  const Case cases[] = {
      {MidiSong("missing.mid"), "song.yaml:4:15: can't read the MIDI file 'missing.mid'"},
      {MidiSong("format2.mid"), "song.yaml:4:15: format2.mid: byte 8: format 2 (independent sequences) is not supported"},
      {MidiSong("tune.mid", "        channels: {16: 0}\n"),
       "song.yaml:5:20: a MIDI channel in channels is 16, outside 0 to 15"},
      {MidiSong("tune.mid", "        channels: {0: 16}\n"),
       "song.yaml:5:23: the synth channel of MIDI channel 0 is 16, outside 0 to 15"},
      {MidiSong("tune.mid", "        channels: {0: 1, 0: 2}\n"), "song.yaml:5:26: channels lists 0 twice"},
      {MidiSong("tune.mid", "        channels: [0, 1]\n"), "song.yaml:5:19: channels must be a mapping of numbers to numbers"},
      {MidiSong("tune.mid", "        controllers: {128: 1}\n"),
       "song.yaml:5:23: a MIDI controller in controllers is 128, outside 0 to 127"},
      {MidiSong("tune.mid", "        controllers: {7: x}\n"),
       "song.yaml:5:26: expected an integer for the synth controller of MIDI controller 7, found 'x'"},
      {MidiSong("tune.mid", "        transpose: {0: -200}\n"),
       "song.yaml:5:24: the transpose of MIDI channel 0 is -200, outside -127 to 127"},
      {MidiSong("tune.mid", "        channel: {0: 0}\n"),
       "song.yaml:5:9: unknown key 'channel' in midi (did you mean 'channels'?)"},
      {"song:\n  - sequence:\n      midi:\n        channels: {0: 0}\n", "song.yaml:4:9: midi needs a file"},
      {"song:\n  - sequence:\n      midi: tune.mid\n",
       "song.yaml:3:13: midi must be a mapping, not a value"},
      {MidiSong("tune.mid", "      samplesPerTick: 10\n"),
       "song.yaml:5:23: leave out samplesPerTick: the MIDI file's timing sets it"},
  };
  for (const Case& c : cases) {
    Bytes container;
    std::string error;
    EXPECT_FALSE(Compile(c.text, container, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(MidiPlanTest, RefusesMoreEventsOfOneKindThanASongHolds) {
  // One more than fits in 16 bits. The events are 100 samples apart and pass no grids, so the
  // count is the reason for the refusal.
  std::vector<TimedMessage> events(65536);
  for (std::size_t i = 0; i < events.size(); ++i) events[i] = {static_cast<double>(i) * 100, 0, 0x90, 60, 100};
  SequencePlan plan;
  std::string error;
  EXPECT_FALSE(PlanSequence(events, {}, plan, error));
  EXPECT_EQ(error, "65536 note-ons are more than the 65,535 a song holds");
  // Dropping one event leaves exactly 65,535, which must still be accepted.
  events.pop_back();
  EXPECT_TRUE(PlanSequence(events, {}, plan, error)) << error;
  // Just after a plan that succeeded, so the channel outside 0 to 15 is the one change that can
  // cause the refusal.
  events[0].channel = 16;
  EXPECT_FALSE(PlanSequence(events, {}, plan, error));
}

TEST(MidiPlanTest, MusicOnItsOwnGridKeepsATableOfItsRhythms) {
  // Quarter and eighth notes at 100 quarter notes a minute: on the file's
  // own ticks the deltas repeat two lengths and every event lands on its
  // exact sample.
  const double quarter = 44100.0 * 0.6;
  std::vector<TimedMessage> events;
  double time = 0;
  for (int i = 0; i < 64; ++i) {
    const double length = i % 3 == 0 ? quarter : quarter / 2;
    events.push_back({time, 0, 0x90, static_cast<std::uint8_t>(60 + i % 5), 100});
    // Ends exactly where the next note starts, which puts two events at the same time all through
    // the list.
    events.push_back({time + length, 0, 0x80, static_cast<std::uint8_t>(60 + i % 5), 0});
    time += length;
  }
  // The sort must be stable: at equal times the note-off was pushed before the next note-on and
  // has to stay ahead of it.
  std::stable_sort(events.begin(), events.end(), [](const TimedMessage& a, const TimedMessage& b) { return a.time < b.time; });
  // 26460 / 480 is 55.125 samples a tick, so an eighth of 240 ticks is again exactly 13230 samples
  // and the rhythm needs no rounding from note to note.
  const TimingGrid grid{MidiSamplesPerTick(480, 600000), 480, 128};
  SequencePlan plan;
  std::string error;
  ASSERT_TRUE(PlanSequence(events, {{grid}, 256}, plan, error)) << error;
  EXPECT_EQ(plan.lateEvents, 0u);
  EXPECT_LE(plan.deltas.size(), 4u);  // the first delta of each list, a quarter and an eighth
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A note-off is expected one sample ahead of its written time, and a note-on right on it. The
    // check allows one sample either way.
    const double sample = events[i].kind == 0x80 ? events[i].time - 1 : events[i].time;
    EXPECT_LE(std::fabs(plan.sampleTimes[i] - sample), 1.0) << i;
  }
}

}  // namespace
}  // namespace ks::authoring
