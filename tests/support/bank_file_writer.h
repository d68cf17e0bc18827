// Small SoundFont 2 and DLS files for tests, built as a tree of RIFF chunks
// so that a test can break any part of the structure before writing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

struct RiffChunk {
  std::string id;        // four characters: "RIFF", "LIST", "shdr", ...
  std::string form;      // for RIFF and LIST: the four-character form
  std::vector<std::uint8_t> data;
  std::vector<RiffChunk> children;

  // The first chunk of that id (or LIST/RIFF of that form) at any depth.
  RiffChunk* Find(const std::string& idOrForm);
  // Removes every direct or nested chunk of that id (or form); the count removed.
  int Remove(const std::string& idOrForm);
};

// The chunk with its header and padding.
std::vector<std::uint8_t> RiffBytes(const RiffChunk& chunk);

struct TestBankSample {
  std::string name{};
  std::vector<std::int16_t> samples{};
  std::uint32_t rate = 44100;
  int rootKey = 60;  // written as the raw byte of a SoundFont (255: unpitched)
  int fineTune = 0;  // cents
  bool looped = false;
  std::uint32_t loopStart = 0;  // samples from the first
  std::uint32_t loopEnd = 0;
  // SoundFont only: the sample type (1 mono, 0x8001 ROM, ...) and whether
  // loop points are written although no zone loops the sample.
  std::uint16_t soundFontType = 1;
  bool loopPointsWithoutLoop = false;
  // DLS only: the wave format, and the loop type of wsmp.
  std::uint16_t formatTag = 1;
  std::uint16_t channels = 1;
  std::uint16_t bitsPerSample = 16;
  std::uint32_t loopType = 0;
};

// A SoundFont with one instrument that plays every sample in one zone each;
// a looped sample's zone sets the loop mode.
RiffChunk SoundFontFile(const std::vector<TestBankSample>& samples);
// A DLS bank whose wave pool holds the samples; names go into INFO/INAM
// (left out for an empty name), loops into wsmp.
RiffChunk DlsFile(const std::vector<TestBankSample>& samples);

// A sine tone of the given frequency at the given sample rate.
std::vector<std::int16_t> SineSamples(double hz, std::uint32_t rate, std::size_t count, double amplitude = 16000);

}  // namespace ks::test
