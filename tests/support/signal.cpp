/*
 * Makes repeatable noise and measures stretches of audio by level, band energy and likeness. The
 * measurements sum in double and do not check their ranges against the vectors' sizes.
 */
#include "support/signal.h"

#include <cmath>
#include <numbers>

namespace ks::test {

std::vector<float> Noise(std::size_t n, float amplitude, std::uint32_t seed) {
  std::vector<float> v(n);
  for (float& x : v) {
    // Unsigned overflow wraps by definition, which makes the sequence repeatable. The top 24 bits
    // are used because the low bits of such a generator repeat quickly. Seed 0 with amplitude 1
    // starts near -0.528.
    seed = seed * 1664525u + 1013904223u;
    x = amplitude * float(double(seed >> 8) / double(1u << 24) * 2.0 - 1.0);
  }
  return v;
}

double Rms(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  if (end <= begin) return 0.0;
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(end - begin));
}

double BandEnergy(const std::vector<float>& x, std::size_t begin, std::size_t end, double lowHz, double highHz) {
  const std::size_t n = end - begin;
  if (n == 0) return 0.0;
  // Assumes 44,100 frames per second. With 4,410 frames a bin is 10 Hz wide, so 95 to 120 Hz takes
  // bins 10, 11 and 12.
  const double binHz = 44100.0 / double(n);
  double energy = 0.0;
  for (auto k = static_cast<std::size_t>(std::ceil(lowHz / binHz)); double(k) * binHz <= highHz; ++k) {
    // Goertzel for bin k over the Hann-windowed segment.
    const double w = 2.0 * std::numbers::pi * double(k) / double(n);
    const double c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
      const double s0 = x[begin + i] * hann + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // The bin's squared magnitude, not divided by the length, so compare only segments of equal
    // length.
    energy += s1 * s1 + s2 * s2 - c * s1 * s2;
  }
  return energy;
}

double Correlation(const std::vector<float>& a, std::size_t aBegin, const std::vector<float>& b,
                   std::size_t bBegin, std::size_t n) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[aBegin + i], y = b[bBegin + i];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // Silence on either side gives 0 instead of a division by zero. Gain cancels out: b = -2a gives
  // -1.
  return (aa == 0.0 || bb == 0.0) ? 0.0 : ab / std::sqrt(aa * bb);
}

}  // namespace ks::test
