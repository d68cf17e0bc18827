/*
 * Turns a wave-format record and its data into 16-bit mono PCM by building a WAV image in memory
 * and letting libsndfile decode it through callbacks. The record is parsed here for checks,
 * messages and sample counts, while its bytes go into the image unchanged. DecodedSampleCount
 * serves twice: it fills the 'fact' chunk before decoding and limits a block codec's output
 * afterwards. Decoding failures come back as text in the result.
 */
#include "sources/compressed_decoder.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ks::sources {
namespace {

constexpr std::uint16_t kTagPcm = 0x0001;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
constexpr std::size_t kBaseFormatSize = 16;  // the record up to bitsPerSample
// Codecs whose record carries samples per block after its size field.
constexpr std::uint16_t kBlockCodecs[] = {0x0002, 0x0011, 0x0031};
// The count follows the 16 base bytes and the 2-byte size field, so a record needs at least 20
// bytes to hold it.
constexpr std::size_t kSamplesPerBlockAt = 18;

// Decoding stops here: 2^24 samples is over six minutes at 44,100 Hz, far
// more than a song's stream can carry in any codec.
constexpr sf_count_t kMaxSamples = sf_count_t{1} << 24;
constexpr sf_count_t kReadChunk = 4096;

struct FormatNameEntry {
  std::uint16_t tag;
  const char* name;
};
constexpr FormatNameEntry kFormatNames[] = {
    {0x0001, "PCM"},       {0x0002, "MS ADPCM"}, {0x0003, "IEEE float"},   {0x0006, "A-law"},      {0x0007, "mu-law"},
    {0x0011, "IMA ADPCM"}, {0x0031, "GSM 6.10"}, {0x0055, "MPEG layer 3"}, {0xFFFE, "extensible"},
};

// Little-endian and without a bounds check: the caller makes sure that at + 1 lies inside b.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void PutTag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size field holds the length without padding: a 5-byte body is written with size 5 but takes
// 8 + 5 + 1 = 14 bytes.
void PutChunk(std::vector<std::uint8_t>& out, const char* tag, std::span<const std::uint8_t> body) {
  PutTag(out, tag);
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);  // chunks start on even offsets
}

bool IsBlockCodec(std::uint16_t formatTag) {
  return std::find(std::begin(kBlockCodecs), std::end(kBlockCodecs), formatTag) != std::end(kBlockCodecs);
}

// libsndfile reads the wrapped file from memory through these.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t MemoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(file->bytes.size());
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->position : size;
  // MemoryRead relies on position staying within 0 to size, or its remainder would go negative. A
  // seek to 120 in a 100-byte file lands on 100, and the next read returns 0.
  file->position = std::clamp<sf_count_t>(base + offset, 0, size);
  return file->position;
}

sf_count_t MemoryRead(void* out, sf_count_t count, void* user) {
  auto* file = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(file->bytes.size());
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, size - file->position);
  std::memcpy(out, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t MemoryWrite(const void*, sf_count_t, void*) { return 0; }

sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

std::string Describe(const WaveFormat& f) {
  return FormatName(f.formatTag) + ", " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.sampleRate) + " Hz";
}

}  // namespace

std::uint32_t DecodedSampleCount(std::span<const std::uint8_t> format, std::size_t dataSize) {
  const WaveFormat f = ParseWaveFormat(format);
  // Dividing first drops a partial last block: 200 bytes in blocks of 65 bytes and 320 samples
  // give 3 * 320 = 960. A record too short to hold the samples per block falls through to the bit
  // count below.
  if (IsBlockCodec(f.formatTag) && f.blockAlign > 0 && format.size() >= kSamplesPerBlockAt + 2) {
    return static_cast<std::uint32_t>(dataSize / f.blockAlign * U16(format, kSamplesPerBlockAt));
  }
  // 1000 bytes of 16-bit stereo give 8000 / 32 = 250 samples per channel. The zero checks also
  // keep the division defined for records that leave these fields empty.
  if (f.bitsPerSample > 0 && f.channels > 0) {
    return static_cast<std::uint32_t>(dataSize * 8 / (std::size_t{f.bitsPerSample} * f.channels));
  }
  return 0;
}

WaveFormat ParseWaveFormat(std::span<const std::uint8_t> format) {
  WaveFormat f;
  if (format.size() < kBaseFormatSize) return f;
  f.formatTag = U16(format, 0);
  f.channels = U16(format, 2);
  f.sampleRate = U32(format, 4);
  f.blockAlign = U16(format, 12);
  f.bitsPerSample = U16(format, 14);
  return f;
}

std::string FormatName(std::uint16_t formatTag) {
  for (const FormatNameEntry& e : kFormatNames)
    if (e.tag == formatTag) return e.name;
  char text[32];
  std::snprintf(text, sizeof text, "format tag 0x%04X", formatTag);
  return text;
}

std::vector<std::uint8_t> WrapAsWav(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> wav;
  // The 48 covers the 12-byte RIFF header, two 8-byte chunk headers, the 12-byte 'fact' chunk and
  // up to two pad bytes, 42 in all, so the vector doesn't grow again.
  wav.reserve(format.size() + data.size() + 48);
  PutTag(wav, "RIFF");
  PutU32(wav, 0);  // patched below
  PutTag(wav, "WAVE");
  PutChunk(wav, "fmt ", format);
  const std::uint16_t tag = ParseWaveFormat(format).formatTag;
  if (tag != kTagPcm && tag != kTagExtensible) {
    std::vector<std::uint8_t> fact;
    PutU32(fact, DecodedSampleCount(format, data.size()));
    PutChunk(wav, "fact", fact);
  }
  PutChunk(wav, "data", data);
  // The RIFF size leaves out its own tag and size field, and is known only once the chunks are
  // written. A 16-byte PCM record with 100 data bytes makes 12 + 24 + 108 = 144 bytes, so 136 is
  // stored.
  const auto riffSize = static_cast<std::uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<std::uint8_t>(riffSize >> (8 * i));
  return wav;
}

DecodedSample DecodeCompressedSample(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data) {
  DecodedSample result;
  if (format.size() < kBaseFormatSize) {
    result.problem = "its format record of " + std::to_string(format.size()) + " bytes is shorter than 16 bytes";
    return result;
  }
  const WaveFormat f = ParseWaveFormat(format);
  const std::vector<std::uint8_t> wav = WrapAsWav(format, data);
  // file views wav, and libsndfile holds the address of file, so both must stay in place until
  // sf_close.
  MemoryFile file{wav};
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
  // There is no handle to ask after a failed open; sf_strerror(nullptr) gives the reason for it.
  if (sf == nullptr) {
    result.problem = Describe(f) + " can't be decoded: " + sf_strerror(nullptr);
    return result;
  }
  // Tests what libsndfile opened, not the record's own field. The loop below depends on it:
  // sf_readf_short writes one value per channel for each frame, and the buffer has room for one.
  if (info.channels != 1) {
    result.problem = Describe(f) + ": only mono samples are played";
    sf_close(sf);
    return result;
  }
  // Float data beyond full scale is clipped rather than wrapped.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t got = 0;
  do {
    // Each pass grows pcm, decodes into the new tail and cuts it back to what arrived, with an
    // error counting as nothing. 10,000 samples arrive as 4096, 4096 and 1808; a fourth pass gets
    // 0 and ends the loop.
    const std::size_t at = result.pcm.size();
    const sf_count_t want = std::min(kReadChunk, kMaxSamples - static_cast<sf_count_t>(at));
    result.pcm.resize(at + static_cast<std::size_t>(want));
    got = sf_readf_short(sf, result.pcm.data() + at, want);
    result.pcm.resize(at + static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  } while (got > 0 && static_cast<sf_count_t>(result.pcm.size()) < kMaxSamples);
  sf_close(sf);
  // libsndfile decodes an odd number of GSM blocks as one block more, made
  // from the chunk's pad byte, which ends the sample on a full-scale click:
  // a block codec's data holds exactly the samples of its whole blocks.
  if (IsBlockCodec(f.formatTag)) {
    // With three GSM blocks of 320 samples the limit is 960, so a decode of 1280 loses its last
    // 320. A limit of 0 means the record gives no count, and the output is left alone.
    const std::uint32_t whole = DecodedSampleCount(format, data.size());
    if (whole > 0 && result.pcm.size() > whole) result.pcm.resize(whole);
  }
  // Empty data that opens without error gives an empty result and no problem, so empty pcm alone
  // doesn't mean failure.
  if (result.pcm.empty() && !data.empty()) {
    result.problem = Describe(f) + ": no samples in " + std::to_string(data.size()) + " bytes of data";
  }
  return result;
}

}  // namespace ks::sources
