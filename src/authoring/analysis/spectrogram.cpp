#include "authoring/analysis/spectrogram.h"

#include <algorithm>
#include <cmath>

#include "authoring/analysis/fft.h"

namespace ks::authoring {

Spectrogram::Spectrogram(std::uint32_t hop, int rows, double sampleRate)
    : hop_(std::max<std::uint32_t>(hop, 1)), rows_(std::max(rows, 1)), sampleRate_(sampleRate),
      ring_(kFrameSize, 0.0f), work_(kFrameSize) {
  // Each row takes the loudest bin within its band, or where the band is
  // narrower than a bin, the bin nearest its middle.
  const double binHz = sampleRate_ / double(kFrameSize);
  const auto bin = [&](double hz) { return std::min(static_cast<std::size_t>(hz), kFrameSize / 2); };
  for (int r = 0; r < rows_; ++r) {
    std::size_t low = bin(std::ceil(RowFrequency(r) / binHz));
    std::size_t high = bin(std::ceil(RowFrequency(r + 1) / binHz));
    if (high <= low) {
      low = bin(std::round(RowFrequency(r + 0.5) / binHz));
      high = low + 1;
    }
    bins_.push_back({low, high});
  }
}

double Spectrogram::RowFrequency(double r) const {
  return kLowHz * std::pow(kHighHz / kLowHz, r / double(rows_));
}

// Frame k covers the samples from k * hop - kFrameSize / 2 on, so it is taken
// once the sample k * hop + kFrameSize / 2 - 1 is in.
void Spectrogram::Add(const float* left, const float* right, std::uint32_t frames) {
  for (std::uint32_t i = 0; i < frames; ++i) {
    ring_[next_] = static_cast<float>(0.5 * (double(left[i]) + double(right[i])));
    next_ = (next_ + 1) % kFrameSize;
    ++added_;
    const std::uint64_t due = std::uint64_t{frames_.size()} * hop_ + kFrameSize / 2;
    if (added_ == due) TakeFrame();
  }
}

void Spectrogram::Finish() {
  // The frames centred within what was added, on silence past its end.
  const std::uint64_t end = added_;
  const float silence = 0.0f;
  while (std::uint64_t{frames_.size()} * hop_ < end) Add(&silence, &silence, 1);
}

void Spectrogram::TakeFrame() {
  for (std::size_t i = 0; i < kFrameSize; ++i)
    work_[i] = HannWeight(i, kFrameSize) * double(ring_[(next_ + i) % kFrameSize]);
  Fft(work_);
  // A full-scale sine peaks at kFrameSize / 4 under the Hann window.
  const double fullScale = double(kFrameSize) / 4;
  std::vector<float> levels(static_cast<std::size_t>(rows_));
  for (int r = 0; r < rows_; ++r) {
    double peak = 0;
    for (std::size_t k = bins_[r].first; k < bins_[r].second; ++k) peak = std::max(peak, std::abs(work_[k]));
    const double db = 20 * std::log10(peak / fullScale + 1e-12);
    levels[r] = static_cast<float>(std::max(db, kFloorDb));
  }
  frames_.push_back(std::move(levels));
}

}  // namespace ks::authoring
