// The YAML text form of songs: dump and compile are exact inverses on every
// container the loader accepts, and bad text is refused with its position.
#include "authoring/text/song_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "embedded_song.h"
#include "support/broken_songs.h"
#include "support/container_writer.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A failed dump is recorded with EXPECT_TRUE, which does not end the test, because ASSERT macros
// need a function that returns void. The caller then goes on with whatever text DumpSong left.
std::string Dump(const Bytes& song) {
  std::string text;
  std::string error;
  EXPECT_TRUE(DumpSong(song, text, error)) << error;
  return text;
}

// Returns the message so that callers can compare the whole string, position included. The file
// name passed here is why every expected message begins with "song.yaml".
std::string CompileError(const std::string& text) {
  Bytes out;
  std::string error;
  EXPECT_FALSE(CompileSong(text, "song.yaml", out, error)) << text;
  return error;
}

// Writes the bits as four bytes, lowest first, so 0x7FC01234 goes out as 34 12 C0 7F. Taking an
// integer instead of a float keeps the exact payload of a NaN, which a float conversion need not
// do.
void Raw32(ContainerWriter& w, int stream, std::uint32_t bits) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                             static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  w.Raw(stream, b);
}

// A song touching every part of the text form, with the given formats.
Bytes VariedSong(const std::vector<std::pair<int, StreamFormat>>& formats, bool nanRate) {
  // Formats are set before the first command, so all values that follow are written under them.
  // Each Begin call below needs its own End. The End after WriteSequence has no Begin here: it
  // closes the top-level list, as the empty-list case of the round-trip test also does.
  ContainerWriter w;
  for (const auto& [stream, f] : formats) w.SetFormat(stream, f.readerKind, f.elementType);
  const std::uint8_t format[] = {1, 0, 1, 0, 0x44, 0xAC, 0, 0};
  const std::uint8_t data[] = {0, 1, 2, 3, 250, 251, 252, 253, 254, 255};
  BeginCompressedSample(w, format, data);
  w.End();
  BeginSynth(w, 1.5f);
  ChannelSettings channel;
  channel.polyphony = 3;
  channel.pan = 0.25f;
  channel.keymap[11] = 7;
  BeginChannel(w, 2, channel);
  BeginReverb(w, 0.5f, 0.25f, 0.125f, 0.75f);
  w.End();
  BeginChorus(w, 0.125f, 0.25f, -0.5f);
  w.End();
  BeginPatch(w, 0);
  LayerSettings speech;
  speech.type = 9;
  speech.text = "hello world";
  speech.transpose = -12;
  BeginLayer(w, 0, speech);
  w.End();
  LayerSettings sampled;
  // Four characters fill one 4-byte word exactly, leaving no spare byte at the end. "hello world"
  // above has eleven and leaves one byte of its third word over, so the two texts cover both
  // endings.
  sampled.text = "abcd";
  sampled.oscOn[2] = 1;
  sampled.bankOffset = 4096;
  sampled.bankLength = 512;
  BeginLayer(w, 1, sampled);
  w.Begin(kCmdSamplePlayer, 5);
  // Both arms are raw bits, so the normal rate and the NaN take the same path into the stream. The
  // NaN has payload bits beyond the plain quiet pattern, and the round trip fails if any of them
  // is lost.
  Raw32(w, sRateScale, nanRate ? 0x7FC01234u : std::bit_cast<std::uint32_t>(168.56099f));
  w.Int(sLoopStart, 10);
  w.Int(sLoopEnd, 20);
  w.Int(sLoopMode, 1);
  w.Ref(sSource, 1);
  w.End();
  w.End();  // layer
  w.End();  // patch
  w.End();  // channel
  w.End();  // synth
  // The first number is an absolute time, and each kind of event forms a list of its own. Note-ons
  // at 0 and 7 give deltas 0 and 7, note-offs at 7 and 300 give 7 and 293, and the controller
  // event gives 12. Sorted and without repeats that is the table 0, 7, 12, 293 which the dump test
  // looks for. It is also why time 12 may follow 300 here.
  const TimedEvent events[] = {
      {0, 2, 0x90, 60, 100}, {7, 2, 0x80, 60, 0}, {7, 2, 0x90, 0, 1}, {300, 2, 0x80, 0, 0}, {12, 2, 0xB0, 3, 127},
  };
  EXPECT_TRUE(WriteSequence(w, 42.080128124999995, events));
  w.End();
  return test::FinishSong(w);
}

// The song is held as a function and not as bytes, so it is built inside the loop under
// SCOPED_TRACE. A check that fails while building, such as the one in VariedSong, is then reported
// with the name of its case.
struct RoundTripCase {
  const char* name;
  std::function<Bytes()> build;
};

TEST(SongTextTest, CompilingADumpGivesBackTheSameBytes) {
  const std::vector<RoundTripCase> cases = {
      {"the embedded song", [] { auto s = EmbeddedSong(); return Bytes(s.begin(), s.end()); }},
      {"the dense song", [] { return test::DenseSong(false); }},
      {"the dense song with effects", [] { return test::DenseSong(true); }},
      {"the minimal valid song", [] { return test::ValidSong(); }},
      {"an empty top-level list", [] { ContainerWriter w; w.End(); return test::FinishSong(w); }},
      {"default formats", [] { return VariedSong({}, false); }},
      {"scaled float types and wide integers",
       [] {
         // Each stream here gets another number type than the default, so the dump has to record
         // the format and the compiler has to write the value back in the same width and scale.
         // The values in VariedSong must stay representable in these types. The NaN rate is
         // switched on here as well.
         return VariedSong({{sMasterGain, {kReadFloat1, kElemF32}},
                            {sPan, {kReadFloat1, kElemF8}},
                            {sVolume, {kReadFloat1, kElemF10}},
                            {sReverbMix, {kReadFloat1, kElemF9}},
                            {sReverbRoomSize, {kReadFloat1, kElemF12}},
                            {sChorusWet, {kReadFloat1, kElemF11}},
                            {sPolyphony, {kReadSigned, kElemI16}},
                            {sKeymap, {kReadUnsigned, kElemU32}},
                            {sTranspose, {kReadSigned, kElemI8}},
                            {sBankOffset, {kReadUnsigned, kElemF24}},
                            {sBankLength, {kReadUnsigned, kElemF7}},
                            {sCommandArgument, {kReadUnsigned, kElemU32}},
                            {sCommandCode, {kReadSigned, kElemI32}},
                            {sNoteOnNote, {kReadSigned, kElemI16}},
                            {sNoteOnDelta, {kReadUnsigned, kElemU16}},
                            {sDeltaByte1, {kReadUnsigned, kElemU16}},
                            {sControllerValue, {kReadSigned, kElemI32}}},
                           true);
       }},
      {"streams that read nothing and carry unread bytes",
       [] {
         // Kind 2 with an unsigned type stores nothing: the writer's bytes
         // for these streams stay unread.
         return VariedSong({{sTremoloOn, {kReadSigned, kElemU8}},
                            {sOscOn2, {kReadSigned, kElemU8}},
                            {sTextWord, {kReadUnsigned, kElemU8}},
                            {sDeltaByte2, {kReadSigned, kElemU8}},
                            {sNoteOffNote, {kReadSigned, kElemU16}},
                            {sSamplesPerTick, {kReadSigned, kElemI32}},
                            {sFormatSize, {kReadUnsigned, kElemU16}},
                            {5, {kReadFloat3, kElemF7}}},
                           false);
       }},
      {"bytes after the last stream and in an unused stream",
       [] {
         // These additions belong to no command, so the text must carry them separately for the
         // bytes to come back. The appended pair ends in a zero, which catches a dump that trims
         // trailing zeros.
         Bytes song = test::ValidSong();
         song.push_back(0xEE);
         song.push_back(0x00);
         // Give stream 0 three bytes: its data goes first.
         song[0] = 3;
         // The number of bytes inserted must equal the size just set in the header. If the two
         // differ, the data of all later streams is read from a shifted place.
         song.insert(song.begin() + kHeaderSize, {1, 2, 3});
         return song;
       }},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes song = c.build();
    LoadedSong loaded;
    // Loading first separates a badly built case from a fault in the text form: the promise of an
    // exact round trip covers only containers the loader accepts. A failed ASSERT leaves the whole
    // test, so the cases after it do not run.
    ASSERT_TRUE(test::LoadOrFail(song, loaded));
    const std::string text = Dump(song);
    Bytes again;
    std::string error;
    ASSERT_TRUE(CompileSong(text, "dump.yaml", again, error)) << error;
    // Comparing bytes and not loaded songs also covers what loading does not show, such as unread
    // bytes, stream formats and the payload of a NaN.
    EXPECT_EQ(again, song);
  }
}

TEST(SongTextTest, TheTextNamesParametersAndKeepsOddFormatsVisible) {
  const std::string text = Dump(VariedSong({{sMasterGain, {kReadFloat1, kElemF32}},
                                            {sTremoloOn, {kReadSigned, kElemU8}},
                                            {sTextWord, {kReadUnsigned, kElemU8}}},
                                           true));
  // With one-byte text words only the low byte of each 4-byte group is stored. "hell", "o wo" and
  // "rld" become 104, 111 and 114, the codes of h, o and r, so the dump has to list numbers
  // instead of a string. The NaN rate appears as its hexadecimal bits, since a decimal form would
  // lose the payload.
  for (const char* expected : {"masterGain: 1.5", "pan: 0.25", "samplesPerTick: 42.080128124999995", "256: [3, 14]",
                               "294: [2, 1]", "rateScale: 0x7fc01234", "textWords: [104, 111, 114]", "unread:",
                               "source: 1", "index: 5", "deltas: [0, 7, 12, 293]", "format: !!binary"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // With 4-byte words a text reads as itself, also when it fills its last word.
  const std::string plain = Dump(VariedSong({}, false));
  for (const char* expected : {"text: \"hello world\"", "text: \"abcd\""})
    EXPECT_NE(plain.find(expected), std::string::npos) << expected << "\n" << plain;
  // A stream that reads nothing leaves its parameter out.
  EXPECT_EQ(text.find("tremoloOn"), std::string::npos);
}

TEST(SongTextTest, DumpRefusesWhatTheLoaderRefusesWithTheSameReport) {
  // The expected text comes from the table of broken songs, so a change in the wording of a loader
  // report is made there and not in this test.
  for (const test::BrokenSong& c : test::BrokenSongs()) {
    SCOPED_TRACE(c.name);
    std::string text;
    std::string error;
    EXPECT_FALSE(DumpSong(c.bytes, text, error));
    EXPECT_EQ(error, c.expected.Text());
  }
}

constexpr const char* kMinimal = R"(song:
  - synth:
      masterGain: 1
      commands:
        - channel:
            index: 0
            commands:
              - patch:
                  commands:
                    - layer: {type: 4, attack: 0.1}
  - sequence:
      samplesPerTick: 275.625
      commands:
        - deltaTable: {deltas: [0, 96]}
        - sequenceChannel:
            channel: 0
            commands:
              - noteOnList: {events: [[0, 60, 100], [1, 4, 0]]}
              - noteOffList: {events: [[1, 60], [1, 4]]}
)";

TEST(SongTextTest, AHandWrittenSongCompilesWithDefaultsAndRoundsToTheNearestStep) {
  Bytes song;
  std::string error;
  ASSERT_TRUE(CompileSong(kMinimal, "song.yaml", song, error)) << error;
  LoadedSong loaded;
  ASSERT_TRUE(test::LoadOrFail(song, loaded));
  ASSERT_NE(loaded.sequence, nullptr);
  // Two note-ons and two note-offs, counted together.
  EXPECT_EQ(loaded.sequence->count, 4u);
  const Layer& layer = loaded.synth->channels[0].patches[0].layers[0];
  // Rounding down would give 12/128, or 0.09375, instead of 13/128, or 0.1015625. Both sides are
  // exact binary fractions, so comparing floats with EXPECT_EQ is sound here.
  EXPECT_EQ(layer.attack, 13.0f / 128);  // 0.1 lies nearest to 12.8 steps of 1/128
  EXPECT_EQ(layer.release, 13.0f / 128);  // the default 0.1 too
  // The channel in kMinimal gives no polyphony, so this 1 is a default filled in by the compiler.
  EXPECT_EQ(loaded.synth->channels[0].polyphony, 1u);
  // Compiled text dumps to text that compiles to the same bytes again.
  Bytes again;
  ASSERT_TRUE(CompileSong(Dump(song), "dump.yaml", again, error)) << error;
  EXPECT_EQ(again, song);
}

// A layer type may be written by name; dump writes the name, and a number
// without one (a silent oscillator group) as it is.
TEST(SongTextTest, LayerTypesGoByName) {
  // Swaps the seven characters of "type: 4" for another type and compiles the result. The comma
  // after them stays, so the flow mapping remains valid for a name or a number.
  const auto withType = [](const std::string& type) {
    std::string text = kMinimal;
    text.replace(text.find("type: 4"), 7, "type: " + type);
    Bytes song;
    std::string error;
    EXPECT_TRUE(CompileSong(text, "song.yaml", song, error)) << error;
    return song;
  };
  const struct {
    const char* name;
    int value;
  } cases[] = {{"saw", 2}, {"pluck", 6}, {"speech", 9}, {"triangle", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes named = withType(c.name);
    EXPECT_EQ(named, withType(std::to_string(c.value)));
    // The newline in the search string makes the name match to its end, so a longer name that
    // merely starts the same would not pass.
    EXPECT_NE(Dump(named).find(std::string("type: ") + c.name + "\n"), std::string::npos) << Dump(named);
  }
  EXPECT_NE(Dump(withType("42")).find("type: 42\n"), std::string::npos);
}

TEST(SongTextTest, ErrorsNameTheLineAndColumnOfTheProblem) {
  struct Case {
    const char* find;     // text of kMinimal to replace
    const char* replace;  // with this
    const char* expected;
  };
  // Several limits are tried just past their edge. 16-bit steps of 1/256 end at 32767/256 =
  // 127.99609375, 8-bit steps of 1/128 end at 127/128 = 0.9921875, and 0x1000000 is one more than
  // 24 bits can hold. Positions point at the offending part: the key for an unknown or repeated
  // name, the value for a bad value, the inner list for a wrong length.
  const Case cases[] = {
      {"masterGain: 1", "masterGian: 1",
       "song.yaml:3:7: unknown key 'masterGian' in 'synth' (did you mean 'masterGain'?)"},
      {"- patch:", "- ptach:", "song.yaml:8:17: unknown command 'ptach' (did you mean 'patch'?)"},
      {"masterGain: 1", "masterGain: [1]", "song.yaml:3:19: expected a number, found a list"},
      {"masterGain: 1", "masterGain: loud", "song.yaml:3:19: expected a number for masterGain, found 'loud'"},
      {"masterGain: 1", "masterGain: 200",
       "song.yaml:3:19: masterGain 200 is outside -128 to 127.99609375, the range of 16-bit steps of 1/256"},
      {"index: 0\n", "index: 16\n", "song.yaml:6:20: channel index 16 is above 15"},
      {"index: 0\n", "index: 0\n            polyphony: 9\n", "song.yaml:7:24: polyphony 9 is outside 1 to 8"},
      {"attack: 0.1", "attack: 1", "song.yaml:10:48: attack 1 is outside -1 to 0.9921875, the range of 8-bit steps of 1/128"},
      {"[0, 60, 100]", "[0, 60]", "song.yaml:18:39: events must be a list of 3 values"},
      {"[0, 96]", "[0, 96, 0x1000000]", "song.yaml:14:40: delta 16777216 is outside 0 to 16777215"},
      {"channel: 0", "channel: zero", "song.yaml:16:22: expected an integer, found 'zero'"},
      {"masterGain: 1", "masterGain: 1\n      masterGain: 2", "song.yaml:4:7: key 'masterGain' appears twice in 'synth'"},
      {"{type: 4", "{type: 4, [", "song.yaml:10:54: illegal flow end"},
      {"[0, 60, 100]", "[0, 200, 100]",
       "song.yaml:18:43: note change 200 is outside -128 to 127, the range of a signed 8-bit value"},
      {"type: 4", "type: sqare",
       "song.yaml:10:37: type must be a number or one of triangle, square, saw, random, pulse, sample, pluck, ramp, "
       "bank, speech, not 'sqare' (did you mean 'square'?)"},
  };
  for (const Case& c : cases) {
    std::string text = kMinimal;
    // Finds the first match only, so a search string must be long enough to hit the intended
    // place. The ASSERT reports a string that kMinimal no longer contains, before replace is
    // called with npos.
    const std::size_t at = text.find(c.find);
    ASSERT_NE(at, std::string::npos) << c.find;
    text.replace(at, std::strlen(c.find), c.replace);
    EXPECT_EQ(CompileError(text), c.expected) << text;
  }
}

// Values the song loads with but that hardly mean what was written: the song
// compiles, and each is named with its position.
TEST(SongTextTest, OddValuesCompileWithAWarningAtTheirPosition) {
  struct Case {
    const char* find;
    const char* replace;
    const char* expected;  // empty: no warning
  };
  // The totals are running sums within one list: 69 + 81 = 150, 60 - 70 = -10, 100 + 28 = 128 and
  // 100 + 100 = 200. Each change fits its signed 8-bit stream on its own, and the warning points
  // at the change that takes the sum out of range.
  const Case cases[] = {
      {"type: 4", "type: 42",
       "song.yaml:10:37: warning: type 42 is none of triangle 0, square 1, saw 2, random 3, pulse 4, sample 5, "
       "pluck 6, ramp 7, bank 8, speech 9"},
      {"samplesPerTick: 275.625", "samplesPerTick: 0",
       "song.yaml:12:23: warning: samplesPerTick 0 puts every event at the start of the song"},
      {"[1, 60], [1, 4]", "[1, 69], [1, 81]",
       "song.yaml:19:53: warning: note change 81 takes the note to 150, outside 0 to 127 (the values of each list "
       "run from 0)"},
      {"[1, 4, 0]", "[1, -70, 0]",
       "song.yaml:18:57: warning: note change -70 takes the note to -10, outside 0 to 127 (the values of each list "
       "run from 0)"},
      {"[1, 4, 0]", "[1, 0, 28]",
       "song.yaml:18:60: warning: velocity change 28 takes the velocity to 128, outside 0 to 127 (the values of "
       "each list run from 0)"},
      {"- noteOffList", "- controllerList: {events: [[0, 100], [1, 100]]}\n              - noteOffList",
       "song.yaml:19:57: warning: value change 100 takes the controller value to 200, outside 0 to 127 (the values "
       "of each list run from 0)"},
      // Unsigned changes that wrap: only the low eight bits count, 60 + 200 is 4.
      {"song:", "streams: {321: [1, 1]}\nsong:", ""},
  };
  for (const Case& c : cases) {
    std::string text = kMinimal;
    const std::size_t at = text.find(c.find);
    ASSERT_NE(at, std::string::npos) << c.find;
    text.replace(at, std::strlen(c.find), c.replace);
    // The case without a warning needs two edits. The first makes stream 321 unsigned, and this
    // one then writes a note change of 200, which the default signed format would refuse. 60 + 200
    // = 260 keeps 4 in its low eight bits, a valid note.
    if (*c.expected == '\0') text.replace(text.find("[1, 4, 0]"), 9, "[1, 200, 0]");
    Bytes song;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(CompileSong(text, "song.yaml", song, error, {}, &warnings)) << error;
    if (*c.expected == '\0') {
      // The message after << is evaluated only when the check fails, and then there is at least
      // one warning, so warnings[0] exists.
      EXPECT_TRUE(warnings.empty()) << text << warnings[0];
    } else {
      // Comparing with a list of one also fails when a second, unexpected warning appears.
      EXPECT_EQ(warnings, std::vector<std::string>{c.expected}) << text;
    }
  }
}

TEST(SongTextTest, WhatOnlyTheLoaderKnowsIsRefusedByTheLoader) {
  // A note-on list before any delta table: each value is fine on its own.
  const std::string text = "song:\n  - sequence:\n      samplesPerTick: 1\n      commands:\n"
                           "        - noteOnList: {events: [[0, 1, 1]]}\n";
  // This message has no line or column: the fault shows up only when the compiled container is
  // loaded, and the loader knows streams and byte offsets, not text. The offset 1324 therefore
  // depends on the layout of the container.
  EXPECT_EQ(CompileError(text),
            "song.yaml: the song compiles to a container the loader refuses: CmdNoteOnList: stream 320 at byte 1324: "
            "delta index 0 is beyond the 0 entries of the last delta table");
}

TEST(SongTextTest, HostileTextIsRefusedWithItsPosition) {
  struct Case {
    std::string text;
    const char* expected;
  };
  std::string doubling = "song:\n- x: &l0 {commands: []}\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string previous = "*l" + std::to_string(i - 1);
    doubling += "- x: &l" + std::to_string(i) + " {commands: [{x: " + previous + "}, {x: " + previous + "}]}\n";
  }
  // The first case holds a raw byte 255. In the next two the doubled backslash leaves an escape
  // for the YAML parser to decode. Both ways must end in the base64 error with its position. The
  // case with h: *p refers to the node it sits in, which would never end if followed blindly.
  const Case cases[] = {
      {"song:\n- compressedSample: {data: \xff}\n",
       "song.yaml:2:28: 'data' must be base64 text; character 1 is not a base64 letter"},
      {"song:\n- compressedSample: {format: \"\\xff\", data: AAAA}\n",
       "song.yaml:2:30: 'format' must be base64 text; character 1 is not a base64 letter"},
      {"tail: \"\\x80\"\n", "song.yaml:1:7: 'tail' must be base64 text; character 1 is not a base64 letter"},
      // No song at all: the resolvers have nothing to walk.
      {"tail: AAAA\nend: 2000000\n",
       "song.yaml:2:6: end 2000000 is outside 0 to 65535, the range of an unsigned 16-bit value"},
      {"song:\n- s: &p {commands: [{h: *p}]}\n", "song.yaml:2:6: this node holds itself through an alias"},
      {doubling, "song.yaml:4:23: the song text grows past 4,194,304 values here once its aliases are followed"},
  };
  for (const Case& c : cases) EXPECT_EQ(CompileError(c.text), c.expected) << c.text;
}

TEST(SongTextTest, RandomlyMutatedTextNeverCrashesTheCompiler) {
  const std::string original = Dump(VariedSong({{sPan, {kReadFloat1, kElemF8}}}, true));
  // Mostly characters with a meaning in YAML, plus digits and letters, so that edits often change
  // the structure of the text and not just a value.
  const std::string alphabet = "{}[]:,-~!&*#'\"\n 0123456789.xe+abcdefgkmnoprstuvw";
  // The fixed seed repeats the same edits on each run of a build, so a failure can be reproduced.
  std::mt19937 random(20240607);
  int compiled = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + random() % 8); break;
        case 2: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        // Copies 1 to 40 characters from elsewhere in the text, which can produce repeated keys
        // and broken nesting that single characters rarely give. substr makes its own copy, so the
        // insertion does not read from the string it is changing.
        case 3: text.insert(at, text.substr(random() % text.size(), 1 + random() % 40)); break;
      }
      // An erase can remove the last characters, and the next edit takes a remainder by
      // text.size(), which must not be zero. The "~" put in its place is a YAML null.
      if (text.empty()) text = "~";
    }
    Bytes out;
    std::string error;
    if (CompileSong(text, "song.yaml", out, error)) {
      ++compiled;
      LoadedSong loaded;
      // Whatever the compiler accepts, the loader must accept too, so a mutation may change the
      // song but not yield a broken container.
      EXPECT_TRUE(test::LoadOrFail(out, loaded));
    } else {
      // rfind with position 0 can match only at the very start, so this tests for a prefix.
      // Together with the next check it holds each error to a single line that begins with the
      // file name.
      EXPECT_EQ(error.rfind("song.yaml:", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
  }
  // Some mutations (in comments, or to values in range) still compile.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace ks::authoring
