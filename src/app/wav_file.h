// Stereo 44,100 Hz WAV output through libsndfile: 16-bit PCM converted as the
// player converts it, or 32-bit float. "-" writes to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ks::app {

class WavFile {
 public:
  ~WavFile();
  // Prints its own error line and returns null on failure.
  static std::unique_ptr<WavFile> Create(const std::string& path, bool asFloat);
  // A WAV file's sizes are 32-bit: the most frames one holds (6.8 hours of
  // 16-bit or 3.4 hours of float audio at 44,100 Hz).
  static std::uint64_t MaxFrames(bool asFloat);
  bool Write(const float* left, const float* right, std::uint32_t frames);
  // Finishes the file (and copies it to standard output for "-").
  bool Close();

 private:
  WavFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ks::app
