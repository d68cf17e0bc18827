// A song that plays every sample source one after the other: a GSM 6.10
// compressed sample, a bank sample with a forward and with a ping-pong loop,
// and two speech texts, each on its own channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ks::test {

// One sample of a SoundFont bank, as byte positions in the file and sample
// positions relative to the sample's first.
struct BankSample {
  std::string name;
  std::uint32_t offset = 0;  // byte offset of its first sample in the file
  std::uint32_t length = 0;  // bytes
  std::uint32_t loopStart = 0;
  std::uint32_t loopEnd = 0;
  std::uint32_t sampleRate = 0;
  int rootNote = 60;
};

// The first mono sample with a loop of at least 1,000 samples whose data
// lies inside the file's first 4 MiB, found through the file's RIFF chunks
// and sample headers. Nothing when the file is missing or not a SoundFont.
std::optional<BankSample> FindBankSample(const std::string& path);

struct SongPart {
  const char* name;
  int channel;
  std::uint32_t start;  // frames: the note-on
  std::uint32_t end;    // frames: the note-off
};

struct SourcesSong {
  std::vector<std::uint8_t> container;
  std::vector<std::int16_t> gsmSignal;  // what the GSM sample was made from
  std::vector<SongPart> parts;          // in time order
  std::uint32_t frames = 0;             // long enough for every part to end
};

constexpr const char* kSpeechTexts[] = {"hello there\r", "caf\xE9 au lait\r"};

SourcesSong MakeSourcesSong(const BankSample& bank);

}  // namespace ks::test
