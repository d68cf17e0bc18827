// The sample sources a song loads with on this platform: libsndfile for
// compressed samples, espeak-ng for speech, a sound bank file for bank
// samples. Problems never stop a load: the player concerned stays silent and
// a warning is kept for the caller to show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/song/load.h"
#include "sources/compressed_decoder.h"
#include "sources/speech.h"

namespace ks::sources {

struct SourceSettings {
  std::string bankPath;  // the sound bank file
  std::string voice;     // an espeak-ng voice name
};

// The settings a caller's choices give: each choice, else KILOSYNTH_BANK or
// KILOSYNTH_VOICE, else the default. An empty choice or variable is unset.
SourceSettings ResolveSourceSettings(const std::string& bankPath, const std::string& voice);

// What the song asked of the sources, in load order.
struct CompressedSampleNote {
  std::uint32_t object;  // 1-based, as songs refer to objects
  WaveFormat format;
  std::size_t sampleCount;
};

struct SpeechNote {
  std::string text;  // the bytes up to the first zero
  std::size_t sampleCount;
};

struct BankRangeNote {
  std::uint32_t offset;
  std::uint32_t length;
};

// A song text for messages and listings: in quotes, printable ASCII as it
// is, other bytes escaped ("hi\r", "caf\xE9").
std::string QuoteText(const std::string& text);

class PlatformSources final : public SampleSources {
 public:
  explicit PlatformSources(SourceSettings settings);

  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data,
                                             std::uint32_t objectIndex) override;
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override;
  std::span<const std::uint8_t> BankImage() override;
  void NoteBankRange(std::uint32_t offset, std::uint32_t length) override;

  const SourceSettings& settings() const { return settings_; }
  // One line each, without a prefix: "compressed sample 1: ...".
  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::vector<CompressedSampleNote>& compressedSamples() const { return compressed_; }
  const std::vector<SpeechNote>& speech() const { return speech_; }
  const std::vector<BankRangeNote>& bankRanges() const { return bankRanges_; }
  // Whether the bank file was asked for, and whether it could be read.
  bool bankTried() const { return bankTried_; }
  bool bankLoaded() const { return !bankImage_.empty(); }

 private:
  void LoadBank();

  SourceSettings settings_;
  SpeechEngine speechEngine_;
  std::vector<std::string> warnings_;
  std::vector<CompressedSampleNote> compressed_;
  std::vector<SpeechNote> speech_;
  std::vector<BankRangeNote> bankRanges_;

  bool bankTried_ = false;
  std::string bankProblem_;
  std::vector<std::uint8_t> bankImage_;
  bool warnedNoBank_ = false;
  bool warnedBankRange_ = false;
  bool warnedNoSpeech_ = false;
};

}  // namespace ks::sources
