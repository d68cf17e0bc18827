// Speech through espeak-ng and libsoxr, and the Latin-1 reading of song texts.
#include "sources/speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace ks::sources {
namespace {

const std::uint8_t* Text(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// Root mean square with full scale as 1. An empty span gives 0 and is never divided by its size.
double Rms(std::span<const std::int16_t> pcm) {
  double sum = 0;
  for (const std::int16_t v : pcm) sum += double(v) * v;
  return pcm.empty() ? 0.0 : std::sqrt(sum / double(pcm.size())) / 32768.0;
}

TEST(SpeechTextTest, EveryByteWidensToItsOwnLatin1Character) {
  // The values start at 1 because a zero byte ends the text. One zero is added at the end, so 256
  // bytes go in and 255 characters come out.
  std::vector<std::uint8_t> bytes;
  for (int b = 1; b <= 255; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  bytes.push_back(0);
  const std::wstring wide = WidenLatin1(bytes.data(), bytes.size());
  ASSERT_EQ(wide.size(), 255u);
  for (int b = 1; b <= 255; ++b) EXPECT_EQ(static_cast<std::uint32_t>(wide[b - 1]), std::uint32_t(b)) << b;
  EXPECT_EQ(static_cast<std::uint32_t>(WidenLatin1(Text("caf\xE9\r"), 16)[3]), 0xE9u);  // not 0xFFE9
}

TEST(SpeechTextTest, TheTextEndsAtItsFirstZeroOrItsLength) {
  struct Case {
    const char* bytes;
    std::size_t maxLength;
    std::wstring expected;
  };
  // The first text stops at the zero after three characters although six bytes are allowed, the
  // second is empty because it begins with a zero, and the third has no zero within its four bytes
  // and is cut by the length.
  const Case cases[] = {
      {"hi\r\0\0\0", 6, L"hi\r"},
      {"\0hidden", 7, L""},
      {"abcdef", 4, L"abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(WidenLatin1(Text(c.bytes), c.maxLength), c.expected) << c.bytes;
}

TEST(ResampleTest, TwiceTheSamplesAtTheSamePitchAndLevel) {
  constexpr int kIn = 22050;
  std::vector<std::int16_t> tone(kIn);  // one second of 1 kHz at half scale
  for (int i = 0; i < kIn; ++i)
    tone[i] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 1000.0 * i / kIn)));
  const std::vector<std::int16_t> out = ResampleTo44100(tone, kIn);
  ASSERT_NEAR(double(out.size()), 44100.0, 2.0);
  int crossings = 0;
  // A sine changes sign twice a cycle. 22,050 output frames are half a second, so 500 cycles give
  // 1,000 crossings. The first 1,000 frames are left out to keep clear of the resampler's start.
  for (std::size_t i = 1000; i < 1000 + 44100 / 2; ++i) crossings += (out[i - 1] < 0) != (out[i] < 0);
  EXPECT_NEAR(crossings, 1000, 2);  // half a second of 1 kHz
  // A sine at half scale has an RMS of 0.5 / sqrt(2), about 0.354, so a change of level in the
  // resampler would show here.
  EXPECT_NEAR(Rms(std::span(out).subspan(1000, 40000)), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(ResampleTest, OvershootIsClampedNotWrapped) {
  std::vector<std::int16_t> square(4000);
  // A full-scale square wave with half-periods of 50 samples, which become 100 frames at the
  // doubled rate.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 == 0 ? 32767 : -32768;
  const std::vector<std::int16_t> out = ResampleTo44100(square, 22050);
  // The edges ring past full scale; a wrapped value would flip sign in the
  // middle of a flat half-period.
  for (std::size_t i = 200; i + 200 < out.size(); ++i) {
    // Output frame i lies at input sample i / 2. Frame 2050 maps to sample 1025, which is 25
    // samples into half-period 20; that number is even, so the output must be positive. Samples
    // near an edge are skipped because the sign changes there.
    const std::size_t source = i / 2;
    if (source % 50 < 10 || source % 50 > 40) continue;
    EXPECT_EQ(out[i] > 0, (source / 50) % 2 == 0) << i;
  }
  // The peaks must reach the exact limits of 16 bits, as they do when overshoot is clamped.
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
}

TEST(ResampleTest, SpeechAlreadyAt44100PassesUnchanged) {
  // The extremes of the 16-bit range are included, so even a small gain or rounding step would
  // break the exact comparison.
  const std::vector<std::int16_t> pcm = {1, -2, 3, 32767, -32768};
  EXPECT_EQ(ResampleTo44100(pcm, 44100), pcm);
}

TEST(SpeechEngineTest, SpeaksATextAudibly) {
  SpeechEngine engine(kDefaultVoice);
  // 16384 is just the upper limit on the text's length; the literal's closing zero ends it much
  // earlier.
  const SpokenText spoken = engine.Speak(Text("hello there\r"), 16384);
  ASSERT_EQ(spoken.status, SpokenText::Status::kSpoken) << spoken.problem;
  EXPECT_EQ(spoken.problem, "");
  EXPECT_GT(spoken.pcm.size(), 44100u / 2);  // about 0.7 s: at espeak-ng's own 22,050 Hz it would be half
  EXPECT_LT(spoken.pcm.size(), 44100u * 3);
  EXPECT_GT(Rms(spoken.pcm), 0.02);
  // The carriage return the song's texts end with is only white space. The
  // engine's state after other texts moves the timing a little.
  for (const char* text : {"hello there"}) {
    const SpokenText again = engine.Speak(Text(text), 16384);
    EXPECT_NEAR(double(again.pcm.size()), double(spoken.pcm.size()), 0.1 * double(spoken.pcm.size())) << text;
    EXPECT_NEAR(Rms(again.pcm), Rms(spoken.pcm), 0.01) << text;
  }
}

TEST(SpeechEngineTest, ATextSpokenAgainAfterOthersGivesTheSameSamples) {
  SpeechEngine engine(kDefaultVoice);
  const auto speak = [&](const char* text) { return engine.Speak(Text(text), 16384); };
  // The same engine object speaks all four times, so whatever the texts in between leave behind
  // must not show in the repeat, which is compared sample by sample.
  const SpokenText first = speak("kilosynth\r");
  // Without a speech engine there is nothing to compare, so the test is skipped and not failed.
  if (first.status == SpokenText::Status::kNoEngine) GTEST_SKIP() << first.problem;
  speak("listen\r");
  speak("once more\r");
  const SpokenText again = speak("kilosynth\r");
  ASSERT_FALSE(first.pcm.empty());
  EXPECT_EQ(again.pcm, first.pcm);
}

TEST(SpeechEngineTest, AMissingVoiceGivesNoSamplesAndLeavesOtherVoicesWorking) {
  SpeechEngine missing("no-such-voice");
  const SpokenText none = missing.Speak(Text("hello\r"), 16384);
  EXPECT_EQ(none.status, SpokenText::Status::kNoVoice);
  EXPECT_TRUE(none.pcm.empty());
  EXPECT_NE(none.problem.find("\"no-such-voice\""), std::string::npos) << none.problem;

  // This second engine is created while the first still exists, in the same process, where
  // espeak-ng keeps its state globally.
  SpeechEngine english(kDefaultVoice);
  EXPECT_FALSE(english.Speak(Text("hello\r"), 16384).pcm.empty());
  // Asking the first engine again, after a working voice has spoken, shows that it does not pick
  // up the other engine's voice.
  EXPECT_EQ(missing.Speak(Text("hello\r"), 16384).status, SpokenText::Status::kNoVoice);
}

TEST(SpeechEngineTest, AnEmptyTextSaysNothing) {
  SpeechEngine engine(kDefaultVoice);
  // Three written zeros and the literal's own closing zero make up the four bytes allowed.
  const SpokenText spoken = engine.Speak(Text("\0\0\0"), 4);
  EXPECT_EQ(spoken.status, SpokenText::Status::kSpoken);
  // Rms gives 0 for no samples, so both an empty result and near silence pass.
  EXPECT_LT(Rms(spoken.pcm), 0.001);
}

}  // namespace
}  // namespace ks::sources
