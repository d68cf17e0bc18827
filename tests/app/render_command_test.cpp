// The kilosynth program as users run it: render, info, usage errors.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/offline_render.h"
#include "app/song_input.h"
#include "app/source_options.h"
#include "embedded_song.h"
#include "engine/song/playback.h"
#include "support/run_program.h"
#include "support/song_fixture.h"
#include "wav_reader.h"

namespace ks {
namespace {

using test::ProgramResult;
using test::RunProgram;
using test::ReadWav;
using test::WavData;

// Runs the built program with args as its command line, so a test sees what a user would: exit
// code, output streams and files. The subcommand comes first in args; an empty list is a bare call
// with no subcommand.
ProgramResult Kilosynth(const std::vector<std::string>& args) { return RunProgram(KS_BINARY, args); }

// 132,377 frames: three seconds at 44,100 Hz and 77 frames more.
constexpr std::uint32_t kReferenceFrames = 3 * 44100 + 77;  // ends inside a block

// The reference: the embedded song rendered in-process with the sample
// sources the program uses; its first frames, made once per process.
test::Stereo RenderEmbedded(std::uint32_t frames) {
  // The static is filled by the first call. Later calls in the same process only copy a prefix of
  // it, so each test does not pay for its own render.
  static const test::Stereo reference = [] {
    // The sources, the input and the song stay alive until RenderFrames has returned; only the
    // finished samples leave the lambda.
    const auto sources = app::MakeSampleSources({});
    app::SongInput input;
    LoadedSong song;
    EXPECT_EQ(app::OpenSong("", *sources, input, song), app::kExitOk);
    return test::RenderFrames(song, kReferenceFrames);
  }();
  // Precondition for the two copies below, which take iterators frames past the beginning. A test
  // that needs a longer reference has to raise kReferenceFrames first.
  EXPECT_LE(frames, kReferenceFrames);
  test::Stereo out;
  out.left.assign(reference.left.begin(), reference.left.begin() + frames);
  out.right.assign(reference.right.begin(), reference.right.begin() + frames);
  return out;
}

// googletest builds a new fixture object for each test, so each test asks for its own directory
// and names such as a.wav can be reused between tests.
class RenderCommandTest : public ::testing::Test {
 protected:
  std::string dir = test::MakeTempDir();
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

TEST_F(RenderCommandTest, AnyNumberOfThreadsWritesTheSameBytes) {
  // The demo song and a MIDI file plays every sound and effect the synth has.
  for (const std::string& song : {std::string(), std::string(KS_MIDI_DIR) + "/greensleeves.mid"}) {
    // Float output keeps the full precision of the mix, so a difference too small to survive
    // rounding to 16 bits would still show.
    std::vector<std::string> args = {"render", "--float", "--seconds", "6"};
    if (!song.empty()) args.push_back(song);
    // Works on a copy of args, so the options of one run do not pile up in the next.
    auto withThreads = [&](const char* threads, const std::string& out) {
      std::vector<std::string> a = args;
      a.insert(a.end(), {"--threads", threads, "-o", out});
      return Kilosynth(a);
    };
    // The single-threaded file is the baseline for its song; many.wav is overwritten by each of
    // the runs that follow.
    ASSERT_EQ(withThreads("1", Path("one.wav")).exitCode, 0) << song;
    // 16 is the most the program accepts, one thread per channel. 5 does not divide 16, so the
    // channels cannot be shared out evenly.
    for (const char* threads : {"2", "5", "16"}) {
      ASSERT_EQ(withThreads(threads, Path("many.wav")).exitCode, 0) << song;
      EXPECT_EQ(test::ReadFileBytes(Path("many.wav")), test::ReadFileBytes(Path("one.wav"))) << song << " " << threads;
    }
  }
}

TEST_F(RenderCommandTest, SixteenBitOutputIsTheSynthOutputConvertedAndRepeatable) {
  constexpr std::uint32_t kFrames = kReferenceFrames;
  ASSERT_EQ(Kilosynth({"render", "-o", Path("a.wav"), "--frames", std::to_string(kFrames)}).exitCode, 0);
  // The same length given in seconds: 3.001746 * 44100 is 132376.9986, which has to be rounded to
  // 132377. Cutting off the fraction would make b.wav one frame shorter than a.wav.
  ASSERT_EQ(Kilosynth({"render", "-o", Path("b.wav"), "--seconds", "3.001746"}).exitCode, 0);
  EXPECT_EQ(test::ReadFileBytes(Path("a.wav")), test::ReadFileBytes(Path("b.wav")));

  const WavData wav = ReadWav(Path("a.wav"));
  ASSERT_EQ(wav.rate, 44100);
  ASSERT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(wav.shorts.size(), 2u * kFrames);
  const test::Stereo ref = RenderEmbedded(kFrames);
  int audible = 0;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    // The samples are interleaved, so frame i has its left sample at 2 * i and its right one at 2
    // * i + 1. The in-process floats go through ToPcm16 here and must give the same integers
    // exactly, with no tolerance.
    ASSERT_EQ(wav.shorts[2 * i], ToPcm16(ref.left[i])) << "left frame " << i;
    ASSERT_EQ(wav.shorts[2 * i + 1], ToPcm16(ref.right[i])) << "right frame " << i;
    if (wav.shorts[2 * i] != 0) ++audible;
  }
  // Counts left samples only: about a third of the 132,377 must be non-zero. Without this, two
  // silent renders would agree and pass.
  EXPECT_GT(audible, 44100);  // the song is playing, not silent
}

TEST_F(RenderCommandTest, FloatOutputCarriesTheSynthFloatsUnchanged) {
  ASSERT_EQ(Kilosynth({"render", "-o", Path("f.wav"), "--frames", "30000", "--float"}).exitCode, 0);
  ASSERT_EQ(Kilosynth({"render", "-o", Path("g.wav"), "--frames", "30000", "--float"}).exitCode, 0);
  const auto bytes = test::ReadFileBytes(Path("f.wav"));
  EXPECT_EQ(bytes, test::ReadFileBytes(Path("g.wav")));
  // No chunk stamped with the time of writing.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 200).find("PEAK"), std::string::npos);
  const WavData wav = ReadWav(Path("f.wav"));
  EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const test::Stereo ref = RenderEmbedded(30000);
  ASSERT_EQ(wav.floats.size(), 60000u);
  for (std::uint32_t i = 0; i < 30000; ++i) {
    // Compares the four bytes of each float rather than its value, so even 0.0 against -0.0 counts
    // as a change.
    ASSERT_EQ(std::memcmp(&wav.floats[2 * i], &ref.left[i], 4), 0) << i;
    ASSERT_EQ(std::memcmp(&wav.floats[2 * i + 1], &ref.right[i], 4), 0) << i;
  }
}

// After a render, one line: the peak, and how many samples clipped, measured
// on the float output of the same song.
TEST_F(RenderCommandTest, SaysThePeakAndHowManySamplesClipped) {
  struct Case {
    const char* name;
    const char* masterGain;
  };
  // One case for each form of the line: a peak alone, a peak with a clip count, and silence.
  const Case cases[] = {{"quiet", "1"}, {"loud", "100"}, {"silent", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ticks of 441 samples last 10 ms at 44,100 Hz, so the delta of 50 ticks spans 22,050 samples,
    // half a second.
    const std::string text = std::string("song:\n  - synth:\n      masterGain: ") + c.masterGain +
                             "\n      commands:\n        - channel: {index: 0, commands: [{patch: {commands: "
                             "[{layer: {type: 1, attack: 0.5, sustain: 0.9}}]}}]}\n"
                             "  - sequence:\n      samplesPerTick: 441\n      commands:\n"
                             "        - deltaTable: {deltas: [0, 50]}\n"
                             "        - sequenceChannel: {channel: 0, commands: [{noteOnList: {events: [[0, 60, 100]]}},"
                             " {noteOffList: {events: [[1, 60]]}}]}\n";
    test::WriteFileBytes(Path("song.yaml"), {text.begin(), text.end()});
    // The expected line is worked out from a float render, because 16-bit samples cannot show how
    // far a peak went past full scale.
    ASSERT_EQ(Kilosynth({"render", Path("song.yaml"), "--float", "-o", Path("f.wav")}).exitCode, 0);
    const WavData f = ReadWav(Path("f.wav"));
    float peak = 0.0f;
    for (float v : f.floats) peak = std::max(peak, std::fabs(v));
    // Full scale itself counts as clipped. Samples are counted, not frames, so one frame can add
    // two.
    const auto overs = std::count_if(f.floats.begin(), f.floats.end(), [](float v) { return std::fabs(v) >= 1.0f; });
    // Stays "silent" when the peak is zero, which has no finite level in decibels.
    char expected[128] = "silent";
    // A peak of 0.5 reads -6.0 dBFS and one of 2.0 reads 6.0 dBFS.
    if (peak > 0.0f) std::snprintf(expected, sizeof expected, "peak %.1f dBFS", 20.0 * std::log10(double(peak)));
    std::string line = Path("out.wav") + ": " + expected;
    std::string count = std::to_string(overs);
    // Puts in thousands separators from the right, so an insertion does not move the places still
    // to come: 1234567 becomes 1234,567 at 4 and then 1,234,567 at 1. Stopping at 0 keeps 123 from
    // getting a leading comma.
    for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(static_cast<std::size_t>(at), ",");
    if (overs > 0) line += ", " + count + " samples clipped";

    const ProgramResult r = Kilosynth({"render", Path("song.yaml"), "-o", Path("out.wav")});
    ASSERT_EQ(r.exitCode, 0);
    // Compares all of stderr, so any further line fails the test too.
    EXPECT_EQ(r.err, line + "\n");
    // Checks the cases themselves: only the loud song may clip, or the clip count would go
    // untested or turn up where it is not meant to.
    EXPECT_EQ(overs > 0, std::string(c.name) == "loud") << overs;
  }
}

TEST_F(RenderCommandTest, StandardOutputGetsTheSameFileAsAPath) {
  ASSERT_EQ(Kilosynth({"render", "-o", Path("file.wav"), "--frames", "5000"}).exitCode, 0);
  const ProgramResult piped = Kilosynth({"render", "-o", "-", "--frames", "5000"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  const auto file = test::ReadFileBytes(Path("file.wav"));
  // Whole files are compared, so the header must match as well as the samples.
  EXPECT_EQ(std::vector<unsigned char>(piped.out.begin(), piped.out.end()), file);
  // No progress line when stderr is not a terminal: only what was written.
  EXPECT_EQ(piped.err.rfind("standard output: peak ", 0), 0u) << piped.err;
  EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
}

// Frames go to the file in batches: a write that fails, in the middle or
// in the last batch at the end, still fails the render.
TEST_F(RenderCommandTest, AFailedWriteFailsTheRenderAndSaysSo) {
  // On Linux, /dev/full opens normally but fails writes with "no space left". The two lengths are
  // 4,410 and 88,200 frames.
  for (const char* seconds : {"0.1", "2"}) {
    SCOPED_TRACE(seconds);
    const ProgramResult r = Kilosynth({"render", "--seconds", seconds, "-o", "/dev/full"});
    EXPECT_EQ(r.exitCode, 1);
    // Only the start is compared, since the reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("kilosynth: cannot write /dev/full: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("peak"), std::string::npos) << r.err;
  }
}

TEST_F(RenderCommandTest, OpenEndedRenderStopsAfterTheLastEventWhenTheSoundHasDiedAway) {
  ASSERT_EQ(Kilosynth({"render", "-o", Path("all.wav")}).exitCode, 0);
  const WavData wav = ReadWav(Path("all.wav"));
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(EmbeddedSong(), song));
  // This time is in sample frames, so it can be compared directly with the length of the file.
  const std::uint64_t last = app::LastEventTime(song);
  const std::size_t frames = wav.shorts.size() / 2;
  EXPECT_GT(frames, last);
  // kMaxTail bounds how long the render may go on after the last event while the sound dies away.
  EXPECT_LT(frames, last + kMaxTail);
  // It ends on the last audible frame: the final frame is not silent.
  EXPECT_TRUE(wav.shorts[2 * frames - 2] != 0 || wav.shorts[2 * frames - 1] != 0);
  EXPECT_GE(frames, 20u * 44100u);  // the embedded piece lasts at least 20 seconds
}

TEST_F(RenderCommandTest, RendersASongFileGivenOnTheCommandLine) {
  const auto bytes = test::DenseSong(false);
  test::WriteFileBytes(Path("dense.bin"), std::vector<unsigned char>(bytes.begin(), bytes.end()));
  ASSERT_EQ(Kilosynth({"render", Path("dense.bin"), "-o", Path("dense.wav"), "--frames", "2048"}).exitCode, 0);
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(bytes, song));
  // The reference is loaded from the bytes in memory, so the file on disk is read only by the
  // program.
  const test::Stereo ref = test::RenderFrames(song, 2048);
  const WavData wav = ReadWav(Path("dense.wav"));
  ASSERT_EQ(wav.shorts.size(), 4096u);
  for (std::uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(wav.shorts[2 * i], ToPcm16(ref.left[i])) << i;
}

// The peak and the clipped samples of runs that fill registers of four and
// leave some over: a NaN is neither, full scale clips, and the peak is the
// largest magnitude wherever it lies.
TEST(OutputLevelTest, PeakAndClipsCountWhereverTheSamplesLie) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    float peak;
    std::uint64_t overs;
  };
  // With groups of four, the seven-sample row leaves three over: -1.0 clips in the first group,
  // -3.0 and 1.0 clip in the rest, which gives 3 clips and a peak of 3.0.
  const Case cases[] = {
      {"fewer than four", {0.25f, -0.5f, nan}, 0.5f, 0},
      {"peak in the last four", {0.1f, 0.2f, 0.1f, 0.0f, 0.3f, -0.9f, 0.2f, 0.1f}, 0.9f, 0},
      {"peak and clips past them", {0.1f, -1.0f, nan, 0.2f, 0.5f, -3.0f, 1.0f}, 3.0f, 3},
      {"only NaN", {nan, -nan, nan, nan, nan}, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::OutputLevel level;
    level.Add(c.samples.data(), static_cast<std::uint32_t>(c.samples.size()));
    // Exact equality is right here, as the peak is the magnitude of one of the samples and not a
    // computed value.
    EXPECT_EQ(level.peak, c.peak);
    EXPECT_EQ(level.overs, c.overs);
  }
  // Runs add up.
  app::OutputLevel level;
  // The louder run goes first: the second, with a peak of 0.9 and no clips, must leave both totals
  // as they are.
  level.Add(cases[2].samples.data(), 7);
  level.Add(cases[1].samples.data(), 8);
  EXPECT_EQ(level.peak, 3.0f);
  EXPECT_EQ(level.overs, 3u);
}

TEST(InfoCommandTest, DescribesTheEmbeddedSong) {
  const ProgramResult r = Kilosynth({"info"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Most entries are labels without their values. The channel list is exact, so the embedded song
  // must configure channels 0 to 11.
  for (const char* line : {"song: embedded song", "size: ", "streams in use: ", "CmdSynth", "CmdSequence",
                           "channels configured: 0 1 2 3 4 5 6 7 8 9 10 11 (12)", "events: ", "last event: sample "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(UsageTest, UsageErrorsExitWithCodeTwo) {
  struct Case {
    std::vector<std::string> args;
  };
  // In order: no subcommand, no output path, two lengths at once, a length that is not a number,
  // and an unknown subcommand. Code 2 sets these apart from a failed write, which exits with 1.
  const Case cases[] = {
      {{}},
      {{"render"}},
      {{"render", "-o", "/tmp/x.wav", "--frames", "10", "--seconds", "1"}},
      {{"render", "-o", "/tmp/x.wav", "--frames", "ten"}},
      {{"dance"}},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Kilosynth(c.args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_FALSE(r.err.empty()) << testing::PrintToString(c.args);
  }
  // Lengths past what a WAV file holds are refused before anything renders.
  struct Length {
    std::vector<std::string> args;
    const char* message;
  };
  // 1073740799 frames of 4 bytes come to 4,294,963,196 bytes, just under the 4 GiB that a WAV
  // file's 32-bit sizes can express. Float frames take 8 bytes, which halves the limit. 1073740799
  // / 44100 is 24347.86, hence 24347 whole seconds. 536870400 and 24348 are each one past their
  // limit, and 99999999999999 does not fit in 32 bits, so it must not wrap round to a length that
  // passes.
  const Length lengths[] = {
      {{"--frames", "-5"}, "--frames must lie between 0 and 1073740799, as much as a WAV file holds\n"},
      {{"--frames", "99999999999999"}, "--frames must lie between 0 and 1073740799, as much as a WAV file holds\n"},
      {{"--frames", "536870400", "--float"},
       "--frames must lie between 0 and 536870399, as much as a WAV file holds\n"},
      {{"--seconds", "24348"}, "--seconds must lie between 0 and 24347, as much as a WAV file holds\n"},
      {{"--seconds", "-1"}, "--seconds must lie between 0 and 24347, as much as a WAV file holds\n"},
      {{"--threads", "0"}, "--threads must lie between 1 and 16, one per channel at most\n"},
      {{"--threads", "17"}, "--threads must lie between 1 and 16, one per channel at most\n"},
  };
  // One path serves all the cases, because none of them may create the file.
  const std::string wav = test::MakeTempDir() + "/out.wav";
  for (const Length& c : lengths) {
    std::vector<std::string> args = {"render", "-o", wav};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = Kilosynth(args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, std::string("kilosynth render: ") + c.message);
    EXPECT_FALSE(std::filesystem::exists(wav));
  }
  EXPECT_EQ(Kilosynth({"--help"}).exitCode, 0);
  const ProgramResult version = Kilosynth({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Checks only the name in front, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("kilosynth ", 0), 0u);
}

}  // namespace
}  // namespace ks
