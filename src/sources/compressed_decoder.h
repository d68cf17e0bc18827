// Compressed samples carried by a song: a wave-format record and its data,
// decoded to 16-bit mono PCM by libsndfile as if they were a WAV file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ks::sources {

// The leading fields of a wave-format record; all zero when it is shorter
// than those fields.
struct WaveFormat {
  std::uint16_t formatTag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bitsPerSample = 0;
};

WaveFormat ParseWaveFormat(std::span<const std::uint8_t> format);

// Samples per channel that dataSize bytes hold under a format record: the
// samples of the whole blocks of a block codec, else the whole samples
// (what a 'fact' chunk states; 0 when the record doesn't say).
std::uint32_t DecodedSampleCount(std::span<const std::uint8_t> format, std::size_t dataSize);

// "GSM 6.10", "PCM", ... or "format tag 0x1234" for tags without a name here.
std::string FormatName(std::uint16_t formatTag);

// A RIFF/WAVE file holding the record as its 'fmt ' chunk, a 'fact' chunk
// for codecs other than PCM, and the data as its 'data' chunk.
std::vector<std::uint8_t> WrapAsWav(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data);

struct DecodedSample {
  std::vector<std::int16_t> pcm;  // mono, at the record's sample rate
  std::string problem;            // why pcm is empty; empty when decoding worked
};

// Decodes every codec libsndfile reads from WAV files. A record it refuses,
// or one with more than one channel, gives no samples and a problem.
DecodedSample DecodeCompressedSample(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data);

}  // namespace ks::sources
