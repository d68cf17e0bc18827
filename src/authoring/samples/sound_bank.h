// The samples of a sound bank file (SoundFont 2 or DLS), listed from the
// file's RIFF structure: where each sample's 16-bit data lies in the file,
// its loop, root key, tuning and rate. Bank files are untrusted input: every
// chunk is bounds-checked, and only the chunks that describe the samples are
// read, never the sample data itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::authoring {

enum class BankFormat : std::uint8_t { kSoundFont, kDls };

struct BankSample {
  std::string name;
  std::uint64_t offset = 0;  // absolute byte offset of the first sample's data in the file
  std::uint64_t length = 0;  // bytes of sample data (2 per sample when playable)
  bool looped = false;
  std::uint32_t loopStart = 0;  // in samples from the first sample
  std::uint32_t loopEnd = 0;    // the first sample after the loop
  int rootKey = 60;             // the note that plays the sample at its recorded pitch
  int fineTune = 0;             // cents to raise the pitch by when played
  std::uint32_t sampleRate = 0;
  // Only 16-bit mono PCM can be played by a bank layer; otherwise the reason.
  bool playable = false;
  std::string problem;  // "8-bit PCM", "a ROM sample", ...
};

struct SoundBank {
  BankFormat format = BankFormat::kSoundFont;
  std::uint64_t fileSize = 0;
  std::vector<BankSample> samples;  // in the file's order
};

// Caps on what a bank may claim, so that a hostile header can't make the
// reader allocate or loop without bound.
constexpr std::size_t kMaxBankSamples = 65536;
constexpr std::size_t kMaxBankChunks = 1000000;

// Lists the samples of the file. On failure returns false with the reason
// ("the sample headers chunk is 50 bytes, not a multiple of 46").
bool ReadSoundBank(const std::string& path, SoundBank& bank, std::string& problem);

// Whether all of the sample's bytes lie within the part of the bank file
// that the player reads (its first 4 MiB).
bool WithinBankImage(const BankSample& sample);

// The first sample of that name usable by a bank layer (playable, inside the
// image), else the first of that name; null when no sample has the name.
const BankSample* FindBankSample(const SoundBank& bank, const std::string& name);

// Up to count sample names closest to name (edit distance, case ignored),
// closest first, each name once.
std::vector<std::string> NearestBankSampleNames(const SoundBank& bank, const std::string& name, std::size_t count);

// The playback rate scale of a bank player that plays the sample at its
// recorded pitch, corrected by its fine tune, on the note rootKey.
float BankRateScale(std::uint32_t sampleRate, int rootKey, int fineTuneCents);

}  // namespace ks::authoring
