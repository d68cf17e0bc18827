// How big a container is once packed by general-purpose compressors: the
// figure that matters for a song carried inside a small program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ks::authoring {

// xz's strongest preset, the one XzSize packs with.
extern const std::uint32_t kXzStrongestPreset;

// Sizes in bytes at each compressor's strongest preset; nullopt if the
// compressor failed.
std::optional<std::size_t> XzSize(std::span<const std::uint8_t> bytes);
std::optional<std::size_t> ZstdSize(std::span<const std::uint8_t> bytes);
// The zstd size at a given compression level.
std::optional<std::size_t> ZstdSizeAt(std::span<const std::uint8_t> bytes, int level);

}  // namespace ks::authoring
