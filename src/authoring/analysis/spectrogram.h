// A spectrogram taken as a render streams past: Hann-windowed frames of 4,096
// samples every `hop` samples of the mono mix, each kept as levels in dBFS on
// a logarithmic frequency scale.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ks::authoring {

class Spectrogram {
 public:
  static constexpr std::size_t kFrameSize = 4096;
  static constexpr double kLowHz = 30;
  static constexpr double kHighHz = 20000;
  static constexpr double kFloorDb = -100;

  // rows: levels per frame, from kLowHz up to kHighHz.
  Spectrogram(std::uint32_t hop, int rows, double sampleRate);

  void Add(const float* left, const float* right, std::uint32_t frames);
  // Takes the frames whose window reaches past the last sample added, the
  // missing samples silent.
  void Finish();

  std::uint32_t hop() const { return hop_; }
  int rows() const { return rows_; }
  // Frame k is centred on sample k * hop.
  const std::vector<std::vector<float>>& frames() const { return frames_; }
  // The frequency at the bottom edge of row r (row rows() is the top edge).
  double RowFrequency(double r) const;

 private:
  void TakeFrame();

  std::uint32_t hop_;
  int rows_;
  double sampleRate_;
  std::vector<float> ring_;    // the last kFrameSize samples, oldest at next_
  std::size_t next_ = 0;
  std::uint64_t added_ = 0;    // samples added
  std::vector<std::pair<std::size_t, std::size_t>> bins_;  // [first, last + 1) of each row
  std::vector<std::complex<double>> work_;
  std::vector<std::vector<float>> frames_;
};

}  // namespace ks::authoring
