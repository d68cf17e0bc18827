// Test signals, and measurements on rendered audio for tests: levels, band
// energies, correlation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ks::test {

// n frames of white noise within [-amplitude, amplitude], the same for the
// same seed.
std::vector<float> Noise(std::size_t n, float amplitude, std::uint32_t seed);

// Root mean square of x[begin, end).
double Rms(const std::vector<float>& x, std::size_t begin, std::size_t end);

// Energy of x[begin, end) between lowHz and highHz (Hann window, DFT bins).
double BandEnergy(const std::vector<float>& x, std::size_t begin, std::size_t end, double lowHz, double highHz);

// Normalised correlation of a[aBegin, aBegin + n) with b[bBegin, bBegin + n).
double Correlation(const std::vector<float>& a, std::size_t aBegin, const std::vector<float>& b,
                   std::size_t bBegin, std::size_t n);

}  // namespace ks::test
