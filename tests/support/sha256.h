// SHA-256, for the reference hashes of renders.
#pragma once

#include <cstddef>
#include <string>

namespace ks::test {

// The digest of size bytes at data, as 64 lower-case hex digits.
std::string Sha256Hex(const void* data, std::size_t size);

}  // namespace ks::test
