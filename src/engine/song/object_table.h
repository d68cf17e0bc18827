// Objects that commands make for later reference (1-based, 16-bit references).
#pragma once

#include <cstdint>

namespace ks {

constexpr std::uint32_t kMaxObjects = 1024;
constexpr std::uint32_t kObjectCompressedSample = 11;

struct CompressedSample {
  std::uint32_t formatSize;
  std::uint32_t dataSize;
  std::uint32_t sampleCount;
  float* samples;
};

struct ObjectRecord {
  std::uint32_t kind;
  void* payload;
};

}  // namespace ks
