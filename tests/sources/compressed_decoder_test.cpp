// Compressed samples decoded through libsndfile from a format record and data.
#include "sources/compressed_decoder.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <string>

#include "sources/wav_fixture.h"

namespace ks::sources {
namespace {

using test::EncodeWav;

// Cosine similarity of the two signals over the length of the shorter one; the means are not
// subtracted. The division by sqrt(aa * bb) cancels scale, so a copy at half the level still gives
// 1: level errors and surplus samples must be caught by other checks. An empty or all-zero input
// gives 0 / 0, a NaN, and EXPECT_GT then fails as it should.
double Correlation(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

TEST(CompressedDecoderTest, GsmBlocksOf320SamplesDecodeToEverySample) {
  const std::vector<std::int16_t> signal = test::TestSignal(48000, 44100);
  const test::EncodedWav wav = EncodeWav(SF_FORMAT_GSM610, signal, 1, 44100);
  // tag 0x31, 1 channel, 44,100 Hz, 8,957 bytes/s, blocks of 65 bytes, 0 bits,
  // 2 extra bytes: 320 samples per block.
  const std::vector<std::uint8_t> expectedFormat = {0x31, 0x00, 0x01, 0x00, 0x44, 0xAC, 0x00, 0x00, 0xFD, 0x22,
                                                    0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x02, 0x00, 0x40, 0x01};
  // The record stores numbers low byte first: FD 22 is 0x22FD = 8,957, which is 44,100 * 65 / 320
  // = 8,957.8 cut to a whole number, and the closing 40 01 is 0x0140 = 320.
  EXPECT_EQ(wav.format, expectedFormat);
  // 48,000 / 320 is exactly 150, so no block is part filled and the decoded length can be compared
  // with the input length.
  ASSERT_EQ(wav.data.size(), 150u * 65u);

  const DecodedSample decoded = DecodeCompressedSample(wav.format, wav.data);
  EXPECT_EQ(decoded.problem, "");
  ASSERT_EQ(decoded.pcm.size(), 48000u);
  EXPECT_EQ(decoded.pcm, test::DecodeWholeWav(wav.file));
  EXPECT_GT(Correlation(decoded.pcm, signal), 0.9);  // lossy, but the same sound
}

TEST(CompressedDecoderTest, AnOddNumberOfGsmBlocksGivesJustTheirSamples) {
  // 151 blocks: the data chunk has a pad byte that must not decode into a
  // further block.
  const std::vector<std::int16_t> signal = test::TestSignal(151 * 320, 44100);
  const test::EncodedWav wav = EncodeWav(SF_FORMAT_GSM610, signal, 1, 44100);
  // 151 * 65 = 9,815 is odd, which is what calls for the pad byte in the file; the size here shows
  // that wav.data leaves it out.
  ASSERT_EQ(wav.data.size(), 151u * 65u);

  const DecodedSample decoded = DecodeCompressedSample(wav.format, wav.data);
  EXPECT_EQ(decoded.problem, "");
  ASSERT_EQ(decoded.pcm.size(), 151u * 320u);
  // Correlation ignores level, so the peak is bounded separately: decoded samples must stay below
  // one and a half times the loudest input sample.
  int peak = 0;
  for (std::int16_t v : decoded.pcm) peak = std::max(peak, std::abs(int{v}));
  int signalPeak = 0;
  for (std::int16_t v : signal) signalPeak = std::max(signalPeak, std::abs(int{v}));
  EXPECT_LT(peak, signalPeak * 3 / 2);
  EXPECT_GT(Correlation(decoded.pcm, signal), 0.9);
}

TEST(CompressedDecoderTest, EveryWavCodecDecodesAsLibsndfileReadsTheWholeFile) {
  struct Case {
    const char* name;
    int subtype;
    std::uint16_t tag;
    bool lossless;  // 16-bit input comes back unchanged
  };
  const Case cases[] = {
      {"8-bit PCM", SF_FORMAT_PCM_U8, 0x0001, false},    {"16-bit PCM", SF_FORMAT_PCM_16, 0x0001, true},
      {"24-bit PCM", SF_FORMAT_PCM_24, 0x0001, true},    {"32-bit PCM", SF_FORMAT_PCM_32, 0x0001, true},
      {"float", SF_FORMAT_FLOAT, 0x0003, true},          {"double", SF_FORMAT_DOUBLE, 0x0003, true},
      {"A-law", SF_FORMAT_ALAW, 0x0006, false},          {"mu-law", SF_FORMAT_ULAW, 0x0007, false},
      {"IMA ADPCM", SF_FORMAT_IMA_ADPCM, 0x0011, false}, {"MS ADPCM", SF_FORMAT_MS_ADPCM, 0x0002, false},
      {"GSM 6.10", SF_FORMAT_GSM610, 0x0031, false},
  };
  // 5,000 is deliberately no multiple of a GSM block: 5,000 / 320 = 15.6, so 16 blocks are needed
  // and they hold 5,120 samples.
  const std::vector<std::int16_t> signal = test::TestSignal(5000, 22050);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::EncodedWav wav = EncodeWav(c.subtype, signal, 1, 22050);
    const WaveFormat format = ParseWaveFormat(wav.format);
    EXPECT_EQ(format.formatTag, c.tag);
    EXPECT_EQ(format.sampleRate, 22050u);
    const DecodedSample decoded = DecodeCompressedSample(wav.format, wav.data);
    EXPECT_EQ(decoded.problem, "");
    // The reference is the whole decoded file, not the input, so lossy codecs and the padding of a
    // last block must match sample for sample too.
    EXPECT_EQ(decoded.pcm, test::DecodeWholeWav(wav.file));
    // This must be an ASSERT, because begin() + 5000 below would run past the end of a shorter
    // result.
    ASSERT_GE(decoded.pcm.size(), signal.size());  // block codecs pad their last block
    if (c.lossless) {
      EXPECT_EQ(std::vector<std::int16_t>(decoded.pcm.begin(), decoded.pcm.begin() + 5000), signal);
    }
    EXPECT_GT(Correlation(decoded.pcm, signal), 0.9);
  }
}

TEST(CompressedDecoderTest, WrappingTheRecordAndDataRebuildsLibsndfilesOwnFile) {
  // 3,200 samples fill exactly ten GSM blocks, so the samples given and the samples the blocks can
  // hold are the same number.
  const std::vector<std::int16_t> signal = test::TestSignal(3200, 44100);
  for (const int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_GSM610}) {
    const test::EncodedWav wav = EncodeWav(subtype, signal, 1, 44100);
    EXPECT_EQ(WrapAsWav(wav.format, wav.data), wav.file) << std::hex << subtype;
  }
}

TEST(CompressedDecoderTest, AnOddSizedRecordIsPaddedToAnEvenChunk) {
  std::vector<std::uint8_t> format = EncodeWav(SF_FORMAT_PCM_16, test::TestSignal(4, 8000), 1, 8000).format;
  format.push_back(0);  // 17 bytes: an extra byte libsndfile may ignore
  const std::vector<std::uint8_t> data = {1, 0, 2, 0, 0xFF, 0x7F, 0x00, 0x80};
  const std::vector<std::uint8_t> wav = WrapAsWav(format, data);
  // RIFF header 12, chunk header 8, record 17 plus 1 pad byte, chunk header 8, data 8: 54 bytes in
  // all. The data chunk's name therefore starts at 12 + 8 + 18 = 38; without the pad it would
  // start at 37.
  ASSERT_EQ(wav.size(), 12u + 8 + 18 + 8 + 8);
  EXPECT_EQ(std::string(wav.begin() + 38, wav.begin() + 42), "data");
  const DecodedSample decoded = DecodeCompressedSample(format, data);
  EXPECT_EQ(decoded.pcm, (std::vector<std::int16_t>{1, 2, 32767, -32768}));
}

TEST(CompressedDecoderTest, RecordsLibsndfileCannotPlayGiveNoSamplesAndSayWhy) {
  const std::vector<std::int16_t> stereo = test::TestSignal(2000, 44100);
  const test::EncodedWav twoChannels = EncodeWav(SF_FORMAT_PCM_16, stereo, 2, 44100);
  std::vector<std::uint8_t> unknownTag = EncodeWav(SF_FORMAT_PCM_16, stereo, 1, 44100).format;
  // The tag is the record's first two bytes, low byte first, so 34 12 reads as 0x1234. The other
  // fields stay those of a valid mono record, which leaves the tag as the only reason to refuse
  // it.
  unknownTag[0] = 0x34;
  unknownTag[1] = 0x12;
  std::vector<std::uint8_t> mp3Tag = unknownTag;
  mp3Tag[0] = 0x55;
  mp3Tag[1] = 0x00;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> format;
    std::vector<std::uint8_t> data;
    const char* problem;
  };
  const Case cases[] = {
      {"two channels", twoChannels.format, twoChannels.data, "PCM, 2 channels, 44100 Hz: only mono samples are played"},
      {"an unknown codec", unknownTag, twoChannels.data, "format tag 0x1234, 1 channel, 44100 Hz can't be decoded: "},
      {"a codec libsndfile lacks", mp3Tag, twoChannels.data, "MPEG layer 3, 1 channel, 44100 Hz can't be decoded: "},
      {"no format record", {}, twoChannels.data, "its format record of 0 bytes is shorter than 16 bytes"},
      {"a cut format record", {0x01, 0x00, 0x01, 0x00}, {}, "its format record of 4 bytes is shorter than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedSample decoded = DecodeCompressedSample(c.format, c.data);
    EXPECT_TRUE(decoded.pcm.empty());
    // rfind with position 0 matches only at the start, so this is a prefix test: the messages
    // ending in a colon may go on with a reason whose wording isn't fixed here.
    EXPECT_EQ(decoded.problem.rfind(c.problem, 0), 0u) << decoded.problem;
  }
}

// Empty data is accepted only with a usable record: the cut record in the test above also comes
// with no data, yet must still report its problem.
TEST(CompressedDecoderTest, NoDataIsAnEmptySampleNotAProblem) {
  const test::EncodedWav wav = EncodeWav(SF_FORMAT_GSM610, test::TestSignal(320, 44100), 1, 44100);
  const DecodedSample decoded = DecodeCompressedSample(wav.format, {});
  EXPECT_TRUE(decoded.pcm.empty());
  EXPECT_EQ(decoded.problem, "");
}

}  // namespace
}  // namespace ks::sources
