// The Standard MIDI File reader: running status, tempo maps across tracks,
// play order, and a refusal with its byte offset for every malformed file.
#include "authoring/midi/midi_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "authoring/midi/midi_timing.h"
#include "support/smf_writer.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::SmfFile;
using test::SmfTrack;

// Track data starts after the 8-byte MThd chunk header, its 6 bytes of fields and the 8-byte MTrk
// header: 8 + 6 + 8 = 22. The offsets in the error table further down count from here, so byte 27
// there is index 5 of the track's data.
constexpr std::size_t kTrackData = 22;  // MThd (14 bytes) and the first MTrk header

// EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
// returns a value. After a failed read the test goes on with whatever the file then holds, so
// callers must check sizes before they index.
MidiFile ReadOrFail(const Bytes& bytes) {
  MidiFile file;
  std::string error;
  EXPECT_TRUE(ReadMidiFile(bytes, file, error)) << error;
  return file;
}

// Rows are written by position, so the field order matters. A message with one data byte, such as
// a program change, is expected with data2 at 0.
struct Expected {
  std::uint64_t tick;
  double seconds;
  std::uint32_t track;
  std::uint8_t status;
  std::uint8_t data1;
  std::uint8_t data2;
};

// The ASSERT on the size guards the indexing below, but it leaves just this helper: the calling
// test runs on after a mismatch.
void ExpectMessages(const MidiFile& file, const std::vector<Expected>& expected) {
  ASSERT_EQ(file.messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MidiMessage& m = file.messages[i];
    SCOPED_TRACE("message " + std::to_string(i));
    EXPECT_EQ(m.tick, expected[i].tick);
    // Seconds are compared to within a few units in the last place, since the reader's sum over
    // tempo segments may round differently from the literals in the tables.
    EXPECT_DOUBLE_EQ(m.seconds, expected[i].seconds);
    EXPECT_EQ(m.track, expected[i].track);
    EXPECT_EQ(m.status, expected[i].status);
    EXPECT_EQ(m.data1, expected[i].data1);
    EXPECT_EQ(m.data2, expected[i].data2);
  }
}

// At 96 ticks a quarter note and the default 500000 microseconds, 48 ticks last 0.25 s. The second
// Event has velocity 0 under running status 0x92 and must come out as 0x82 with velocity 0, while
// the real note-off keeps its velocity of 64.
TEST(MidiFileTest, FormatZeroReadsRunningStatusAndVelocityZeroAsNoteOff) {
  SmfTrack t;
  t.NoteOn(0, 2, 60, 100)
      .Event(48, {62, 90})  // running status: another note-on
      .Event(48, {60, 0})   // velocity 0 ends note 60
      .Event(0, {0xC2, 5})  // program change: one data byte
      .Event(24, {7})       // running status on a one-byte message
      .Event(0, {0xE2, 0, 64})
      .NoteOff(24, 2, 62)
      .EndOfTrack();
  const MidiFile file = ReadOrFail(SmfFile(0, 96, {t}));
  EXPECT_EQ(file.format, 0);
  EXPECT_EQ(file.trackCount, 1);
  ASSERT_EQ(file.tempos.size(), 1u);  // 120 quarter notes a minute until told otherwise
  EXPECT_EQ(file.tempos[0].microsecondsPerQuarter, 500000u);
  ExpectMessages(file, {
                           {0, 0.0, 0, 0x92, 60, 100},
                           {48, 0.25, 0, 0x92, 62, 90},
                           {96, 0.5, 0, 0x82, 60, 0},
                           {96, 0.5, 0, 0xC2, 5, 0},
                           {120, 0.625, 0, 0xC2, 7, 0},
                           {120, 0.625, 0, 0xE2, 0, 64},
                           {144, 0.75, 0, 0x82, 62, 64},
                       });
}

TEST(MidiFileTest, TempoChangesInOneTrackTimeTheNotesOfTheOthers) {
  SmfTrack conductor;
  conductor.Tempo(0, 500000).Tempo(96, 250000).EndOfTrack();
  SmfTrack melody;
  // The first argument is a delta, so these notes fall at ticks 0, 96, 144, 192 and 288.
  melody.NoteOn(0, 0, 60, 100).NoteOn(96, 0, 62, 100).NoteOn(48, 0, 64, 100).NoteOn(48, 0, 65, 100).NoteOn(96, 0, 67, 100);
  melody.EndOfTrack();
  // Tempo events may sit in any track, not only the first.
  SmfTrack late;
  late.Tempo(192, 1000000).NoteOn(0, 1, 48, 80).EndOfTrack();
  const MidiFile file = ReadOrFail(SmfFile(1, 96, {conductor, melody, late}));
  ASSERT_EQ(file.tempos.size(), 3u);
  EXPECT_EQ(file.tempos[2].tick, 192u);
  ExpectMessages(file, {
                           {0, 0.0, 1, 0x90, 60, 100},
                           {96, 0.5, 1, 0x90, 62, 100},
                           {144, 0.625, 1, 0x90, 64, 100},
                           // At one tick: track order, then position.
                           {192, 0.75, 1, 0x90, 65, 100},
                           {192, 0.75, 2, 0x91, 48, 80},
                           {288, 1.75, 1, 0x90, 67, 100},
                       });
}

// Two tempos at tick 0 must collapse into one entry holding the later value, 1000000. At 10 ticks
// a quarter that makes each tick 0.1 s. Tick 10 holds two notes of track 0 and one of track 1, and
// they must play in that order although track 1 already had a note at tick 5.
TEST(MidiFileTest, LaterTempoAtTheSameTickWinsAndOrderFollowsTrackThenPosition) {
  SmfTrack first;
  first.Tempo(0, 400000).Tempo(0, 1000000).NoteOn(10, 0, 1, 1).NoteOn(0, 0, 2, 1).EndOfTrack();
  SmfTrack second;
  second.NoteOn(5, 3, 3, 1).NoteOn(5, 3, 4, 1).NoteOn(1, 3, 5, 1).EndOfTrack();
  const MidiFile file = ReadOrFail(SmfFile(1, 10, {first, second}));
  ASSERT_EQ(file.tempos.size(), 1u);
  EXPECT_EQ(file.tempos[0].microsecondsPerQuarter, 1000000u);
  ExpectMessages(file, {
                           {5, 0.5, 1, 0x93, 3, 1},
                           {10, 1.0, 0, 0x90, 1, 1},
                           {10, 1.0, 0, 0x90, 2, 1},
                           {10, 1.0, 1, 0x93, 4, 1},
                           {11, 1.1, 1, 0x93, 5, 1},
                       });
}

TEST(MidiFileTest, SkipsSysexMetaEventsUnknownChunksAndWhatFollowsEndOfTrack) {
  SmfTrack t;
  t.Meta(0, 0x03, {'p', 'i', 'a', 'n', 'o'})
      .Sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7})
      .Event(0, {0xF7, 0x02, 0x11, 0x22})  // an escaped sysex packet
      .NoteOn(4, 0, 60, 1)
      .EndOfTrack(4)
      .Raw({0x00, 0x90, 0x3C, 0x40});  // after the end of the track: not read
  // With no tracks given, this is the bare 14-byte header. The track count is a big-endian pair in
  // bytes 10 and 11, so setting byte 11 announces the track appended by hand below.
  Bytes bytes = SmfFile(1, 8, {});
  bytes[11] = 1;  // one track, after a chunk of an unknown kind
  // An unknown chunk is stepped over by its length and does not count as a track: the note in the
  // MTrk chunk after it is still expected on track 0.
  test::AppendChunk(bytes, "XFIH", {1, 2, 3});
  test::AppendChunk(bytes, "MTrk", t.bytes);
  // Two bytes are too few for a chunk header, yet this must not be an error, because the one
  // announced track has been read by then.
  bytes.insert(bytes.end(), {0xDE, 0xAD});  // trailing bytes after the last track
  const MidiFile file = ReadOrFail(bytes);
  // Both the 0xF0 message and the 0xF7 packet count. The note at tick 4 of 8 a quarter comes out
  // at 0.25 s, so neither of them may disturb the timing.
  EXPECT_EQ(file.sysexCount, 2u);
  ExpectMessages(file, {{4, 0.25, 0, 0x90, 60, 1}});
}

TEST(MidiFileTest, SmpteTimingCountsTicksOfFrames) {
  struct Case {
    int framesPerSecond;
    int ticksPerFrame;
    double seconds;  // of tick 600
  };
  // Ticks a second are frames times ticks a frame: 24 * 25 = 600 puts tick 600 at 1 s, and 30 * 2
  // = 60 puts it at 10 s. A rate of 29 stands for 30000/1001 frames a second, so at 20 ticks a
  // frame tick 600 falls at 1.001 s, not at 600/580 s.
  const Case cases[] = {{24, 25, 1.0}, {25, 40, 0.6}, {30, 2, 10.0}, {29, 20, 600 * 1001.0 / (20 * 30000.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framesPerSecond);
    SmfTrack t;
    t.Tempo(0, 1000000).NoteOn(600, 0, 60, 1).EndOfTrack();  // a tempo means nothing here
    // SMPTE divisions hold the negated frame rate in the high byte and the ticks a frame in the
    // low one: -24 & 0xFF is 0xE8, so 24 frames of 25 ticks give 0xE819.
    const auto division = static_cast<std::uint16_t>((-c.framesPerSecond & 0xFF) << 8 | c.ticksPerFrame);
    const MidiFile file = ReadOrFail(SmfFile(0, division, {t}));
    EXPECT_TRUE(file.tempos.empty());
    ExpectMessages(file, {{600, c.seconds, 0, 0x90, 60, 1}});
    // The same division in samples at 44100 Hz. The tempo passed here differs from the one in the
    // track, and neither may change the result.
    EXPECT_DOUBLE_EQ(MidiSamplesPerTick(division, 500000) * 600, c.seconds * 44100);
  }
}

// Builds the 14 header bytes alone, big-endian, with a length field that need not match the 6
// bytes that follow it. Format and track count fill just their low bytes, so both must stay below
// 256.
Bytes Header(std::uint32_t length, int format, int tracks, std::uint16_t division) {
  return {'M', 'T', 'h', 'd', static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, static_cast<std::uint8_t>(format),
          0, static_cast<std::uint8_t>(tracks), static_cast<std::uint8_t>(division >> 8),
          static_cast<std::uint8_t>(division)};
}

// Adds no end-of-track event, so the track ends exactly where the data does. This is what lets a
// case cut an event short at a chosen byte.
Bytes OneTrack(std::initializer_list<std::uint8_t> data) {
  SmfTrack t;
  t.Raw(data);
  return SmfFile(0, 96, {t});
}

TEST(MidiFileTest, RefusesEveryMalformedFileWithTheByteOfTheProblem) {
  Bytes tooLong = OneTrack({0x00, 0x90, 0x3C, 0x40});
  // Byte 21 is the low byte of the track's length, which stood at 4. With 100 in its place the
  // chunk overruns the 4 bytes left.
  tooLong[21] = 100;  // the track claims more bytes than the file has
  Bytes shortHeader = Header(5, 0, 1, 96);
  // 8 bytes of chunk header plus the 5 announced make 13, so the chunk fits the file and its size
  // is the one thing left to refuse.
  shortHeader.resize(13);
  Bytes cutChunkHeader = SmfFile(0, 96, {});
  cutChunkHeader[11] = 1;
  // Five of the eight bytes of a chunk header, behind a header that now announces one track.
  cutChunkHeader.insert(cutChunkHeader.end(), {'M', 'T', 'r', 'k', 0});
  SmfTrack ticksOverflow;
  // Each delta is the largest that four bytes can hold, 268435455. Sixteen of them reach
  // 4294967280, still within 32 bits, and the seventeenth passes the limit. An event takes 4 + 3
  // bytes, so the refusal points to 22 + 16 * 7 = 134.
  for (int i = 0; i < 17; ++i) ticksOverflow.Event(0x0FFFFFFF, {0xFF, 0x01, 0x00});
  SmfTrack tooLate;  // 3000 quarter notes of 16.8 s each
  // With a division of 1 each tick is a quarter of 16.777215 s, so tick 3000 comes 50331.6 s in.
  // The tempo event takes 7 bytes, which puts the refused note at 22 + 7 = 29.
  tooLate.Tempo(0, 0xFFFFFF).NoteOn(3000, 0, 60, 1).EndOfTrack();

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The offset names the byte at fault where there is one, such as a stray data byte, and
  // otherwise the start of the field or event. The tempo of two bytes is reported at 22, where its
  // delta time begins. In the case after a meta event, 0x3E at index 9 gives 22 + 9 = 31 and shows
  // that meta events end running status.
  const Case cases[] = {
      {"empty", {}, "byte 0: not a Standard MIDI File: it does not start with an MThd chunk"},
      {"missing MThd", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96},
       "byte 0: not a Standard MIDI File: it does not start with an MThd chunk"},
      {"header too short", shortHeader, "byte 4: the header chunk holds 5 bytes, fewer than 6"},
      {"header past the end", Header(100, 0, 1, 96), "byte 4: the header chunk of 100 bytes runs past the end of the file (6 left)"},
      {"format 2", SmfFile(2, 96, {SmfTrack{}}), "byte 8: format 2 (independent sequences) is not supported"},
      {"format 3", SmfFile(3, 96, {SmfTrack{}}), "byte 8: unknown format 3"},
      {"format 0 with two tracks", SmfFile(0, 96, {SmfTrack{}, SmfTrack{}}),
       "byte 10: format 0 holds one track, the header announces 2"},
      {"division 0", SmfFile(1, 0, {}), "byte 12: a division of 0 ticks a quarter note"},
      {"SMPTE rate", SmfFile(1, 0xE904, {}), "byte 12: SMPTE timing of 23 frames a second (24, 25, 29 or 30 expected)"},
      {"SMPTE ticks", SmfFile(1, 0xE700, {}), "byte 13: SMPTE timing of 0 ticks a frame"},
      {"missing track", Header(6, 1, 1, 96), "byte 14: the file ends after 0 of 1 tracks"},
      {"chunk header cut short", cutChunkHeader, "byte 14: a chunk header is cut short"},
      {"truncated chunk", tooLong, "byte 18: chunk 'MTrk' of 100 bytes runs past the end of the file (4 left)"},
      {"delta of five bytes", OneTrack({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 0x3C, 0x40}),
       "byte 22: a delta time longer than 4 bytes"},
      {"delta cut short", OneTrack({0x00, 0x90, 0x3C, 0x40, 0x81}), "byte 27: the track ends in a delta time"},
      {"status cut short", OneTrack({0x00, 0x90, 0x3C, 0x40, 0x00}), "byte 27: the track ends in an event"},
      {"no running status", OneTrack({0x00, 0x3C, 0x40}), "byte 23: data byte 0x3C with no running status"},
      {"running status after a meta event", OneTrack({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3E, 0x40}),
       "byte 31: data byte 0x3E with no running status"},
      {"message cut short", OneTrack({0x00, 0x90, 0x3C}), "byte 25: the track ends in a channel message"},
      {"data byte with top bit", OneTrack({0x00, 0x90, 0x3C, 0x80}), "byte 25: data byte 0x80 of status 0x90 has its top bit set"},
      {"tempo of two bytes", OneTrack({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}), "byte 22: tempo event of 2 bytes, not 3"},
      {"meta past the track", OneTrack({0x00, 0xFF, 0x01, 0x0A, 'a', 'b'}),
       "byte 26: meta event of 10 bytes runs past the end of the track (2 left)"},
      {"meta length cut short", OneTrack({0x00, 0xFF, 0x01}), "byte 25: the track ends in a meta event length"},
      {"sysex past the track", OneTrack({0x00, 0xF0, 0x05, 0x01}),
       "byte 25: sysex message of 5 bytes runs past the end of the track (1 left)"},
      {"real-time status", OneTrack({0x00, 0xF8}), "byte 23: status 0xF8 is not allowed in a MIDI file"},
      {"song position status", OneTrack({0x00, 0xF2, 0x00, 0x00}), "byte 23: status 0xF2 is not allowed in a MIDI file"},
      {"ticks past 2^32", SmfFile(0, 96, {ticksOverflow}), "byte 134: the track's time passes tick 4294967295"},
      {"later than a song lasts", SmfFile(0, 1, {tooLate}),
       "byte 29: an event at tick 3000 comes 50332 seconds in, later than a song can last (48696 s)"},
  };
  for (const Case& c : cases) {
    MidiFile file;
    std::string error;
    EXPECT_FALSE(ReadMidiFile(c.bytes, file, error)) << c.name;
    // The whole text is compared, so rewording a message in the reader means changing the table as
    // well.
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The first note-on carries a status byte and takes 4 bytes, and every later one relies on running
// status and takes 3. With kMaxMidiMessages more after the first, the last is the one too many,
// and it starts 4 + 3 * (kMaxMidiMessages - 1) bytes into the track.
TEST(MidiFileTest, RefusesMoreChannelMessagesThanTheCap) {
  SmfTrack t;
  t.NoteOn(0, 0, 60, 1);
  // Three bytes for each message plus a little slack, so that a track of several megabytes isn't
  // copied again and again as it grows.
  t.bytes.reserve(3 * kMaxMidiMessages + 16);
  for (std::size_t i = 0; i < kMaxMidiMessages; ++i) t.Raw({0x00, 0x3C, 0x01});
  const Bytes bytes = SmfFile(0, 96, {t});
  MidiFile file;
  std::string error;
  EXPECT_FALSE(ReadMidiFile(bytes, file, error));
  EXPECT_EQ(error, "byte " + std::to_string(kTrackData + 4 + 3 * (kMaxMidiMessages - 1)) +
                       ": more than 1048576 channel messages");
}

// Random damage to a valid file: reading, mapping and planning either
// succeed with events the sequencer can hold or refuse with a byte offset.
TEST(MidiFileTest, DamagedFilesNeverBreakTheReader) {
  SmfTrack conductor;
  conductor.Tempo(0, 500000).Sysex(10, {1, 2, 3}).Tempo(96, 350000).Meta(0, 0x03, {'x'}).Tempo(200, 800000).EndOfTrack();
  SmfTrack notes;
  for (int i = 0; i < 40; ++i) {
    // The second event has no status byte and velocity 0, so the undamaged file already exercises
    // running status and the note-off rule before any edit.
    notes.NoteOn(i % 3 == 0 ? 0 : 17, i % 4, 40 + i, 64 + i).Event(5, {static_cast<std::uint8_t>(41 + i), 0});
    notes.Controller(3, i % 4, 74, i).Event(0, {0xE1, 0x00, 0x40});
  }
  notes.EndOfTrack();
  const Bytes valid = SmfFile(1, 96, {conductor, notes});

  // A fixed seed, so that a failing round can be run again.
  std::mt19937 random(12345);
  // n must not be 0, since it is the divisor. The edit loop below therefore stops once the file is
  // empty.
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  MidiMapping mapping;
  mapping.controllers[74] = 10;
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes bytes = valid;
    const int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      // The edits flip a bit, overwrite a byte, truncate, insert a byte or erase one. Truncation
      // picks a length below the current size, possibly 0, while inserting and erasing shift what
      // follows and so put chunk lengths out of step with their data.
      switch (below(5)) {
        case 0: bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1u << below(8)); break;
        case 1: bytes[below(bytes.size())] = static_cast<std::uint8_t>(random()); break;
        case 2: bytes.resize(below(bytes.size())); break;
        case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size())), static_cast<std::uint8_t>(random())); break;
        default: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size()))); break;
      }
    }
    MidiFile file;
    std::string error;
    if (!ReadMidiFile(bytes, file, error)) {
      // What goes wrong is unpredictable here, so just the offset prefix of the message is
      // checked.
      EXPECT_EQ(error.rfind("byte ", 0), 0u) << error;
      continue;
    }
    ++accepted;
    // Mapping and planning take the messages in play order, so ticks may repeat but not step back.
    for (std::size_t i = 1; i < file.messages.size(); ++i) ASSERT_LE(file.messages[i - 1].tick, file.messages[i].tick);
    const MappedMidi mapped = MapMidiFile(file, mapping);
    SequencePlan plan;
    // A refusal by the planner is a valid outcome too: damaged tempos and deltas can give timing
    // that no sequence can hold.
    if (!PlanSequence(mapped.events, {mapped.grids, 256}, plan, error)) continue;
    ASSERT_EQ(plan.sampleTimes.size(), mapped.events.size());
    // A plan that reports late events makes no promise of the 256-sample bound checked below.
    if (plan.lateEvents != 0) continue;
    for (std::size_t i = 0; i < mapped.events.size(); ++i)
      ASSERT_LT(std::abs(plan.sampleTimes[i] - mapped.events[i].time), 256.0);
  }
  // Without this the test would pass even if the reader refused every damaged file and the checks
  // on events never ran.
  EXPECT_GT(accepted, 100);  // the damage also leaves readable files, whose events are checked
}

}  // namespace
}  // namespace ks::authoring
