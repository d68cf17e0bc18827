/*
 * Turns the `score` mapping of a sequence into timed note-on and note-off events and passes them
 * to WritePlannedSequence. ResolveOne reads the tempo and the bar length before any part, because
 * ReadPart needs both to turn written times into samples. All parts append to one event list,
 * which is sorted into play order once the last part is in. The helpers that parse text return
 * nothing when it doesn't fit, and the callers that hold a YAML node turn that into a
 * CompileFailure at the node's position.
 */
#include "authoring/midi/score.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "authoring/midi/midi_emit.h"
#include "authoring/midi/midi_song.h"
#include "authoring/text/compile_failure.h"
#include "authoring/text/text_values.h"
#include "engine/dsp/constants.h"
#include "engine/song/commands.h"

namespace ks::authoring {
namespace {

constexpr double kDefaultTempo = 120;
constexpr double kMaxTempo = 1000;
constexpr std::int64_t kDefaultBeatsPerBar = 4;
constexpr std::int64_t kMaxBeatsPerBar = 64;
constexpr std::int64_t kDefaultVelocity = 100;
// Ticks a beat in the timing grid offered first: a multiple of 2, 3, 4, 5,
// 6 and 8, so triplets and sixteenths fall on ticks.
constexpr std::uint32_t kTicksPerBeat = 960;
// Event times stay below 2^31 samples.
constexpr double kTimeLimit = 2147483648.0;

// Semitones above C of the letters A to G.
constexpr int kLetterSemitones[7] = {9, 11, 0, 2, 4, 5, 7};

// The number must fill the whole text, so "", "3x" and a value beyond 64 bits give nothing. A
// leading minus is accepted, which NoteOfName needs for octave -1.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// One term of a beat count: "3", "1.5" or "3/2".
std::optional<double> BeatTerm(std::string_view text) {
  // The leading digit rules out signs, ".5" and words such as "inf" that from_chars would accept
  // as a double.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return std::nullopt;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const auto top = WholeNumber(text.substr(0, slash));
    const auto bottom = WholeNumber(text.substr(slash + 1));
    // The top can't be negative here because of the digit test, and a bottom of 0 must not reach
    // the division. "3/2" gives 1.5.
    if (!top || !bottom || *bottom <= 0) return std::nullopt;
    return static_cast<double>(*top) / static_cast<double>(*bottom);
  }
  double v = 0;
  // The fixed format stops at an exponent, so "1e3" fails the test that all the text was used.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

struct ScoreTiming {
  double samplesPerBeat = 0;
  std::int64_t beatsPerBar = kDefaultBeatsPerBar;
};

// A time in beats from the start: beats ("6", "2+1/3") or bar:beat, both
// counted from 1 ("2:3" is the third beat of the second bar).
double TimeValue(const YAML::Node& node, const ScoreTiming& timing) {
  // Plain beats count from 0 but bars and beats count from 1, so "0" and "1:1" name the same
  // moment.
  const std::string text = ScalarValue(node, "a note's time");
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (const auto beats = BeatsOfText(text)) return *beats;
    throw CompileFailure{node.Mark(), "a note's time is beats from the start (2, 1.5, 2+1/3) or bar:beat (3:1), "
                                      "not '" + text + "'"};
  }
  const auto bar = WholeNumber(text.substr(0, colon));
  const auto beat = BeatsOfText(text.substr(colon + 1));
  if (!bar || !beat) throw CompileFailure{node.Mark(), "bar:beat must be like 3:1 or 3:2.5, not '" + text + "'"};
  if (*bar < 1) throw CompileFailure{node.Mark(), "bars count from 1, not " + std::to_string(*bar)};
  // The upper bound is one past the last beat and excluded, so the last beat can be subdivided:
  // with four beats to a bar 4.5 passes, while 5 belongs to the next bar.
  if (*beat < 1 || *beat >= static_cast<double>(timing.beatsPerBar + 1))
    throw CompileFailure{node.Mark(), "beats of a bar count from 1 to " + std::to_string(timing.beatsPerBar) +
                                          " (beatsPerBar), not '" + text.substr(colon + 1) + "'"};
  // With four beats to a bar, "2:3" gives (2 - 1) x 4 + (3 - 1) = 6 beats.
  return static_cast<double>(*bar - 1) * static_cast<double>(timing.beatsPerBar) + (*beat - 1);
}

int NoteValue(const YAML::Node& node) {
  const std::string text = ScalarValue(node, "a note");
  // Numbers are tried before names, and one out of range throws at once instead of being looked up
  // as a name.
  if (const auto number = IntegerText(text)) {
    if (*number < 0 || *number > 127)
      throw CompileFailure{node.Mark(), "note " + text + " is outside 0 to 127"};
    return static_cast<int>(*number);
  }
  if (const auto named = NoteOfName(text)) return *named;
  if (const auto piece = KitNoteOfPiece(text)) return *piece;
  throw CompileFailure{node.Mark(), "'" + text + "' is no note: write a name from C-1 to G9 (C4, F#3, Bb2), a "
                                    "number from 0 to 127 or a drum piece (kick, snare, tom, closed_hat, ...)"};
}

// The notes of a row: one, or a chord written as a list.
std::vector<int> NotesOf(const YAML::Node& node) {
  std::vector<int> notes;
  if (!node.IsSequence()) return {NoteValue(node)};
  if (node.size() == 0) throw CompileFailure{node.Mark(), "a chord needs at least one note"};
  for (const YAML::Node& n : node) notes.push_back(NoteValue(n));
  return notes;
}

// Appends a part's events in the order they are written, which need not be by time; ResolveOne
// sorts them later.
void ReadPart(const YAML::Node& part, const ScoreTiming& timing, std::vector<TimedMessage>& events) {
  static const char* const kKeys[] = {"channel", "velocity", "notes"};
  CheckKeys(part, "a part", kKeys);
  if (!part["channel"]) throw CompileFailure{part.Mark(), "a part needs its channel"};
  const auto channel = static_cast<std::uint8_t>(IntegerValue(part["channel"], "channel", 0, kMaxChannelIndex));
  // The range starts at 1 because MIDI reads a note-on with velocity 0 as a note-off.
  const std::int64_t velocity =
      part["velocity"] ? IntegerValue(part["velocity"], "velocity", 1, 127) : kDefaultVelocity;
  const YAML::Node notes = part["notes"];
  // A part without notes adds no events, but its keys, channel and velocity have been checked by
  // now.
  if (!notes || notes.IsNull()) return;
  if (!notes.IsSequence()) throw CompileFailure{notes.Mark(), "notes must be a list of [note, time, length]"};
  for (const YAML::Node& row : notes) {
    if (!row.IsSequence() || row.size() < 3 || row.size() > 4)
      throw CompileFailure{row.Mark(), "a note is written [note, time, length] or [note, time, length, velocity]"};
    const std::vector<int> keys = NotesOf(row[0]);
    const double start = TimeValue(row[1], timing);
    const std::string lengthText = ScalarValue(row[2], "a note's length");
    const auto length = BeatsOfText(lengthText);
    if (!length || *length <= 0)
      throw CompileFailure{row[2].Mark(), "a note's length is beats above 0 (1, 0.5, 1/3), not '" + lengthText + "'"};
    const auto v = static_cast<std::uint8_t>(row.size() == 4 ? IntegerValue(row[3], "velocity", 1, 127) : velocity);
    const double on = start * timing.samplesPerBeat;
    // Start and length are added in beats before scaling. When that sum is exact, as in 1 + 1, the
    // end equals the start of a note at beat 2 to the last bit, and the sort sees a tie.
    const double off = (start + *length) * timing.samplesPerBeat;
    // Checking the end is enough, since the length is above 0 and the start lies before it. The
    // negated test also refuses a time that isn't a number.
    if (!(off < kTimeLimit))
      throw CompileFailure{row[1].Mark(), "the note ends past the " + Grouped(static_cast<std::uint64_t>(
                                                                              kTimeLimit / kSampleRate / 3600)) +
                                              " hours a song can last"};
    // The notes of a chord share times and velocity, so three keys give six events.
    for (int key : keys) {
      events.push_back({on, channel, 0x90, static_cast<std::uint8_t>(key), v});
      events.push_back({off, channel, 0x80, static_cast<std::uint8_t>(key), 0});
    }
  }
}

void ResolveOne(YAML::Node& body, ResolveContext& context, std::uint32_t capacity) {
  // The const view selects yaml-cpp's lookup that doesn't insert missing keys, so asking for
  // optional keys leaves the document as it is.
  const YAML::Node score = static_cast<const YAML::Node&>(body)["score"];
  static const char* const kKeys[] = {"tempo", "beatsPerBar", "parts"};
  CheckKeys(score, "score", kKeys);
  const double tempo = score["tempo"] ? NumberValue(score["tempo"], "tempo") : kDefaultTempo;
  // The default tempo passes this test, so the error path runs only when the tempo key exists. The
  // upper and lower bounds also keep the division below finite.
  if (!(tempo > 0 && tempo <= kMaxTempo))
    throw CompileFailure{score["tempo"].Mark(), "tempo is beats a minute above 0 and up to 1000, not " +
                                                    score["tempo"].Scalar()};
  ScoreTiming timing;
  timing.samplesPerBeat = static_cast<double>(kSampleRate) * 60.0 / tempo;
  if (score["beatsPerBar"]) timing.beatsPerBar = IntegerValue(score["beatsPerBar"], "beatsPerBar", 1, kMaxBeatsPerBar);

  std::vector<TimedMessage> events;
  if (const YAML::Node parts = score["parts"]; parts && !parts.IsNull()) {
    if (!parts.IsSequence()) throw CompileFailure{parts.Mark(), "parts must be a list"};
    for (const YAML::Node& part : parts) ReadPart(part, timing, events);
  }
  // Play order: by time, and a note's end before a note that starts with it.
  std::stable_sort(events.begin(), events.end(), [](const TimedMessage& a, const TimedMessage& b) {
    // A note-off is 0x80 and a note-on 0x90, so comparing kinds puts the end first at equal times.
    // Otherwise a repeated key's new note would be released by the old note's end. Remaining ties
    // keep the order of the text.
    return a.time != b.time ? a.time < b.time : a.kind < b.kind;
  });
  // A score has one tempo, so one grid carries the weight of all its events.
  const TimingGrid grid{timing.samplesPerBeat / kTicksPerBeat, kTicksPerBeat,
                        static_cast<std::uint32_t>(events.size())};
  WritePlannedSequence(body, "score", "the score's tempo", events, {{grid}, capacity}, score, "score", context);
}

}  // namespace

std::optional<int> NoteOfName(std::string_view name) {
  // The size test makes reading the character after the letter valid. Letters must be capitals,
  // which leaves a small b to mean a flat.
  if (name.size() < 2 || name[0] < 'A' || name[0] > 'G') return std::nullopt;
  int note = kLetterSemitones[name[0] - 'A'];
  std::size_t at = 1;
  if (name[at] == '#' || name[at] == 'b') note += name[at++] == '#' ? 1 : -1;
  const auto octave = WholeNumber(name.substr(at));
  if (!octave || *octave < -1 || *octave > 9) return std::nullopt;
  // C4 gives 0 + 12 x 5 = 60. An accidental may cross an octave, so B#3 is 60 too, while Cb-1 and
  // G#9 fall outside the range and are refused below.
  note += static_cast<int>(12 * (*octave + 1));
  if (note < 0 || note > 127) return std::nullopt;
  return note;
}

// Expects a note of 0 or more, as the remainder indexes the table. Black keys come out as sharps,
// so Bb2 read by NoteOfName comes back as A#2.
std::string NameOfNote(int note) {
  static constexpr const char* kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  const int octave = note / 12 - 1;
  return kNames[note % 12] + std::to_string(octave);
}

// Each pass takes the text up to the next plus sign, or all that is left. An empty term fails the
// whole text, so "1+" and "+1" give nothing.
std::optional<double> BeatsOfText(std::string_view text) {
  double sum = 0;
  while (true) {
    const std::size_t plus = text.find('+');
    const auto term = BeatTerm(text.substr(0, plus));
    if (!term) return std::nullopt;
    sum += *term;
    if (plus == std::string_view::npos) return sum;
    text.remove_prefix(plus + 1);
  }
}

void ResolveScores(YAML::Node& root, ResolveContext& context) {
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["song"]) return;
  // The streams belong to the whole song, so one capacity serves all its sequences.
  const std::uint32_t capacity = DeltaIndexCapacity(root);
  ForEachCommand(read["song"], [&](const std::string& key, YAML::Node& body) {
    const YAML::Node& r = body;
    if (key != "sequence" || !r.IsMap() || !r["score"]) return;
    if (r["midi"]) throw CompileFailure{r["midi"].Mark(), "give a sequence either midi or score, not both"};
    ResolveOne(body, context, capacity);
  });
}

}  // namespace ks::authoring
