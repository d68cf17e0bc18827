// The fast Fourier transform the song tools measure and draw spectra with.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace ks::authoring {

// In place, forward (e^-i), unscaled; the size must be a power of two.
void Fft(std::vector<std::complex<double>>& a);

// The Hann window's weight of sample i of n.
double HannWeight(std::size_t i, std::size_t n);

}  // namespace ks::authoring
