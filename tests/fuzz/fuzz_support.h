// What the fuzz harnesses share: a file in memory for the readers that take
// a path, and sample sources that decode for real but skip the slow parts.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/song/load.h"
#include "sources/compressed_decoder.h"

namespace ks::fuzz {

// One memory-backed file per process, rewritten for every input; its path
// opens like any file's.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("kilosynth-fuzz", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {}
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Write(std::span<const std::uint8_t> bytes) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      __builtin_trap();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

// Compressed samples go through the real decoder; speech is a short fixed
// sound (espeak-ng costs milliseconds a text and isn't what is fuzzed); the
// bank is a fixed 64 KiB image.
class FuzzSources final : public SampleSources {
 public:
  FuzzSources() : bank_(65536) {
    for (std::size_t i = 0; i < bank_.size(); ++i) bank_[i] = static_cast<std::uint8_t>(i * 37 + (i >> 9));
  }
  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data,
                                             std::uint32_t) override {
    return sources::DecodeCompressedSample(format, data).pcm;
  }
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override {
    std::vector<std::int16_t> speech(441);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<std::int16_t>((i * 997 + text[0]) % 8000);
    return speech;
  }
  std::span<const std::uint8_t> BankImage() override { return bank_; }

 private:
  std::vector<std::uint8_t> bank_;
};

}  // namespace ks::fuzz
