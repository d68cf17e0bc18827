// The platform's sample sources: what each gives the loader, and the one
// warning each kind of problem leaves.
#include "sources/platform_sources.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "engine/synth/layer.h"
#include "sources/bank_file.h"
#include "sources/wav_fixture.h"
#include "support/container_writer.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::sources {
namespace {

// Literals are plain char while the speech calls take unsigned bytes, so the pointer is
// reinterpreted and a character such as \xE9 arrives as the byte 0xE9.
const std::uint8_t* Text(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

class PlatformSourcesTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir = test::MakeTempDir();

  // Byte i holds the low eight bits of i * 7 + 1: byte 0 is 1, byte 1 is 8, byte 37 is 260 - 256 =
  // 4. A test can therefore work out any expected byte from its position and needs no copy of the
  // file.
  std::string WriteFile(const std::string& name, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::string path = dir + "/" + name;
    test::WriteFileBytes(path, bytes);
    return path;
  }
};

TEST_F(PlatformSourcesTest, TheBankImageIsTheFilesFirst4MiBZeroFilled) {
  struct Case {
    const char* name;
    std::size_t fileSize;
  };
  // The short file leaves 1,194,304 bytes of the image to be zero filled, the long one has 1,000
  // bytes that must be cut off, and the empty one gives a full image of zeros without a warning.
  const Case cases[] = {{"a short file", 3000000}, {"a long file", kBankImageSize + 1000}, {"an empty file", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformSources sources({WriteFile("bank.sf2", c.fileSize), kDefaultVoice});
    const std::span<const std::uint8_t> image = sources.BankImage();
    ASSERT_EQ(image.size(), kBankImageSize);
    const std::size_t filled = std::min(c.fileSize, kBankImageSize);
    // The stride is odd, so successive checks land on different places in the 256-byte pattern
    // while 3,000,000 bytes take only 733 comparisons.
    for (std::size_t i = 0; i < filled; i += 4093) ASSERT_EQ(image[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
    // The stride can step over the last byte read from the file, so it is checked by itself. With
    // an empty file, filled - 1 would wrap around, hence the guard.
    if (filled > 0) {
      EXPECT_EQ(image[filled - 1], static_cast<std::uint8_t>((filled - 1) * 7 + 1));
    }
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(filled), image.end(),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(sources.warnings().empty());
  }
}

TEST_F(PlatformSourcesTest, TheBankFileIsReadOnce) {
  const std::string path = WriteFile("bank.sf2", 100);
  PlatformSources sources({path, kDefaultVoice});
  const std::uint8_t first = sources.BankImage()[0];
  // The file's first byte was 1 and is now 0xAA, so a second read of the file would show up in the
  // comparisons below.
  test::WriteFileBytes(path, std::vector<unsigned char>(100, 0xAA));
  EXPECT_EQ(sources.BankImage()[0], first);
  // Noting a range must leave the image as it was first read, too.
  sources.NoteBankRange(0, 100);
  EXPECT_EQ(sources.BankImage()[0], first);
}

TEST_F(PlatformSourcesTest, AMissingBankWarnsOnceAndOnlyWhenABankLayerNeedsIt) {
  const std::string path = dir + "/missing.sf2";
  PlatformSources sources({path, kDefaultVoice});
  // A missing file gives an empty span, unlike an empty file, which gives the full zero-filled
  // image.
  EXPECT_TRUE(sources.BankImage().empty());
  EXPECT_TRUE(sources.warnings().empty());  // a synth without bank layers
  sources.NoteBankRange(0, 100);
  // The second range is recorded in bankRanges() like the first but adds no second warning.
  sources.NoteBankRange(200, 100);
  EXPECT_TRUE(sources.BankImage().empty());
  ASSERT_EQ(sources.warnings().size(), 1u);
  EXPECT_EQ(sources.warnings()[0], "bank file " + path + ": No such file or directory; bank samples are silent");
  EXPECT_EQ(sources.bankRanges().size(), 2u);
}

TEST_F(PlatformSourcesTest, ARangePastThe4MiBImageWarnsOnce) {
  PlatformSources sources({WriteFile("bank.sf2", 1000), kDefaultVoice});
  sources.NoteBankRange(0, kBankImageSize);  // ends exactly at the image's end
  EXPECT_TRUE(sources.warnings().empty());
  // This range starts two bytes before the image's end and runs two bytes past it. It comes first,
  // so the one warning kept must carry its numbers and not those of the next range.
  sources.NoteBankRange(kBankImageSize - 2, 4);
  sources.NoteBankRange(0xFFFFFFFFu, 0xFFFFFFFFu);  // the end overflows 32 bits
  ASSERT_EQ(sources.warnings().size(), 1u);
  // rfind with position 0 can match only at the start of the string, so this compares a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(sources.warnings()[0].rfind("bank range of 4 bytes at byte 4194302 reaches past the first 4 MiB", 0), 0u)
      << sources.warnings()[0];
}

TEST_F(PlatformSourcesTest, AnUndecodableSampleWarnsNamingItsObject) {
  PlatformSources sources({kDefaultBankPath, kDefaultVoice});
  // GSM 6.10 in a WAV file is coded in blocks of 320 samples. 640 samples fill exactly two, so the
  // decoded count equals the input without padding.
  const test::EncodedWav mono = test::EncodeWav(SF_FORMAT_GSM610, test::TestSignal(640, 8000), 1, 8000);
  const test::EncodedWav stereo = test::EncodeWav(SF_FORMAT_PCM_16, test::TestSignal(640, 8000), 2, 8000);
  EXPECT_EQ(sources.DecodeCompressed(mono.format, mono.data, 0).size(), 640u);
  // The last argument counts from zero while messages and records count objects from one: index 2
  // is reported as sample 3, and index 0 above becomes object 1.
  EXPECT_TRUE(sources.DecodeCompressed(stereo.format, stereo.data, 2).empty());
  ASSERT_EQ(sources.warnings().size(), 1u);
  EXPECT_EQ(sources.warnings()[0],
            "compressed sample 3: PCM, 2 channels, 8000 Hz: only mono samples are played; the sample is silent");
  // A sample that fails to decode is still listed, with a sample count of 0, so the list has one
  // entry for each call.
  ASSERT_EQ(sources.compressedSamples().size(), 2u);
  EXPECT_EQ(sources.compressedSamples()[0].object, 1u);
  EXPECT_EQ(sources.compressedSamples()[0].format.formatTag, 0x31);
  EXPECT_EQ(sources.compressedSamples()[0].sampleCount, 640u);
  EXPECT_EQ(sources.compressedSamples()[1].sampleCount, 0u);
}

TEST_F(PlatformSourcesTest, AMissingVoiceWarnsOnceForAllTexts) {
  PlatformSources sources({kDefaultBankPath, "no-such-voice"});
  EXPECT_TRUE(sources.Speak(Text("one\r")).empty());
  EXPECT_TRUE(sources.Speak(Text("two\r")).empty());
  ASSERT_EQ(sources.warnings().size(), 1u);
  EXPECT_EQ(sources.warnings()[0].rfind("the speech voice \"no-such-voice\" is not available", 0), 0u);
  EXPECT_NE(sources.warnings()[0].find("; speech layers are silent"), std::string::npos);
  ASSERT_EQ(sources.speech().size(), 2u);
  // The text is recorded although nothing was spoken, with its carriage return kept.
  EXPECT_EQ(sources.speech()[1].text, "two\r");
}

TEST(QuoteTextTest, EscapesWhatIsNotPrintable) {
  // The byte 0xE9 becomes a hex escape, quotes and backslashes get a backslash before them, and
  // the carriage return is written as \r. The result includes its own surrounding quotes.
  EXPECT_EQ(QuoteText("caf\xE9 \"au\" lait\\\r"), "\"caf\\xE9 \\\"au\\\" lait\\\\\\r\"");
}

// The loader with these sources: every player gets its samples.
TEST_F(PlatformSourcesTest, ASongLoadsEverySourceIntoItsPlayer) {
  const std::string bankPath = dir + "/bank.sf2";
  // Three little-endian 16-bit samples: 0x8000 is -32768, 0x7FFF is 32767 and 0x4000 is 16384.
  // Divided by 32768 they give the -1, 32767/32768 and 0.5 expected at the end.
  test::WriteFileBytes(bankPath, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40});
  const test::EncodedWav gsm = test::EncodeWav(SF_FORMAT_GSM610, test::TestSignal(3200, 44100), 1, 44100);

  ContainerWriter w;
  BeginCompressedSample(w, gsm.format, gsm.data);
  w.End();
  BeginSynth(w, 1.0f);
  BeginChannel(w, 0, ChannelSettings{});
  BeginPatch(w, 0);
  LayerSettings speech;
  speech.type = kLayerSpeech;
  speech.text = "yes\r";
  BeginLayer(w, 0, speech);
  w.End();
  LayerSettings bank;
  bank.type = kLayerBankSample;
  bank.bankLength = 6;
  BeginLayer(w, 1, bank);
  // Source 1 names the compressed sample written first, as object 1. This player is number 0, so
  // it sits beside the bank's samples, which are looked up in player 1 below.
  BeginSamplePlayer(w, 0, SamplePlayerSettings{.source = 1});
  // Closes, from the inside out, the sample player, layer, patch, channel, synth and top level.
  // Adding a nested block above means changing this count.
  for (int i = 0; i < 6; ++i) w.End();
  const std::vector<std::uint8_t> container = test::FinishSong(w);

  PlatformSources sources({bankPath, kDefaultVoice});
  test::TestArena scratch;
  LoadedSong song;
  LoadError error;
  LoadOptions options;
  options.sources = &sources;
  ASSERT_TRUE(LoadSong(container, scratch.arena, song, error, options)) << error.Text();
  EXPECT_TRUE(sources.warnings().empty());

  const CompressedSample& sample = *static_cast<const CompressedSample*>(song.objects[0].payload);
  // Decoding the same bytes directly gives a reference that has not passed through the loader.
  const std::vector<std::int16_t> decoded = DecodeCompressedSample(gsm.format, gsm.data).pcm;
  ASSERT_EQ(sample.sampleCount, 3200u);
  // The product is formed in double and then rounded to float. The comparison is exact, so the
  // expected value has to be rounded the same way. This factor takes 32767 to about 1, whereas
  // bank samples are divided by 32768.
  for (std::uint32_t i = 0; i < 3200; ++i)
    ASSERT_EQ(sample.samples[i], float(double(decoded[i]) * double(3.0518509e-05f))) << i;

  const Patch& patch = song.synth->channels[0].patches[0];
  const SamplePlayer& spoken = patch.layers[0].players[2];
  // Speech is found in player 2 of its layer. 4,410 samples are a tenth of a second at 44,100 Hz,
  // enough to show that a word was spoken.
  EXPECT_GT(spoken.sampleCount, 4410u);
  ASSERT_EQ(sources.speech().size(), 1u);
  EXPECT_EQ(sources.speech()[0].sampleCount, spoken.sampleCount);

  const SamplePlayer& banked = patch.layers[1].players[1];
  ASSERT_EQ(banked.sampleCount, 3u);
  EXPECT_EQ(banked.samples[0], -1.0f);
  EXPECT_EQ(banked.samples[1], 32767.0f / 32768.0f);
  EXPECT_EQ(banked.samples[2], 0.5f);
  // The test never calls NoteBankRange itself, so this entry came from loading the bank layer.
  ASSERT_EQ(sources.bankRanges().size(), 1u);
  EXPECT_EQ(sources.bankRanges()[0].length, 6u);
}

}  // namespace
}  // namespace ks::sources
