// WAV files written by libsndfile in memory, split into the pieces a song
// carries: the 'fmt ' record and the 'data' bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ks::test {

struct EncodedWav {
  std::vector<std::uint8_t> file;    // the whole WAV file
  std::vector<std::uint8_t> format;  // the 'fmt ' chunk's body
  std::vector<std::uint8_t> data;    // the 'data' chunk's body
};

// Writes interleaved 16-bit frames as a WAV file with the given libsndfile
// subtype (SF_FORMAT_GSM610, SF_FORMAT_PCM_16, ...). Fails the test when
// libsndfile refuses.
EncodedWav EncodeWav(int subtype, std::span<const std::int16_t> frames, int channels, int rate);

// What libsndfile itself reads from a whole WAV file, as 16-bit samples.
std::vector<std::int16_t> DecodeWholeWav(std::span<const std::uint8_t> file);

// A test signal: two decaying partials with some noise, deterministic.
std::vector<std::int16_t> TestSignal(std::size_t count, int rate);

}  // namespace ks::test
