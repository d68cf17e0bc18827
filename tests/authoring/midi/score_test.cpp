// Notes written by name at times in beats: the names and beat counts, the
// events a score compiles to, sample for sample, and its refusals.
#include "authoring/midi/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "authoring/conveniences.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ScoreTest, NoteNamesAndBeatCounts) {
  // Middle C is C4 = 60 and C-1 is 0. An accidental is applied after the octave, so it may cross
  // it: B#3 is 59 + 1 = 60. The result must stay within 0 to 127, so G#9 (128) and Cb-1 (-1) give
  // no note. Letters are upper case, A to G, and the octave is required.
  const struct {
    const char* name;
    std::optional<int> note;
  } notes[] = {{"C4", 60}, {"A4", 69},         {"F#3", 54},         {"Bb2", 46},         {"C-1", 0},
               {"G9", 127}, {"B#3", 60},       {"G#9", std::nullopt}, {"Cb-1", std::nullopt}, {"H4", std::nullopt},
               {"c4", std::nullopt}, {"C", std::nullopt}, {"C10", std::nullopt}, {"C#", std::nullopt}};
  for (const auto& n : notes) EXPECT_EQ(NoteOfName(n.name), n.note) << n.name;
  // Whatever spelling NameOfNote picks for a black key, NoteOfName must read it back to the same
  // number.
  for (int note = 0; note < 128; ++note) EXPECT_EQ(NoteOfName(NameOfNote(note)), note);

  const struct {
    const char* text;
    std::optional<double> beats;
  } beats[] = {{"2", 2.0},           {"1.5", 1.5},          {"3/2", 1.5},         {"2+1/3", 2.0 + 1.0 / 3.0},
               {"0", 0.0},           {"", std::nullopt},    {"-1", std::nullopt}, {"1/0", std::nullopt},
               {"1+", std::nullopt}, {"one", std::nullopt}, {"1e3", std::nullopt}};
  // The beats are compared exactly, without a tolerance, so 2+1/3 must give the very double that
  // 2.0 + 1.0 / 3.0 does.
  for (const auto& b : beats) EXPECT_EQ(BeatsOfText(b.text), b.beats) << b.text;
}

struct Event {
  std::uint32_t time;
  int status;
  int data1;
  int data2;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. The
// status is in hex so that its high digit shows the kind of event and its low digit the channel.
void PrintTo(const Event& e, std::ostream* out) {
  *out << "{" << e.time << ", 0x" << std::hex << e.status << std::dec << ", " << e.data1 << ", " << e.data2 << "}";
}

bool Compile(const std::string& text, Bytes& container, std::string& error) {
  return CompileSong(text, "song.yaml", container, error, WithAllConveniences({}));
}

// A container that does not load and a song without a sequence both give an empty list, so the
// caller's comparison fails instead of following a null pointer.
std::vector<Event> Events(const Bytes& container) {
  LoadedSong song;
  std::vector<Event> out;
  if (!test::LoadOrFail(container, song) || song.sequence == nullptr) return out;
  for (std::uint32_t i = 0; i < song.sequence->count; ++i) {
    const SeqEvent& e = song.sequence->events[i];
    out.push_back({e.time, e.status, e.data1, e.data2});
  }
  return out;
}

std::string Score(const std::string& score) { return "song:\n  - sequence:\n      score:\n" + score; }

TEST(ScoreTest, NotesLandOnTheirSamples) {
  // At 120 beats a minute a beat is 22,050 samples; a note ends one sample
  // before its end time, as every note-off does.
  const std::string text = Score(
      "        tempo: 120\n"
      "        beatsPerBar: 3\n"
      "        parts:\n"
      "          - channel: 2\n"
      "            velocity: 80\n"
      "            notes:\n"
      "              - [A4, 2:1, 1/3]\n"        // beat 3
      "              - [[C4, E4], 0, 1, 127]\n"  // a chord at the start
      "              - [70, 1+1/3, 0.5]\n"
      "          - channel: 9\n"
      "            notes:\n"
      "              - [kick, 1:2, 1/2]\n");
  Bytes container;
  std::string error;
  ASSERT_TRUE(Compile(text, container, error)) << error;
  std::vector<Event> events = Events(container);
  // Bar 2 beat 1 at three beats a bar is beat 3, so A4 starts at 3 * 22050 = 66150. Its third of a
  // beat is 7350 samples, which puts the note-off at 73500 - 1 = 73499. The kick is note 35 and,
  // with no velocity given, plays at 100.
  const std::vector<Event> expected = {
      {0, 0x92, 60, 127},        {0, 0x92, 64, 127},        {22049, 0x82, 60, 0}, {22049, 0x82, 64, 0},
      {22050, 0x99, 35, 100},    {29400, 0x92, 70, 80},     {33074, 0x89, 35, 0}, {40424, 0x82, 70, 0},
      {66150, 0x92, 69, 80},     {73499, 0x82, 69, 0},
  };
  // The comparison should not depend on the order in which the parts were written out, so events
  // are put in order of time, with ties broken by status and then by note.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.time != b.time ? a.time < b.time : a.status != b.status ? a.status > b.status : a.data1 < b.data1;
  });
  EXPECT_EQ(events, expected);
}

TEST(ScoreTest, BadScoresAreRefusedAtTheirPosition) {
  const auto part = [](const std::string& notes) {
    return Score("        parts:\n          - channel: 0\n            notes:\n              - " + notes + "\n");
  };
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {part("[H4, 0, 1]"),
       "song.yaml:7:18: 'H4' is no note: write a name from C-1 to G9 (C4, F#3, Bb2), a number from 0 to 127 or a "
       "drum piece (kick, snare, tom, closed_hat, ...)"},
      {part("[128, 0, 1]"), "song.yaml:7:18: note 128 is outside 0 to 127"},
      {part("[C4, 0:1, 1]"), "song.yaml:7:22: bars count from 1, not 0"},
      {part("[C4, 1:5, 1]"), "song.yaml:7:22: beats of a bar count from 1 to 4 (beatsPerBar), not '5'"},
      {part("[C4, soon, 1]"),
       "song.yaml:7:22: a note's time is beats from the start (2, 1.5, 2+1/3) or bar:beat (3:1), not 'soon'"},
      {part("[C4, 0, 0]"), "song.yaml:7:25: a note's length is beats above 0 (1, 0.5, 1/3), not '0'"},
      {part("[C4, 0]"), "song.yaml:7:17: a note is written [note, time, length] or [note, time, length, velocity]"},
      {part("[C4, 0, 1, 0]"), "song.yaml:7:28: velocity is 0, outside 1 to 127"},
      {part("[C4, 100000000, 1]"), "song.yaml:7:22: the note ends past the 13 hours a song can last"},
      {Score("        tempo: 0\n"), "song.yaml:4:16: tempo is beats a minute above 0 and up to 1000, not 0"},
      {Score("        tempi: 90\n"), "song.yaml:4:9: unknown key 'tempi' in score (did you mean 'tempo'?)"},
      {Score("        parts: [{notes: []}]\n"), "song.yaml:4:17: a part needs its channel"},
      {Score("        parts: [{channel: 16}]\n"), "song.yaml:4:27: channel is 16, outside 0 to 15"},
      {Score("        tempo: 90\n      samplesPerTick: 10\n"),
       "song.yaml:5:23: leave out samplesPerTick: the score's tempo sets it"},
      {Score("        tempo: 90\n      midi: {file: a.mid}\n"),
       "song.yaml:5:13: give a sequence either midi or score, not both"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the song text in
  // the message tells which one it was.
  for (const auto& c : cases) {
    Bytes container;
    std::string error;
    EXPECT_FALSE(Compile(c.text, container, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace ks::authoring
