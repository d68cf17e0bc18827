// A song with every channel effect, each on its own channel and all six on
// one channel, rendered through `kilosynth render`. Each effect is measured
// against the same song rendered with the effects left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/container_writer.h"
#include "support/run_program.h"
#include "support/signal.h"
#include "support/song_fixture.h"
#include "wav_reader.h"

namespace ks {
namespace {

constexpr double kSamplesPerTick = 441.0;  // a tick is 10 ms
constexpr std::size_t kTick = 441;

enum Channel : std::uint8_t { kEcho, kReverb, kVocoder, kChorus, kDistortion, kFilter, kAll, kChannelCount };

// Each channel plays in its own 2.5-second slot, from 0.5 s on.
constexpr std::uint32_t SlotTick(int channel) { return 50 + 250 * channel; }
constexpr std::size_t SlotFrame(int channel) { return SlotTick(channel) * kTick; }

LayerSettings Instrument(std::int32_t type, float gain) {
  LayerSettings s;
  s.type = type;
  s.attack = 0.95f;
  s.decay = 0.2f;
  s.sustain = 0.8f;
  s.release = 0.9f;  // ends within a few hundredths of a second
  s.layerGain = gain;
  s.filterMode = 0;
  return s;
}

void Effects(ContainerWriter& w, int channel) {
  const bool all = channel == kAll;
  if (channel == kEcho || all) BeginEchoDelay(w, 0.25f, 0.5f, 0.5f), w.End();
  if (channel == kReverb || all) BeginReverb(w, 0.5f, 0.7f, 0.2f, 0.5f), w.End();
  if (channel == kVocoder || all) BeginVocoder(w, 0.5f, 0.5f), w.End();
  if (channel == kChorus || all) BeginChorus(w, 0.1f, 0.2f, 0.7f), w.End();
  if (channel == kDistortion || all) BeginDistortion(w, 1, 0.5f), w.End();
  if (channel == kFilter || all) BeginChannelFilter(w, 0.1f, 0.2f, 0), w.End();
}

std::vector<std::uint8_t> EffectsSong(bool withEffects) {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  for (int ch = 0; ch < kChannelCount; ++ch) {
    ChannelSettings settings;
    settings.volume = 0.5f;
    BeginChannel(w, ch, settings);
    if (withEffects) Effects(w, ch);
    BeginPatch(w, 0);
    switch (ch) {
      case kEcho: BeginLayer(w, 0, Instrument(6, 0.6f)); w.End(); break;  // plucked string
      case kVocoder:
      case kAll:
        BeginLayer(w, 0, Instrument(3, 0.4f)); w.End();  // noise carrier
        BeginLayer(w, 1, Instrument(0, 0.6f)); w.End();  // triangle modulator
        break;
      case kFilter: BeginLayer(w, 0, Instrument(2, 0.3f)); w.End(); break;  // sawtooth
      default: BeginLayer(w, 0, Instrument(0, 0.4f)); w.End(); break;       // triangle
    }
    w.End();  // patch
    w.End();  // channel
  }
  w.End();  // synth

  std::vector<TimedEvent> events;
  auto note = [&](int ch, std::uint32_t tick, std::uint32_t length, int key) {
    events.push_back({tick, static_cast<std::uint8_t>(ch), 0x90, static_cast<std::uint8_t>(key), 100});
    events.push_back({tick + length, static_cast<std::uint8_t>(ch), 0x80, static_cast<std::uint8_t>(key), 0});
  };
  note(kEcho, SlotTick(kEcho), 10, 72);
  note(kReverb, SlotTick(kReverb), 10, 81);
  note(kVocoder, SlotTick(kVocoder), 80, 75);        // the modulator sounds near 622 Hz...
  note(kVocoder, SlotTick(kVocoder) + 100, 80, 99);  // ...then near 2489 Hz
  note(kChorus, SlotTick(kChorus), 100, 72);
  note(kDistortion, SlotTick(kDistortion), 100, 69);
  note(kFilter, SlotTick(kFilter), 100, 72);
  note(kAll, SlotTick(kAll), 100, 75);
  std::string error;
  EXPECT_TRUE(WriteSequence(w, kSamplesPerTick, events, &error)) << error;
  w.End();
  return test::FinishSong(w);
}

class EffectsSongTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = test::MakeTempDir();
    wet_ = new std::vector<float>(Render(dir, "wet", EffectsSong(true)));
    dry_ = new std::vector<float>(Render(dir, "dry", EffectsSong(false)));
  }
  static void TearDownTestSuite() {
    delete wet_;
    delete dry_;
  }
  static std::vector<float> Render(const std::string& dir, const std::string& name,
                                   const std::vector<std::uint8_t>& song) {
    const std::string bin = dir + "/" + name + ".bin", wav = dir + "/" + name + ".wav";
    test::WriteFileBytes(bin, std::vector<unsigned char>(song.begin(), song.end()));
    const auto result = test::RunProgram(KS_BINARY, {"render", bin, "-o", wav, "--float", "--seconds", "18"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return test::ReadWav(wav).Channel(0);
  }
  static double Seconds(double s) { return s * 44100.0; }
  static const std::vector<float>& wet() { return *wet_; }
  static const std::vector<float>& dry() { return *dry_; }

  static std::vector<float>* wet_;
  static std::vector<float>* dry_;
};
std::vector<float>* EffectsSongTest::wet_ = nullptr;
std::vector<float>* EffectsSongTest::dry_ = nullptr;

TEST_F(EffectsSongTest, RendersTheWholeSongFinite) {
  ASSERT_EQ(wet().size(), 18u * 44100u);
  ASSERT_EQ(dry().size(), wet().size());
  for (float x : wet()) ASSERT_TRUE(std::isfinite(x));
}

TEST_F(EffectsSongTest, EchoRepeatsTheNoteAtItsDelayWithItsFeedback) {
  const std::size_t start = SlotFrame(kEcho), length = 6000;
  constexpr std::size_t kDelay = 11025;  // echoTime 0.25 s
  const double dry = test::Rms(this->dry(), start, start + length);
  ASSERT_GT(dry, 0.01);
  // The first repeat is the dry note scaled by wet x feedback, the second by
  // half of that again.
  const double first = test::Rms(wet(), start + kDelay, start + kDelay + length);
  const double second = test::Rms(wet(), start + 2 * kDelay, start + 2 * kDelay + length);
  EXPECT_NEAR(first / dry, 0.25, 0.01);
  EXPECT_NEAR(second / dry, 0.125, 0.01);
  EXPECT_GT(test::Correlation(wet(), start + kDelay, this->dry(), start, length), 0.99);
  // Between the repeats, nothing.
  EXPECT_LT(test::Rms(wet(), start + length + 2000, start + kDelay - 100), 0.01 * dry);
}

TEST_F(EffectsSongTest, ReverbTailDecaysSteadily) {
  // From 0.3 s after the note-off the dry note has died away completely.
  const std::size_t end = SlotFrame(kReverb) + 10 * kTick + static_cast<std::size_t>(Seconds(0.3));
  const auto at = [&](double s) { return end + static_cast<std::size_t>(Seconds(s)); };
  std::vector<double> tail;
  for (double s : {0.0, 0.3, 0.6, 0.9}) {
    tail.push_back(test::Rms(wet(), at(s), at(s + 0.1)));
    EXPECT_GT(tail.back(), 1e-4) << s;  // still audible
    EXPECT_LT(test::Rms(dry(), at(s), at(s + 0.1)), 1e-6) << s;
  }
  // An exponential decay: the same ratio, well below 1, over equal spans.
  const double r1 = tail[1] / tail[0], r2 = tail[2] / tail[1], r3 = tail[3] / tail[2];
  EXPECT_LT(r1, 0.7);
  EXPECT_NEAR(std::log(r2), std::log(r1), 0.5);
  EXPECT_NEAR(std::log(r3), std::log(r2), 0.5);
}

TEST_F(EffectsSongTest, VocoderOutputFollowsTheModulatorSpectrum) {
  const auto from = [&](double s) { return SlotFrame(kVocoder) + static_cast<std::size_t>(Seconds(s)); };
  auto lowOverHigh = [&](const std::vector<float>& x, double s) {
    return test::BandEnergy(x, from(s), from(s) + 16384, 540, 700) /
           test::BandEnergy(x, from(s), from(s) + 16384, 2300, 2700);
  };
  // Modulator near 622 Hz: the noise carrier comes out strongest around it.
  const double low = lowOverHigh(wet(), 0.3);
  // Modulator near 2489 Hz: the balance turns over.
  const double high = lowOverHigh(wet(), 1.3);
  EXPECT_GT(low, 3.0);
  EXPECT_LT(high, 0.3);
  // Without the vocoder, the noise dominates both bands alike.
  EXPECT_LT(lowOverHigh(dry(), 0.3) / lowOverHigh(dry(), 1.3), 20.0);
}

TEST_F(EffectsSongTest, ChorusAddsItsSweptCopy) {
  const std::size_t from = SlotFrame(kChorus) + 10000, to = from + 20000;
  std::vector<float> difference(wet().size());
  for (std::size_t i = from; i < to; ++i) difference[i] = wet()[i] - dry()[i];
  EXPECT_GT(test::Rms(difference, from, to), 0.3 * test::Rms(dry(), from, to));
}

TEST_F(EffectsSongTest, DistortionSquaresOffTheTriangle) {
  // Hard clipping at a gain of 25 turns the triangle into a near-square wave:
  // its level stays close to its peak (a triangle's RMS is 58% of its peak).
  const std::size_t from = SlotFrame(kDistortion) + 5000, to = from + 16384;
  auto fullness = [&](const std::vector<float>& x) {
    float peak = 0.0f;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(x[i]));
    return test::Rms(x, from, to) / peak;
  };
  EXPECT_LT(fullness(dry()), 0.62);
  EXPECT_GT(fullness(wet()), 0.9);
}

TEST_F(EffectsSongTest, ChannelFilterTakesTheHighsAway) {
  const std::size_t from = SlotFrame(kFilter) + 5000, to = from + 16384;
  EXPECT_LT(test::BandEnergy(wet(), from, to, 2000, 8000), 0.01 * test::BandEnergy(dry(), from, to, 2000, 8000));
}

TEST_F(EffectsSongTest, AllSixTogetherOnOneChannelSound) {
  const std::size_t from = SlotFrame(kAll) + 5000, to = from + 20000;
  EXPECT_GT(test::Rms(wet(), from, to), 0.003);
  // The echo and the reverb carry it on after the note.
  const std::size_t after = SlotFrame(kAll) + 100 * kTick + 12000;
  EXPECT_GT(test::Rms(wet(), after, after + 4410), 1e-3);
  EXPECT_LT(test::Rms(dry(), after, after + 4410), 1e-6);
}

}  // namespace
}  // namespace ks
