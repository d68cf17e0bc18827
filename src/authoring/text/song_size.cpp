/*
 * Measures packed size by really compressing the bytes into a temporary buffer with liblzma or
 * zstd and keeping only the length.
 */
#include "authoring/text/song_size.h"

#include <lzma.h>
#include <zstd.h>

#include <vector>

namespace ks::authoring {

const std::uint32_t kXzStrongestPreset = 9 | LZMA_PRESET_EXTREME;

std::optional<std::size_t> XzSize(std::span<const std::uint8_t> bytes) {
  // The buffer has the library's worst-case size, so input that doesn't shrink still fits.
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
  std::size_t written = 0;
  // LZMA_CHECK_NONE leaves the integrity checksum out of the stream, and so out of the figure.
  const lzma_ret r = lzma_easy_buffer_encode(kXzStrongestPreset, LZMA_CHECK_NONE, nullptr, bytes.data(),
                                             bytes.size(), out.data(), &written, out.size());
  if (r != LZMA_OK) return std::nullopt;
  return written;
}

std::optional<std::size_t> ZstdSize(std::span<const std::uint8_t> bytes) {
  return ZstdSizeAt(bytes, ZSTD_maxCLevel());
}

std::optional<std::size_t> ZstdSizeAt(std::span<const std::uint8_t> bytes, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t written = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(written)) return std::nullopt;
  return written;
}

}  // namespace ks::authoring
