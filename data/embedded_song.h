// The song the program carries.
#pragma once

#include <cstdint>
#include <span>

namespace ks {

std::span<const std::uint8_t> EmbeddedSong();

}  // namespace ks
