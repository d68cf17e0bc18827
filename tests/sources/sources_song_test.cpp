// A song with a GSM sample, a looped bank sample and speech, rendered and
// described by the kilosynth program with the platform's sources.
#include "sources/sources_song.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "app/source_options.h"
#include "engine/song/playback.h"
#include "engine/song/resolved_samples.h"
#include "sources/bank_file.h"
#include "sources/compressed_decoder.h"
#include "sources/platform_sources.h"
#include "sources/wav_fixture.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

using test::ProgramResult;

// RMS levels, full scale 1: the quietest part, the speech, lies near 0.03.
constexpr double kAudible = 0.01;
// About three steps of a 16-bit sample, so rounding noise still counts as silence.
constexpr double kSilent = 1e-4;

// Reads the whole file as interleaved stereo and keeps every second value, starting with the
// first. If the file cannot be opened, the failure is recorded and the result is empty, so callers
// should check the size before indexing.
std::vector<float> ReadLeftChannel(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return {};
  EXPECT_EQ(info.channels, 2);
  std::vector<float> frames(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<float> left(frames.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = frames[2 * i];
  return left;
}

// Covers the frames from up to but not including to. The range must not be empty and must end
// within x, as neither is checked here.
double Rms(const std::vector<float>& x, std::uint32_t from, std::uint32_t to) {
  double sum = 0;
  for (std::uint32_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

// Normalised correlation, so the playback gain does not matter: a scaled copy of ref scores 1.
// Lags of 0 to 3 frames are tried and the best one counts, so a small start delay is tolerated.
// out must reach at + 3 + n frames. The result starts at 0, so an inverted copy scores 0, and so
// does silence, since std::max keeps the old value when the quotient is not a number.
double BestCorrelation(const std::vector<float>& out, std::uint32_t at, std::span<const std::int16_t> ref,
                       std::size_t n) {
  double best = 0;
  for (std::uint32_t lag = 0; lag < 4; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double a = out[at + lag + i], b = ref[i];
      ab += a * b;
      aa += a * a;
      bb += b * b;
    }
    best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

class SourcesSongTest : public ::testing::Test {
 protected:
  // These tests need a real bank at the default path. Without a suitable sample in it the
  // assertion fails here, and GoogleTest then skips the test body.
  void SetUp() override {
    const auto bank = test::FindBankSample(sources::kDefaultBankPath);
    ASSERT_TRUE(bank.has_value()) << "no looped sample in the first 4 MiB of " << sources::kDefaultBankPath;
    bank_ = *bank;
    song_ = test::MakeSourcesSong(bank_);
    songPath_ = dir_ + "/sources.song";
    test::WriteFileBytes(songPath_, song_.container);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ProgramResult Kilosynth(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
    // Through env(1), so a test sets exactly the variables it means to.
    std::vector<std::string> command = {"-u", "KILOSYNTH_BANK", "-u", "KILOSYNTH_VOICE"};
    // env takes NAME=value operands up to the first one without an equals sign, which it runs as
    // the program. The variables therefore have to come before the binary, and the program's own
    // arguments after it.
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(KS_BINARY);
    command.insert(command.end(), args.begin(), args.end());
    return test::RunProgram("/usr/bin/env", command);
  }

  // The left channel of a render of the test song with extra arguments.
  std::vector<float> Render(const std::vector<std::string>& extra, const std::vector<std::string>& environment,
                            std::string* err = nullptr) {
    // Each call writes to the same file, so a later render replaces an earlier one; the samples
    // returned are a separate copy.
    const std::string wav = dir_ + "/out.wav";
    std::vector<std::string> args = {"render", songPath_, "-o", wav, "--frames", std::to_string(song_.frames)};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramResult r = Kilosynth(args, environment);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // What the render says of its level comes last; the rest is what the
    // sources had to say.
    const std::size_t level = r.err.rfind(wav + ": peak ");
    // Searching from the end finds the level line even if an earlier message names the same path.
    EXPECT_NE(level, std::string::npos) << r.err;
    if (err != nullptr) *err = r.err.substr(0, level);
    return ReadLeftChannel(wav);
  }

  // Parts are stored in channel order, so the channel number serves as the index.
  const test::SongPart& Part(int channel) const { return song_.parts[channel]; }

  // Loads the test song in this process with these sources.
  void LoadWith(SampleSources& sources, LoadedSong& song) {
    // A fatal assertion in a helper leaves just the helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test does not go on with a song that failed to load.
    LoadError error;
    LoadOptions options;
    options.sources = &sources;
    ASSERT_TRUE(LoadSong(song_.container, scratch_.arena, song, error, options)) << error.Text();
  }

  std::string dir_ = test::MakeTempDir();
  test::BankSample bank_;
  test::SourcesSong song_;
  std::string songPath_;
  // Belongs to the fixture, so it outlives songs loaded in a test body. A test that loads twice
  // uses the same arena for both.
  test::TestArena scratch_;
};

TEST_F(SourcesSongTest, EverySourceIsHeardInItsTurn) {
  std::string err;
  const std::vector<float> left = Render({}, {}, &err);
  EXPECT_EQ(err, "");
  // The render must have exactly the number of frames asked for, which also keeps the part
  // positions below inside the buffer.
  ASSERT_EQ(left.size(), song_.frames);
  for (const test::SongPart& part : song_.parts) {
    SCOPED_TRACE(part.name);
    // Only the first half second of each one-second note is measured, because a short text may be
    // over before its note ends.
    EXPECT_GT(Rms(left, part.start, part.start + 22050), kAudible);
  }
  // Past the end of the sample's single run only the loop keeps it sounding.
  const std::uint32_t oneRun = static_cast<std::uint32_t>(double(bank_.length / 2) * 44100.0 / bank_.sampleRate);
  // Channels 1 and 2 are the two bank loops. A sample of 10,000 bytes at 22,050 Hz holds 5,000
  // samples and runs once in 10,000 output frames.
  for (const int channel : {1, 2}) {
    SCOPED_TRACE(Part(channel).name);
    // Makes sure the last tenth of a second of the note begins after the single run has ended.
    // Otherwise a sample without a working loop could still be heard there.
    ASSERT_LT(Part(channel).start + oneRun + 4410, Part(channel).end);
    EXPECT_GT(Rms(left, Part(channel).end - 4410, Part(channel).end), kAudible);
  }
  // The GSM part is the decoded sample.
  const test::EncodedWav gsm = test::EncodeWav(SF_FORMAT_GSM610, song_.gsmSignal, 1, 44100);
  // GSM 6.10 is lossy, so the render is compared with the decoded samples and not with the signal
  // they were made from. The 40,000 frames compared end before the note-off at frame 44,100.
  const std::vector<std::int16_t> decoded = sources::DecodeCompressedSample(gsm.format, gsm.data).pcm;
  EXPECT_GT(BestCorrelation(left, Part(0).start, decoded, 40000), 0.99);
}

TEST_F(SourcesSongTest, TheProgramRendersWhatTheLoaderLoadsWithTheSameSources) {
  const std::vector<float> left = Render({}, {});
  sources::PlatformSources sources({sources::kDefaultBankPath, sources::kDefaultVoice});
  LoadedSong song;
  ASSERT_NO_FATAL_FAILURE(LoadWith(sources, song));
  // This renders in the test's own process, from a song loaded through the same kind of sources
  // that the program uses.
  const test::Stereo ref = test::RenderFrames(song, song_.frames);
  // Up to the speech, whose engine carries state from text to text, every
  // 16-bit frame matches.
  for (std::uint32_t i = 0; i < Part(3).start; ++i) {
    // libsndfile scales 16-bit samples to floats by dividing by 32768, so multiplying gives back
    // the integer that was written. Part 3 is the first speech part and starts at frame 390 * 441
    // = 171,990.
    ASSERT_EQ(std::lround(left[i] * 32768.0f), ToPcm16(ref.left[i])) << i;
  }
  // Two runs of the program give the same file.
  const std::string a = dir_ + "/a.wav", b = dir_ + "/b.wav";
  for (const std::string& path : {a, b}) {
    // 300,000 frames are more than the song's 286,650, so these files include the speech. Each run
    // is a new process and starts with a fresh speech engine, which is why the speech can be
    // compared here but not above.
    ASSERT_EQ(Kilosynth({"render", songPath_, "-o", path, "--frames", "300000"}).exitCode, 0);
  }
  EXPECT_EQ(test::ReadFileBytes(a), test::ReadFileBytes(b));
}

TEST_F(SourcesSongTest, ResolvedSamplesLoadToTheSameRenderWithoutTheSources) {
  sources::PlatformSources sources({sources::kDefaultBankPath, sources::kDefaultVoice});
  // The wrapper hands requests on to the real sources and keeps what they answered, so the load
  // has to finish before Resolved() is taken.
  RecordingSources recording(sources);
  LoadedSong song;
  ASSERT_NO_FATAL_FAILURE(LoadWith(recording, song));
  // The size limit below is 1 MiB, a quarter of the 4 MiB bank image, so writing out the whole
  // image unpacked would exceed it.
  const std::vector<std::uint8_t> bytes = WriteResolvedSamples(recording.Resolved());
  // The bank's bytes that a load reads, not the bank.
  EXPECT_LT(bytes.size(), 1u << 20);

  ResolvedSamples read;
  std::string problem;
  ASSERT_TRUE(ReadResolvedSamples(bytes, read, problem)) << problem;
  // The samples are moved in, so read must not be used after this. The second load is given only
  // this object and has neither a bank file nor a speech engine behind it.
  ResolvedSources resolved(std::move(read));
  LoadedSong replayed;
  ASSERT_NO_FATAL_FAILURE(LoadWith(resolved, replayed));
  EXPECT_TRUE(resolved.Matched());
  const test::Stereo a = test::RenderFrames(song, song_.frames);
  const test::Stereo b = test::RenderFrames(replayed, song_.frames);
  // Two silent renders would also be equal, so the replayed one is first shown to be audible in
  // each part.
  for (const test::SongPart& part : song_.parts) EXPECT_GT(Rms(b.left, part.start, part.start + 22050), kAudible);
  // The match is exact over the whole song, speech included, because the spoken samples were
  // stored and not spoken again. With both end iterators given, std::equal also compares the
  // lengths.
  ASSERT_TRUE(std::equal(a.left.begin(), a.left.end(), b.left.begin(), b.left.end()));
  ASSERT_TRUE(std::equal(a.right.begin(), a.right.end(), b.right.begin(), b.right.end()));
}

TEST_F(SourcesSongTest, AMissingBankOrVoiceSilencesItsLayersWithOneWarning) {
  const std::string missing = dir_ + "/missing.sf2";
  const std::string bankWarning =
      "kilosynth: warning: bank file " + missing + ": No such file or directory; bank samples are silent\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<int> silentChannels;
    std::string warningStart;
  };
  // In the third case the variable names the working default bank, so the warning can only come
  // from the option having won. The last case points espeak-ng at a data directory that holds no
  // voice data.
  const Case cases[] = {
      {"--bank", {"--bank", missing}, {}, {1, 2}, bankWarning},
      {"KILOSYNTH_BANK", {}, {"KILOSYNTH_BANK=" + missing}, {1, 2}, bankWarning},
      {"--bank beats KILOSYNTH_BANK",
       {"--bank", missing},
       {"KILOSYNTH_BANK=" + std::string(sources::kDefaultBankPath)},
       {1, 2},
       bankWarning},
      {"--voice", {"--voice", "no-such-voice"}, {}, {3, 4}, "kilosynth: warning: the speech voice \"no-such-voice\""},
      {"KILOSYNTH_VOICE", {}, {"KILOSYNTH_VOICE=no-such-voice"}, {3, 4}, "kilosynth: warning: the speech voice"},
      {"no speech engine", {}, {"ESPEAK_DATA_PATH=" + dir_}, {3, 4}, "kilosynth: warning: the speech engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const std::vector<float> left = Render(c.args, c.environment, &err);
    ASSERT_EQ(left.size(), song_.frames);
    // Matches the start only, so a case may give just the beginning of its message; the bank cases
    // give the whole line.
    EXPECT_EQ(err.rfind(c.warningStart, 0), 0u) << err;
    // Each case silences two layers, yet a single line of warning is allowed.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const test::SongPart& part : song_.parts) {
      const bool silent =
          std::find(c.silentChannels.begin(), c.silentChannels.end(), part.channel) != c.silentChannels.end();
      if (silent) {
        // A silenced part is measured over its whole note, so a sound that starts late is caught
        // as well.
        EXPECT_LT(Rms(left, part.start, part.end), kSilent) << part.name;
      } else {
        // The other sources must still be heard, which shows that one missing source does not stop
        // the rest.
        EXPECT_GT(Rms(left, part.start, part.start + 22050), kAudible) << part.name;
      }
    }
  }
}

TEST_F(SourcesSongTest, InfoListsTheSamplesTextsAndBankRanges) {
  // The voice is given explicitly so that the voice line below has a fixed value.
  const ProgramResult r = Kilosynth({"info", songPath_, "--voice", "en"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both bank voices read the same bytes, so the same range is expected on two lines in a row.
  const std::string range = "  " + std::to_string(bank_.length) + " bytes at byte " + std::to_string(bank_.offset);
  // The two speech lines are matched only up to the colon, as what follows depends on the speech
  // engine. The 48,000 GSM samples are exactly 150 blocks of 320, so the count has no padding in
  // it.
  for (const std::string& line :
       {std::string("bank file: ") + sources::kDefaultBankPath + " (read)\n", std::string("voice: en\n"),
        std::string("compressed samples: 1\n  object 1: GSM 6.10, 44100 Hz, 48000 samples\n"),
        std::string("speech texts: 2\n  \"hello there\\r\": "), std::string("  \"caf\\xE9 au lait\\r\": "),
        "bank ranges: 2\n" + range + "\n" + range + "\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST(SourceOptionsTest, OptionsBeatTheEnvironmentWhichBeatsTheDefaults) {
  struct Case {
    const char* name;
    app::SourceOptions options;
    const char* bankVariable;  // null: unset
    const char* voiceVariable;
    std::string bank;
    std::string voice;
  };
  // The last case sets both the options and the variables, so it shows which of them wins.
  const Case cases[] = {
      {"defaults", {}, nullptr, nullptr, sources::kDefaultBankPath, sources::kDefaultVoice},
      {"environment", {}, "/b.sf2", "de", "/b.sf2", "de"},
      {"empty variables count as unset", {}, "", "", sources::kDefaultBankPath, sources::kDefaultVoice},
      {"options", {"/o.sf2", "fr"}, "/b.sf2", "de", "/o.sf2", "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set or removed in each round, so neither the calling shell nor the case
    // before can affect the result.
    for (const auto& [name, value] :
         {std::pair{"KILOSYNTH_BANK", c.bankVariable}, {"KILOSYNTH_VOICE", c.voiceVariable}}) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        // The final 1 lets setenv replace a value that is already there.
        setenv(name, value, 1);
      }
    }
    const sources::SourceSettings settings = app::ResolveSourceSettings(c.options);
    EXPECT_EQ(settings.bankPath, c.bank);
    EXPECT_EQ(settings.voice, c.voice);
  }
  // The environment belongs to the whole process, so the last case's values are removed before
  // other tests run.
  unsetenv("KILOSYNTH_BANK");
  unsetenv("KILOSYNTH_VOICE");
}

}  // namespace
}  // namespace ks
