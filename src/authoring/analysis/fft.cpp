/*
 * Computes a radix-2 transform in place: the samples are put into bit-reversed order, then merged
 * by butterflies of length 2, 4, 8 and so on up to n.
 */
#include "authoring/analysis/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace ks::authoring {

void Fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // j counts in reversed bits, carrying from the top: for n = 8, i = 1, 2, 3 gives j = 4, 2, 6.
  // Swapping only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2 * std::numbers::pi / double(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Dividing by n, not n - 1, makes copies shifted by half a window add up to exactly 1.
double HannWeight(std::size_t i, std::size_t n) {
  return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n));
}

}  // namespace ks::authoring
