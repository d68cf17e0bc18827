// How big a container is once packed by general-purpose compressors: the
// figure that matters for a song carried inside a small program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ks::authoring {

// Sizes in bytes at each compressor's strongest preset; nullopt if the
// compressor failed.
std::optional<std::size_t> XzSize(std::span<const std::uint8_t> bytes);
std::optional<std::size_t> ZstdSize(std::span<const std::uint8_t> bytes);

}  // namespace ks::authoring
