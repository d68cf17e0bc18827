// Compressed samples made from audio files and speech: what the song text
// asks for comes out of the player's own decoder, cut, resampled, mixed and
// levelled as asked, and what can't be done is refused with a reason.
#include "authoring/samples/sample_import.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "authoring/conveniences.h"
#include "authoring/text/song_resolve.h"
#include "engine/synth/sample_player.h"
#include "sources/bank_file.h"
#include "sources/compressed_decoder.h"
#include "sources/platform_sources.h"
#include "sources/speech.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Pcm = std::vector<std::int16_t>;

// The WAV and FLAC formats store 16-bit integers without loss, so a sample read back through them
// can be compared value for value. Ogg Vorbis is lossy, so tests on it can ask no more than a high
// correlation.
constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kOgg = SF_FORMAT_OGG | SF_FORMAT_VORBIS;

// Computes the phase afresh from the index, so no error builds up over a long tone. At 441 Hz and
// 44,100 Hz a period is exactly 100 samples, which puts a sample right on the crest: the peak
// equals the amplitude. The amplitude must stay within 32,767, since the rounded value is narrowed
// to 16 bits.
Pcm Sine(double hz, int rate, std::size_t count, double amplitude = 16000) {
  Pcm out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  return out;
}

// Repeatable noise from a linear congruential generator: the same seed gives the same samples on
// every run. Neighbouring samples differ widely, so a cut that is off by one sample or a value
// that is rounded differently shows up in a comparison.
Pcm Noise(std::size_t count, std::uint32_t seed, int amplitude = 20000) {
  Pcm out(count);
  for (auto& v : out) {
    // The unsigned product wraps modulo 2^32 by design; with a signed seed the overflow would be
    // undefined behaviour.
    seed = seed * 1664525u + 1013904223u;
    // Takes the upper 16 bits, 0 to 65,535, and folds them into -amplitude to +amplitude. With
    // amplitude 20,000 the modulus is 40,001, so 50,000 leaves 9,999 and becomes -10,001. The
    // amplitude may be at most 32,767 for the result to fit.
    v = static_cast<std::int16_t>(static_cast<int>(seed >> 16) % (2 * amplitude + 1) - amplitude);
  }
  return out;
}

// Writes whole frames of interleaved samples, so the vector's size must be a multiple of the
// channel count. An empty vector gives a file with a header and no audio. The ASSERT leaves this
// helper alone: the calling test runs on after a failed open, with the failure recorded.
void WriteAudio(const std::string& path, int format, const Pcm& interleaved, int channels, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // The writef functions count frames, not single values: 9,000 values in three channels are 3,000
  // frames.
  EXPECT_EQ(sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels)),
            static_cast<sf_count_t>(interleaved.size() / channels));
  // Closing completes the header's sizes and flushes the file, so it has to happen before the
  // importer opens it.
  sf_close(f);
}

// Stores mono 32-bit floats because a NaN can't be expressed in the 16-bit formats that WriteAudio
// is used with.
void WriteFloatAudio(const std::string& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// A 16-bit mono WAV header with the given rate and data size, followed by
// dataBytes bytes of which only those present are written.
std::vector<unsigned char> WavHeader(std::uint32_t rate, std::uint32_t dataSize, std::size_t present) {
  std::vector<unsigned char> b;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(t[i]));
  };
  // Writes the low byte first, as RIFF wants it: 44,100 is 0xAC44 and becomes 44 AC 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  tag("RIFF");
  // A RIFF size leaves out the first 8 bytes of the file. The 36 are 4 for the form, 8 + 16 for
  // the format chunk and 8 for the data chunk's header. It follows the claimed data size, not the
  // bytes present, so that both sizes in the header tell the same story.
  u32(36 + dataSize);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // Bytes per second: one channel of 2-byte samples, so twice the rate, in agreement with the
  // block size of 2 written next.
  u32(rate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(dataSize);
  // Appends the data bytes that really exist, whatever dataSize announced. Two bytes make a
  // sample, so 400 present bytes are 200 samples of 0x1010.
  b.resize(b.size() + present, 0x10);
  return b;
}

// Decodes the scalar's text without looking at its tag, so it reads binary values written by the
// resolver and by hand alike.
std::vector<std::uint8_t> Base64(const YAML::Node& node) {
  const std::vector<unsigned char> bytes = YAML::DecodeBase64(node.Scalar());
  return {bytes.begin(), bytes.end()};
}

// Rising zero crossings, interpolated between samples, over whole periods.
double Frequency(std::span<const std::int16_t> x, int rate) {
  double first = -1, last = -1;
  // Starts at -1 because n crossings enclose n - 1 periods: the first crossing brings the count to
  // 0, the second to 1.
  int periods = -1;
  for (std::size_t i = 1; i < x.size(); ++i) {
    // The strict test on the left and the open one on the right count a sample of exactly 0 once.
    // They also make the difference in the division below greater than 0.
    if (x[i - 1] < 0 && x[i] >= 0) {
      // The straight line between the two samples gives the crossing's place: from -300 to 100 it
      // lies 300/400 = 0.75 of a sample after the first.
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++periods;
    }
  }
  // Fewer than two crossings give 0, so silence fails a pitch check instead of dividing by zero.
  // Crossings 100 samples apart at 44,100 Hz give 1 * 44,100 / 100 = 441 Hz.
  return periods > 0 ? periods * rate / (last - first) : 0.0;
}

// Compares the shapes of two signals over the shorter one's length, with no shift between them. A
// change of level cancels out, but a delay does not: for a tone of 100 samples per period, one
// sample of delay already lowers the result to cos(3.6 degrees), about 0.998. If one side is
// silent the result is NaN, which fails the tests' greater-than checks.
double Correlation(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// Speaks a single letter to find out. Just the two statuses for a missing engine or voice count as
// unavailable; another kind of failure still runs the speech test, where it shows up as a failure
// rather than a skip.
bool SpeechAvailable() {
  const std::uint8_t text[] = "a";
  const auto status = sources::SpeechEngine(sources::kDefaultVoice).Speak(text, 1).status;
  return status != sources::SpokenText::Status::kNoEngine && status != sources::SpokenText::Status::kNoVoice;
}

// Gives a test its own directory and two ways in. Resolve, Decode and Import run the sample
// resolver alone and look at the audio; CompileError runs the whole compiler and looks at the
// message. GoogleTest builds a new fixture object for each test, so neither files nor warnings
// carry over from one test to the next.
class SampleImportTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The base directory is what lets song text name files without a path: tests write to
  // Path("a.wav") and the song says just a.wav.
  CompileOptions Options() const {
    CompileOptions options = WithAllConveniences({});
    options.baseDirectory = dir_;
    return options;
  }

  // The song after the resolver: every sample request turned into bytes.
  YAML::Node Resolve(const std::string& text) {
    YAML::Node root = YAML::Load(text);
    const CompileOptions options = Options();
    // Warnings gather in the fixture's list, where tests read them afterwards. They add up over
    // several calls within a test, so a test that counts them per case has to clear the list
    // first.
    ResolveContext context{options, warnings_};
    try {
      ResolveSampleFiles(root, context);
    } catch (const CompileFailure& failure) {
      // Records the failure without stopping, so the root returned may still hold unresolved
      // requests. Decode checks for the missing keys for that reason.
      ADD_FAILURE() << failure.message;
    }
    return root;
  }

  // The first command's compressed sample, through the player's decoder.
  sources::DecodedSample Decode(const YAML::Node& root, std::size_t at = 0) {
    const YAML::Node body = root["song"][at]["compressedSample"];
    EXPECT_TRUE(body["format"] && body["data"]) << YAML::Dump(root);
    // A fatal ASSERT can't be used in a function that returns a value, so the check is made a
    // second time to leave before missing nodes are decoded. The caller then gets an empty sample.
    if (!body["format"] || !body["data"]) return {};
    const auto format = Base64(body["format"]);
    const auto data = Base64(body["data"]);
    return sources::DecodeCompressedSample(format, data);
  }

  // The argument is the inside of a flow map, such as "file: a.wav, encoding: pcm". The request is
  // the song's first command, the one Decode looks at by default.
  sources::DecodedSample Import(const std::string& sampleBody) {
    return Decode(Resolve("song:\n  - compressedSample: {" + sampleBody + "}\n"));
  }

  // Expects the compile to fail and returns its message. The song is passed as text; "song.yaml"
  // is the name that positions in messages start with. In the one-line requests the brace stands
  // at column 23 and the first key at 24, so the value of file is at 2:30 and that of speak at
  // 2:31.
  std::string CompileError(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::string error;
    EXPECT_FALSE(CompileSong(text, "song.yaml", out, error, Options())) << text;
    return error;
  }

  std::string dir_ = test::MakeTempDir();
  std::vector<std::string> warnings_;
};

TEST_F(SampleImportTest, PcmKeepsTheSixteenBitValuesOfWavAndFlac) {
  // A smooth tone followed by noise, 10,000 samples in all. The comparison is exact, so
  // resampling, dither or a level change on the way would make it fail.
  Pcm source = Sine(441, 44100, 5000);
  const Pcm noise = Noise(5000, 7);
  source.insert(source.end(), noise.begin(), noise.end());
  for (const auto& [name, format] : {std::pair{"a.wav", kWav}, std::pair{"a.flac", kFlac}}) {
    SCOPED_TRACE(name);
    WriteAudio(Path(name), format, source, 1, 44100);
    const sources::DecodedSample decoded = Import(std::string("file: ") + name + ", encoding: pcm");
    EXPECT_EQ(decoded.problem, "");
    EXPECT_EQ(decoded.pcm, source);
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(SampleImportTest, EveryEncodingDecodesCloseToTheSource) {
  // Half a second, and deliberately no multiple of the ADPCM and GSM block lengths, so the last
  // block has to be filled up.
  constexpr std::size_t kCount = 22050;
  const Pcm source = Sine(441, 44100, kCount);
  WriteAudio(Path("tone.wav"), kWav, source, 1, 44100);
  WriteAudio(Path("tone.ogg"), kOgg, source, 1, 44100);
  struct Case {
    const char* file;
    const char* encoding;
    std::uint16_t formatTag;
    std::size_t samplesPerBlock;  // the decoded length is the source's rounded up to whole blocks
    // Set per path by what the codecs lose: Vorbis kept as plain PCM must reach 0.9999, while GSM
    // is allowed to fall to 0.995.
    double minCorrelation;
  };
  const Case cases[] = {
      {"tone.wav", "gsm", 0x31, 320, 0.995},        {"tone.ogg", "gsm", 0x31, 320, 0.995},
      {"tone.ogg", "pcm", 0x01, 1, 0.9999},         {"tone.wav", "ima-adpcm", 0x11, 4089, 0.9995},
      {"tone.wav", "ms-adpcm", 0x02, 4084, 0.9995}, {"tone.wav", "ulaw", 0x07, 1, 0.9995},
      {"tone.wav", "alaw", 0x06, 1, 0.9995},        {"tone.wav", "pcm8", 0x01, 1, 0.9995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.encoding);
    const YAML::Node root = Resolve(std::string("song:\n  - compressedSample: {file: ") + c.file +
                                    ", encoding: " + c.encoding + "}\n");
    const auto format = Base64(root["song"][0]["compressedSample"]["format"]);
    const sources::WaveFormat f = sources::ParseWaveFormat(format);
    EXPECT_EQ(f.formatTag, c.formatTag);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.sampleRate, 44100u);
    const sources::DecodedSample decoded = Decode(root);
    ASSERT_EQ(decoded.problem, "");
    // Division rounded up. For GSM, (22,050 + 319) / 320 gives 69 blocks and 22,080 samples; for
    // the 4,089-sample blocks it gives 6 and 24,534. With one sample per block the length is
    // unchanged.
    const std::size_t blocks = (kCount + c.samplesPerBlock - 1) / c.samplesPerBlock;
    EXPECT_EQ(decoded.pcm.size(), blocks * c.samplesPerBlock);
    // The source is the shorter of the two, so the filling at the end of the last block is left
    // out of the comparison.
    EXPECT_GT(Correlation(decoded.pcm, source), c.minCorrelation);
  }
}

TEST_F(SampleImportTest, GsmRecordIsTheOneThePlayerKnows) {
  // 48,000 samples are exactly 150 blocks of 320, so no filling hides a wrong block count, and the
  // decoded length equals the source's.
  WriteAudio(Path("noise.wav"), kWav, Noise(48000, 3), 1, 44100);
  const YAML::Node root = Resolve("song:\n  - compressedSample: {file: noise.wav}\n");  // GSM by default
  // The byte rate is rounded down: 44,100 * 65 / 320 is 8,957.8 and the record says 8,957. The
  // whole record is compared, so a change in a derived field is caught too.
  const std::vector<std::uint8_t> expected = {0x31, 0, 1, 0, 0x44, 0xAC, 0, 0, 0xFD, 0x22, 0,
                                              0,    65, 0, 0, 0, 2, 0, 0x40, 0x01};  // 8,957 bytes/s, 320 per block
  EXPECT_EQ(Base64(root["song"][0]["compressedSample"]["format"]), expected);
  EXPECT_EQ(Base64(root["song"][0]["compressedSample"]["data"]).size(), 9750u);  // 150 blocks
  EXPECT_EQ(Decode(root).pcm.size(), 48000u);
}

TEST_F(SampleImportTest, ResamplingKeepsLengthInSecondsAndPitch) {
  struct Case {
    int fileRate;
    int rate;
    const char* encoding;
    std::size_t samplesPerBlock;
  };
  // Covers halving the rate, halving it with a block codec behind, and raising it by a ratio that
  // is no whole number, 5.5125.
  const Case cases[] = {{44100, 22050, "pcm", 1}, {44100, 22050, "gsm", 320}, {8000, 44100, "pcm", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileRate) + " Hz to " + std::to_string(c.rate) + " Hz as " + c.encoding);
    // Half a second, which fits the song's sample data at every rate here.
    WriteAudio(Path("tone.wav"), kWav, Sine(441, c.fileRate, static_cast<std::size_t>(c.fileRate / 2)), 1,
               c.fileRate);
    const YAML::Node root = Resolve("song:\n  - compressedSample: {file: tone.wav, rate: " + std::to_string(c.rate) +
                                    ", encoding: " + c.encoding + "}\n");
    EXPECT_EQ(sources::ParseWaveFormat(Base64(root["song"][0]["compressedSample"]["format"])).sampleRate,
              static_cast<std::uint32_t>(c.rate));
    const Pcm decoded = Decode(root).pcm;
    // At 22,050 Hz half a second is 11,025 samples: 34.5 GSM blocks, so 35 and 11,200 samples. The
    // tolerance of one sample in the next check leaves the resampler room to round its length.
    const double blocks = std::ceil(double(c.rate / 2) / double(c.samplesPerBlock));
    EXPECT_NEAR(double(decoded.size()), blocks * double(c.samplesPerBlock), 1.0);
    // Guards the view taken below, which ends at 0.45 s, against reading past the end of a sample
    // that came out too short.
    ASSERT_GE(decoded.size(), static_cast<std::size_t>(c.rate / 2 - 1));
    // Away from the edges, where the resampler's filter starts and ends.
    const std::span<const std::int16_t> middle(decoded.data() + c.rate / 20, static_cast<std::size_t>(c.rate * 4 / 10));
    // The stretch of 0.4 s holds about 176 periods, enough to measure the pitch to a small part of
    // a hertz. A rate that was written to the record but not applied to the audio would be far
    // outside the tolerance.
    EXPECT_NEAR(Frequency(middle, c.rate), 441.0, 0.2);
  }
}

TEST_F(SampleImportTest, CutsAreTakenAtTheFilesRate) {
  const Pcm noise = Noise(44100, 11);
  WriteAudio(Path("noise.flac"), kFlac, noise, 1, 44100);
  struct Case {
    const char* keys;
    std::size_t first;
    std::size_t count;
    bool runsPastTheEnd;
  };
  // Seconds times 44,100 give the expected places: 0.25 s is sample 11,025. A start without a
  // length runs to the end and draws no warning. The last case asks for 0.5 s where 0.25 s remain:
  // it gets the 11,025 samples there are, with a warning and no error.
  const Case cases[] = {
      {"start: 0.25, length: 0.5", 11025, 22050, false},
      {"start: 0.5", 22050, 22050, false},
      {"length: 0.1", 0, 4410, false},
      {"start: 0.75, length: 0.5", 33075, 11025, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // The warnings list is shared by the cases, and the count below is meant for this case alone.
    warnings_.clear();
    const Pcm decoded = Import(std::string("file: noise.flac, encoding: pcm, ") + c.keys).pcm;
    EXPECT_EQ(decoded, Pcm(noise.begin() + c.first, noise.begin() + c.first + c.count));
    // Fatal on a mismatch, because the next check reads the first warning.
    ASSERT_EQ(warnings_.size(), c.runsPastTheEnd ? 1u : 0u);
    if (c.runsPastTheEnd) {
      EXPECT_EQ(warnings_[0], "noise.flac: the length runs past the end: the sample takes the 0.25 s there are");
    }
  }
}

TEST_F(SampleImportTest, ChannelsAreMixedToTheirMean) {
  // Levels near full scale, so that sums pass the 16-bit range: 30,000 + 32,000 is 62,000 while
  // the mean, 31,000, fits. A mix that clipped or wrapped before dividing would differ.
  const Pcm a = Sine(441, 44100, 3000, 30000), b = Noise(3000, 5, 32000), c = Noise(3000, 9, 32767);
  for (const int channels : {2, 3}) {
    SCOPED_TRACE(channels);
    Pcm interleaved, expected;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::int16_t frame[3] = {a[i], b[i], c[i]};
      double sum = 0;
      for (int k = 0; k < channels; ++k) {
        interleaved.push_back(frame[k]);
        sum += frame[k] / 32768.0;
      }
      // Works in double up to the one rounding at the end, then rounds halves to the even
      // neighbour, the default mode of nearbyint: frames of 1 and 2 give 2, and so do frames of 2
      // and 3. Rounding halves away from zero would miss the expected values.
      expected.push_back(static_cast<std::int16_t>(std::nearbyint(sum / channels * 32768.0)));
    }
    WriteAudio(Path("multi.wav"), kWav, interleaved, channels, 44100);
    EXPECT_EQ(Import("file: multi.wav, encoding: pcm").pcm, expected);
  }
}

TEST_F(SampleImportTest, GainAndNormalizeSetTheLevel) {
  const Pcm source = Sine(441, 44100, 4410, 10000);
  WriteAudio(Path("tone.wav"), kWav, source, 1, 44100);
  auto peak = [](const Pcm& x) {
    int p = 0;
    // Widened to int before taking the absolute value, since 32,768, the size of the lowest
    // sample, doesn't fit 16 bits.
    for (const std::int16_t v : x) p = std::max(p, std::abs(int(v)));
    return p;
  };
  const Pcm halved = Import("file: tone.wav, encoding: pcm, gain: 0.5").pcm;
  ASSERT_EQ(halved.size(), source.size());
  // Fatal inside the loop, so a wrong gain reports its first differing sample and not thousands of
  // them.
  for (std::size_t i = 0; i < source.size(); ++i) ASSERT_EQ(halved[i], std::nearbyint(source[i] * 0.5)) << i;

  EXPECT_EQ(peak(Import("file: tone.wav, encoding: pcm, normalize: true").pcm), 32113);  // 0.98 of 32,768
  // Normalizing doesn't undo the gain: 0.98 * 32,768 * 0.5 is 16,056.3. The two keys multiply.
  EXPECT_EQ(peak(Import("file: tone.wav, encoding: pcm, normalize: true, gain: 0.5").pcm), 16056);
  EXPECT_TRUE(warnings_.empty());

  // The crest of 10,000 times 4 is 40,000, past full scale. Samples are held at the limits rather
  // than wrapping round, and the peak of 32,768 comes from the negative side. The warnings were
  // checked to be empty just before, so the one found next belongs to this import.
  const Pcm loud = Import("file: tone.wav, encoding: pcm, gain: 4").pcm;
  EXPECT_EQ(peak(loud), 32768);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("tone.wav: "), std::string::npos);
  EXPECT_NE(warnings_[0].find(" of its 4410 samples clip at full scale"), std::string::npos) << warnings_[0];
}

TEST_F(SampleImportTest, SamplesThatOutgrowTheSongsSampleDataAreRefusedWithTheRoomLeft) {
  WriteAudio(Path("noise.wav"), kWav, Noise(44100, 1), 1, 44100);
  // 16-bit PCM: one second is 88,200 bytes; 32,767 samples fit in all.
  EXPECT_EQ(CompileError("song:\n  - compressedSample: {file: noise.wav, encoding: pcm}\n"),
            "song.yaml:2:30: noise.wav: 1.00 s of 16-bit PCM at 44,100 Hz takes 88,200 bytes; the song's sample "
            "data holds 65,535 bytes, 65,535 still free, room for 0.74 s at this encoding and rate: cut it (length) "
            "or lower the rate");

  // The room left is shared with the samples before and after, plain ones included.
  const std::string plain = "  - compressedSample: {format: !!binary AQABAESsAACIWAEAAgAQAA==, data: !!binary " +
                            YAML::EncodeBase64(std::vector<unsigned char>(1000).data(), 1000) + "}\n";
  const std::string half = "  - compressedSample: {file: noise.wav, encoding: pcm, length: 0.5}\n";
  const std::string error = CompileError("song:\n" + half + half + plain);
  EXPECT_NE(error.find("song.yaml:3:30: noise.wav: 0.50 s of 16-bit PCM at 44,100 Hz takes 44,100 bytes; the song's "
                       "sample data holds 65,535 bytes, 20,435 still free, room for 0.23 s at this"),
            std::string::npos)
      << error;

  // The length it advises fits, at any encoding.
  std::vector<std::uint8_t> out;
  std::string compileError;
  // 0.23 s are 10,143 samples or 20,286 bytes, within the 20,435 free. The advised length is
  // rounded down; rounded up, it could be refused in its turn.
  const std::string fits = "  - compressedSample: {file: noise.wav, encoding: pcm, length: 0.23}\n";
  EXPECT_TRUE(CompileSong("song:\n" + half + fits + plain, "song.yaml", out, compileError, Options())) << compileError;
  // 0.74 s take 65,268 bytes and leave 267. GSM spends 65 bytes per 320 samples, so one second at
  // 11,025 Hz needs 35 blocks, 2,275 bytes. Four whole blocks fit, 1,280 samples or 0.116 s, hence
  // the advice of 0.11 s; 0.12 s would already need a fifth block.
  const std::string pcm = "  - compressedSample: {file: noise.wav, encoding: pcm, length: 0.74}\n";
  EXPECT_EQ(CompileError("song:\n" + pcm + "  - compressedSample: {file: noise.wav, rate: 11025}\n"),
            "song.yaml:3:30: noise.wav: 1.00 s of GSM 6.10 at 11,025 Hz takes 2,275 bytes; the song's sample data "
            "holds 65,535 bytes, 267 still free, room for 0.11 s at this encoding and rate: cut it (length) or lower "
            "the rate");
  EXPECT_TRUE(CompileSong("song:\n" + pcm + "  - compressedSample: {file: noise.wav, rate: 11025, length: 0.11}\n",
                          "song.yaml", out, compileError, Options()))
      << compileError;
}

TEST_F(SampleImportTest, FilesThatCantBeReadAreNamedWithTheReason) {
  WriteAudio(Path("empty.wav"), kWav, {}, 1, 44100);
  // 4,410 samples last exactly 0.1 s, so a start at 0.1 s tests the boundary itself: a start on
  // the end is refused like one beyond it.
  WriteAudio(Path("short.wav"), kWav, Noise(4410, 2), 1, 44100);
  // 61 seconds of silence, one more than may be read. The limit holds for the part asked for, not
  // for the file: a one-second cut starting at 59.5 s is accepted further down.
  WriteAudio(Path("long.wav"), kWav, Pcm(61 * 8000), 1, 8000);
  std::ofstream(Path("notes.txt")) << "not audio at all, only words\n";
  WriteFloatAudio(Path("nan.wav"), {0.5f, std::nanf(""), 0.25f});
  // Made by hand with its 400 data bytes really there, so the rate is the one thing to object to.
  test::WriteFileBytes(Path("fast.wav"), WavHeader(1000000, 400, 400));
  // A header claiming two hours of audio over 400 bytes.
  test::WriteFileBytes(Path("claims.wav"), WavHeader(8000, 115200000, 400));
  // A directory with an audio file's name: the path exists, so this takes another route than a
  // missing file.
  std::filesystem::create_directory(Path("folder.wav"));
  struct Case {
    const char* keys;
    std::string error;
  };
  const Case cases[] = {
      {"file: missing.wav", "missing.wav: no such file (looked for " + Path("missing.wav") + ")"},
      {"file: notes.txt", "notes.txt: libsndfile can't read it: Format not recognised."},
      {"file: folder.wav", "folder.wav: not a file"},
      {"file: empty.wav", "empty.wav: it holds no audio"},
      {"file: nan.wav", "nan.wav: it holds samples that are not finite numbers"},
      {"file: fast.wav", "fast.wav: its rate of 1000000 Hz lies outside 1000 to 192000 Hz"},
      {"file: short.wav, start: 0.1", "short.wav: the start at 0.1 s lies at or past its end at 0.1 s"},
      {"file: long.wav", "long.wav: the part to read lasts 61 s; at most 60 s are read: cut it (start, length)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // The position is that of the file name.
    EXPECT_EQ(CompileError(std::string("song:\n  - compressedSample: {") + c.keys + "}\n"),
              "song.yaml:2:30: " + c.error);
  }
  // Only what is there is read, whatever the header claims.
  EXPECT_EQ(Import("file: claims.wav, encoding: pcm").pcm.size(), 200u);
  // Cut first, the long file is read only where it is wanted.
  EXPECT_EQ(Import("file: long.wav, start: 59.5, length: 1, encoding: pcm8").pcm.size(), 8000u);
}

TEST_F(SampleImportTest, MistakesInTheKeysAreRefusedWhereTheyAre) {
  WriteAudio(Path("a.wav"), kWav, Noise(441, 2), 1, 44100);
  struct Case {
    const char* body;
    const char* error;
  };
  // The position tells which part is at fault: an unknown key is marked at the key itself, a bad
  // value at the value, and a request that lacks both file and speak at its opening brace, column
  // 23. When two keys exclude each other, the mark is on the value of the second.
  const Case cases[] = {
      {"{file: a.wav, lenght: 1}", "2:37: unknown key 'lenght' in 'compressedSample' (did you mean 'length'?)"},
      {"{gain: 0.5}", "2:23: a compressedSample made here needs either file or speak"},
      {"{file: a.wav, speak: hi}", "2:44: a compressedSample made here needs either file or speak"},
      {"{file: a.wav, data: !!binary AAAA}", "2:43: give either format and data or the keys that make them"},
      {"{file: a.wav, encoding: mp3}",
       "2:47: unknown encoding 'mp3': use one of gsm, ima-adpcm, ms-adpcm, ulaw, alaw, pcm8, pcm"},
      {"{file: a.wav, rate: 500}", "2:43: rate is 500, outside 1,000 to 192,000"},
      {"{file: a.wav, rate: 22050.5}", "2:43: expected an integer for rate, found '22050.5'"},
      {"{file: a.wav, start: -1}", "2:44: start must be 0 seconds or more"},
      {"{file: a.wav, length: 0}", "2:45: length must be above 0 seconds"},
      {"{file: a.wav, gain: .nan}", "2:43: expected a number for gain, found '.nan'"},
      {"{file: a.wav, normalize: 1}", "2:48: normalize must be true or false, found '1'"},
      {"{file: a.wav, voice: en}", "2:44: voice goes with speak, not with file"},
      {"{file: [a.wav]}", "2:30: file must be a single value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string error = CompileError(std::string("song:\n  - compressedSample: ") + c.body + "\n");
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // message begins with the expected text and leaves its tail free.
    EXPECT_EQ(error.rfind(std::string("song.yaml:") + c.error, 0), 0u) << error;
  }
}

TEST_F(SampleImportTest, RootKeyTunesThePlayerToTheSamplesRate) {
  // Note 60 of a sample recorded at 44,100 Hz plays at the player's default rate.
  SamplePlayer player{};
  ResetSamplePlayer(player);
  // Compared for exact float equality, so the formula has to round just as the player's own
  // default does.
  EXPECT_EQ(RateScaleFor(44100, 60), player.rateScale);

  WriteAudio(Path("a.wav"), kWav, Noise(441, 2), 1, 44100);
  struct Case {
    int rate;
    int rootKey;
    float expected;  // rate / NoteFrequencyTable[rootKey]
  };
  // The divisors are the table's float values written out in full, not rounded textbook
  // frequencies. The division is done in double and rounded to float once, as the exact comparison
  // below requires; 22,050 / 261.626 gives about 84.28.
  const Case cases[] = {
      {22050, 60, static_cast<float>(22050.0 / double(261.6263427734375f))},
      {44100, 69, static_cast<float>(44100.0 / double(440.00146484375f))},
      {8000, 127, static_cast<float>(8000.0 / double(12543.9296875f))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootKey);
    const YAML::Node root = Resolve("song:\n  - compressedSample: {file: a.wav, rate: " + std::to_string(c.rate) +
                                    "}\n  - samplePlayer: {source: 1, rootKey: " + std::to_string(c.rootKey) + "}\n");
    const YAML::Node player = root["song"][1]["samplePlayer"];
    // The resolver replaces rootKey by the rateScale it works out. That number passes through
    // text, so it must be written with enough digits to read back as the same float.
    EXPECT_FALSE(player["rootKey"]);
    EXPECT_EQ(std::stof(player["rateScale"].Scalar()), c.expected);
  }

  // Plain samples count too: their rate comes from their format record.
  const YAML::Node root = Resolve(
      "song:\n  - compressedSample: {format: !!binary AQABAESsAACIWAEAAgAQAA==, data: !!binary AAAA}\n"
      "  - compressedSample: {file: a.wav, rate: 11025}\n  - samplePlayer: {source: 2, rootKey: 60}\n"
      "  - samplePlayer: {source: 1, rootKey: 60}\n");
  // Sources count from 1 over the compressed samples, plain and made ones together. The two
  // players name them in reverse order, so a lookup by the player's own position would swap the
  // rates.
  EXPECT_EQ(std::stof(root["song"][2]["samplePlayer"]["rateScale"].Scalar()), RateScaleFor(11025, 60));
  EXPECT_EQ(std::stof(root["song"][3]["samplePlayer"]["rateScale"].Scalar()), RateScaleFor(44100, 60));

  struct Refusal {
    const char* player;
    const char* error;
  };
  const Refusal refusals[] = {
      {"{rootKey: 60}", "3:29: rootKey needs a source"},
      {"{source: 2, rootKey: 60}", "3:28: source 2 is no compressed sample made before this player: 1 made so far"},
      {"{source: 1, rootKey: 60, rateScale: 2}", "3:40: give either rateScale or rootKey, not both"},
      {"{index: 2, source: 1, rootKey: 60}", "3:50: rootKey tunes the compressed-sample player, index 0"},
      {"{source: 1, rootKey: 128}", "3:40: rootKey is 128, outside 0 to 127"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.player);
    const std::string error = CompileError(std::string("song:\n  - compressedSample: {file: a.wav}\n  - samplePlayer: ") +
                                           r.player + "\n");
    EXPECT_EQ(error.rfind(std::string("song.yaml:") + r.error, 0), 0u) << error;
  }
}

TEST_F(SampleImportTest, SpeechBecomesASample) {
  if (!SpeechAvailable()) GTEST_SKIP() << "espeak-ng or its English voice is missing";
  const sources::DecodedSample spoken = Import("speak: hello there, encoding: pcm");
  EXPECT_EQ(spoken.problem, "");
  EXPECT_GT(spoken.pcm.size(), 4410u);
  double sum = 0;
  for (const std::int16_t v : spoken.pcm) sum += double(v) * v;
  // Root mean square as a part of full scale; 0.01 is about 328 of 32,768. It shows that there is
  // sound, not just a sample of plausible length.
  EXPECT_GT(std::sqrt(sum / double(spoken.pcm.size())) / 32768.0, 0.01);
  // The two escaped bytes are e with an acute accent in UTF-8, a character that Latin-1 has. 8,820
  // samples for 0.2 s also show that speech comes out at 44,100 Hz when no rate is given.
  EXPECT_EQ(Import("speak: caf\xC3\xA9, encoding: pcm, start: 0.05, length: 0.2").pcm.size(), 8820u);

  EXPECT_NE(CompileError("song:\n  - compressedSample: {speak: hi, voice: no-such-voice}\n")
                .find("song.yaml:2:31: the speech \"hi\": the speech voice \"no-such-voice\" is not available"),
            std::string::npos);
  // The three escaped bytes are one UTF-8 character, U+65E5, far above Latin-1's last code of
  // 0xFF.
  EXPECT_NE(CompileError("song:\n  - compressedSample: {speak: \"\xE6\x97\xA5\"}\n")
                .find("song.yaml:2:31: the text to speak holds a character beyond Latin-1"),
            std::string::npos);
}

// Takes the whole way: the program compiles a song from disk, the loader reads the result in this
// process, and the program renders it to a WAV file whose pitch is measured. The sample is stored
// at half the output rate, so a player that ignored its rate would sound an octave too high.
TEST_F(SampleImportTest, ACompiledSongPlaysTheSampleAtItsPitch) {
  WriteAudio(Path("tone.flac"), kFlac, Sine(441, 44100, 44100), 1, 44100);
  const std::string keymap = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]";
  // The stream is a temporary, closed and flushed at the end of this statement, so the song is
  // complete on disk before the program is started on it.
  std::ofstream(Path("song.yaml")) << R"(song:
  - compressedSample:
      file: tone.flac
      rate: 22050
      normalize: true
  - synth:
      masterGain: 1
      commands:
        - channel:
            index: 0
            polyphony: 1
            volume: 1
            keymap: )" << keymap << R"(
            commands:
              - patch:
                  index: 0
                  commands:
                    - layer:
                        index: 0
                        type: 5
                        attack: 0.9
                        sustain: 0.99
                        layerGain: 0.9
                        filterMode: 0
                        filterCutoff: 0.99
                        commands:
                          - samplePlayer: {source: 1, rootKey: 60}
  - sequence:
      samplesPerTick: 441
      commands:
        - deltaTable: {deltas: [0, 100]}
        - sequenceChannel:
            channel: 0
            commands:
              - noteOnList: {events: [[0, 60, 100]]}
              - noteOffList: {events: [[1, 60]]}
)";
  // Relative names are found beside the song, wherever the program runs.
  const test::ProgramResult compiled =
      test::RunProgram(KS_BINARY, {"compile", Path("song.yaml"), "-o", Path("song.bin")});
  ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
  EXPECT_EQ(compiled.err, "");

  sources::PlatformSources platform({sources::kDefaultBankPath, sources::kDefaultVoice});
  test::TestArena scratch;
  LoadedSong song;
  LoadError error;
  LoadOptions options;
  // The options keep a pointer to the platform sources, which therefore have to stay alive through
  // the load.
  options.sources = &platform;
  const std::vector<unsigned char> container = test::ReadFileBytes(Path("song.bin"));
  ASSERT_TRUE(LoadSong(container, scratch.arena, song, error, options)) << error.Text();
  // Fatal, since the next line reads the first object and casts its payload to a compressed sample
  // without a check of its type.
  ASSERT_EQ(song.objectCount, 1u);
  EXPECT_EQ(static_cast<CompressedSample*>(song.objects[0].payload)->sampleCount, 22080u);  // 22,050 rounded up to 69 GSM blocks
  EXPECT_TRUE(platform.warnings().empty());

  const test::ProgramResult rendered =
      test::RunProgram(KS_BINARY, {"render", Path("song.bin"), "-o", Path("out.wav"), "--seconds", "1"});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(Path("out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // The buffer below is sized for two values per frame, and the left channel is picked out as
  // every second value, so a different channel count must stop the test here.
  ASSERT_EQ(info.channels, 2);
  Pcm frames(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_short(f, frames.data(), info.frames);
  sf_close(f);
  Pcm left(frames.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = frames[2 * i];
  // One second at 44,100 Hz. It also guards the view below, which ends at sample 33,075.
  ASSERT_EQ(left.size(), 44100u);

  // From 0.25 s to 0.75 s. The note-off lies 100 ticks of 441 samples after the note-on, 44,100
  // samples, so the release stays out of the measured part.
  const std::span<const std::int16_t> held(left.data() + 11025, 22050);  // past the attack
  double sum = 0;
  for (const std::int16_t v : held) sum += double(v) * v;
  EXPECT_GT(std::sqrt(sum / double(held.size())) / 32768.0, 0.01);
  // Note 60 on root key 60 must give back the recorded 441 Hz. The tolerance is wider than in the
  // resampling test because the tone has also passed through GSM, the player and the synth.
  EXPECT_NEAR(Frequency(held, 44100), 441.0, 1.0);
}

}  // namespace
}  // namespace ks::authoring
