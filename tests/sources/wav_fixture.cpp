/*
 * Runs libsndfile against a byte vector instead of a disk file, so tests can encode and decode WAV
 * data without the file system. Length, Seek, Read, Write and Tell are the callbacks handed to
 * sf_open_virtual, and they share one MemoryFile through the void pointer. Encoding closes the
 * handle first and then cuts the finished bytes into chunks; decoding runs the same callbacks over
 * a copy of the input.
 */
#include "sources/wav_fixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace ks::test {
namespace {

struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t Length(void* u) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(u)->bytes.size()); }

sf_count_t Seek(sf_count_t offset, int whence, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : Length(u);
  f->position = std::max<sf_count_t>(0, base + offset);
  return f->position;
}

sf_count_t Read(void* out, sf_count_t n, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const sf_count_t got = std::clamp<sf_count_t>(Length(u) - f->position, 0, n);
  std::memcpy(out, f->bytes.data() + f->position, static_cast<std::size_t>(got));
  f->position += got;
  return got;
}

sf_count_t Write(const void* in, sf_count_t n, void* u) {
  auto* f = static_cast<MemoryFile*>(u);
  const auto end = static_cast<std::size_t>(f->position + n);
  // The vector only grows, so rewriting a header keeps what follows it: 4 bytes at position 4 of a
  // 100-byte file leave the size at 100.
  if (end > f->bytes.size()) f->bytes.resize(end);
  std::memcpy(f->bytes.data() + f->position, in, static_cast<std::size_t>(n));
  f->position += n;
  return n;
}

sf_count_t Tell(void* u) { return static_cast<MemoryFile*>(u)->position; }

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian; the top byte is widened to unsigned first because shifting a promoted int by 24
  // could reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

}  // namespace

EncodedWav EncodeWav(int subtype, std::span<const std::int16_t> frames, int channels, int rate) {
  EncodedWav wav;
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
  MemoryFile file;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
  if (sf == nullptr) return wav;
  sf_writef_short(sf, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
  sf_close(sf);
  wav.file = file.bytes;
  // Chunks start at 12, after RIFF, the size and WAVE. Odd bodies carry a pad byte that the size
  // leaves out: a 5-byte body at 12 puts the next header at 26.
  for (std::size_t at = 12; at + 8 <= wav.file.size();) {
    const std::string tag(wav.file.begin() + at, wav.file.begin() + at + 4);
    const std::uint32_t size = U32(wav.file, at + 4);
    const auto body = wav.file.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (tag == "fmt ") wav.format.assign(body, body + size);
    if (tag == "data") wav.data.assign(body, body + size);
    at += 8 + size + size % 2;
  }
  EXPECT_FALSE(wav.format.empty());
  return wav;
}

std::vector<std::int16_t> DecodeWholeWav(std::span<const std::uint8_t> bytes) {
  SF_VIRTUAL_IO io{Length, Seek, Read, Write, Tell};
  MemoryFile file{{bytes.begin(), bytes.end()}};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
  EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
  if (sf == nullptr) return {};
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(info.frames * info.channels));
  // The header's frame count is only an upper bound here; the vector shrinks to the frames really
  // read.
  pcm.resize(static_cast<std::size_t>(sf_readf_short(sf, pcm.data(), info.frames) * info.channels));
  sf_close(sf);
  return pcm;
}

std::vector<std::int16_t> TestSignal(std::size_t count, int rate) {
  std::vector<std::int16_t> pcm(count);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = double(i) / rate;
    noise = noise * 1664525u + 1013904223u;
    const double n = (double(noise >> 8) / double(1 << 24) - 0.5) * 0.05;
    const double s =
        std::exp(-t * 1.5) * (0.6 * std::sin(2 * M_PI * 440.0 * t) + 0.3 * std::sin(2 * M_PI * 1234.0 * t));
    // The peak stays below 0.6 + 0.3 + 0.025 = 0.925, or 29600 of 32767, so the cast cannot
    // overflow.
    pcm[i] = static_cast<std::int16_t>(std::lround((s + n) * 32000.0));
  }
  return pcm;
}

}  // namespace ks::test
