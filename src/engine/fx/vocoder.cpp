// Twelve-band vocoder: each carrier band is scaled by the envelope of the
// modulator in the same band, and the bands are summed.
#include "engine/fx/vocoder.h"

#include <cmath>
#include <cstring>

#include "engine/dsp/fp.h"

namespace ks {

namespace {

constexpr float kLinearBase = 150.0f;     // Hz, first band of the linear group
constexpr float kLinearStep = 4.0f;
constexpr float kLinearScale = 420.0f;    // the linear group steps by 4 x 420 Hz
constexpr int kLinearBands = 4;
constexpr float kGeometricBase = 600.0f;  // Hz, first band of the geometric group
constexpr float kGeometricRatio = 1.23f;
constexpr float kRadiansPerHz = 0.00014247585f;  // 2 pi / 44,100
constexpr float kDamping = 0.2f;
constexpr float kSecondsPerFrame = 2.2675737e-05f;
constexpr float kGainSlope = 30.0f;
constexpr float kGainFloor = 25.0f;
constexpr float kOutputScale = 30.0f;
constexpr float kSilence = 0.0001f;

constexpr float kWeights[kVocoderBands] = {
    0.01f,         0.01f,         0.01f,         0.01f,  0.008f, 0.008f,
    0.008f,        0.0060240962f, 0.0060240962f, 0.0060240962f, 0.005f, 0.005f,
};

// Bands 0..3 step linearly, bands 4..11 climb geometrically and overlap them.
double BandFrequency(int b) {
  const float bf = static_cast<float>(b);
  if (b < kLinearBands) return D(kLinearBase) + D(bf) * D(kLinearStep) * D(kLinearScale);
  return D(kGeometricBase) * std::pow(D(kGeometricRatio), D(F(D(bf) - double(kLinearBands))));
}

void SetUpBand(VocoderBand& band, int b) {
  const double guard = D(kDenormalGuard);
  band.frequency = F(BandFrequency(b) + guard);
  const double w = D(band.frequency) * D(kRadiansPerHz);
  band.tune = F(w * w + guard);
  band.damp = F(D(kDamping) / w + guard);
  // The product is rounded to float before the exponential.
  const float seconds = F(D(band.frequency) * D(kSecondsPerFrame));
  band.gain = F(1.0 / ((std::exp(D(seconds)) - 1.0) * D(kGainSlope) + D(kGainFloor)) + guard);
}

inline float Gate(float x) { return (x > -kSilence && x < kSilence) ? 0.0f : x; }

// Two state-variable sections in series, low-pass of the first feeding the
// second; the band output is the second section's high-pass.
inline void FilterBand(VocoderBand& band, double x) {
  const double guard = D(kDenormalGuard);
  const double damp = D(band.damp);
  const double tune = D(band.tune);

  const double h = x - damp * D(band.band1) - D(band.low1);
  const float b1 = F(D(band.band1) + tune * h);
  band.low1 = F(D(band.low1) + D(b1) + guard);
  band.band1 = F(D(b1) + guard);
  band.high1 = F(h + guard);

  const double h2 = D(band.low1) - damp * D(band.band2) - D(band.low2);
  const float b2 = F(D(band.band2) + tune * h2);
  band.low2 = F(D(band.low2) + D(b2) + guard);
  band.band2 = F(D(b2) + guard);
  band.high2 = F(h2 + guard);

  band.output = F(D(band.high2) * D(band.gain) + guard);
}

constexpr std::uint32_t kChunk = 256;

}  // namespace

void ResetVocoder(Vocoder& vocoder) {
  std::memset(&vocoder, 0, sizeof vocoder);
  vocoder.bandCount = kVocoderBands;
  vocoder.outputGain = 0.4f;
  vocoder.follow = 0.1f;
  for (int b = 0; b < kVocoderBands; ++b) {
    SetUpBand(vocoder.modulatorBands[b], b);
    vocoder.followers[b].weight = kWeights[b];
  }
  for (int b = 0; b < kVocoderBands; ++b) vocoder.carrierBands[b] = vocoder.modulatorBands[b];
}

void ProcessVocoder(Vocoder& vocoder, const float* carrier, const float* modulator, float* out,
                    std::uint32_t frames) {
  if (vocoder.enabled == 0) {
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = F(D(modulator[i]) + D(carrier[i]));
    return;
  }
  const double guard = D(kDenormalGuard);
  const double follow = D(vocoder.follow);
  const double scale = D(vocoder.outputGain) * D(kOutputScale);
  int bands = vocoder.bandCount;
  if (bands > kVocoderBands) bands = kVocoderBands;

  // Bands are independent of one another, so each runs over a whole chunk
  // with its state in registers; the per-frame sums still add the bands in
  // index order.
  double sum[kChunk];
  float c[kChunk];
  float m[kChunk];
  for (std::uint32_t start = 0; start < frames; start += kChunk) {
    const std::uint32_t n = (frames - start < kChunk) ? frames - start : kChunk;
    for (std::uint32_t i = 0; i < n; ++i) {
      c[i] = Gate(carrier[start + i]);
      m[i] = Gate(modulator[start + i]);
      sum[i] = 0.0;
    }
    for (int j = 0; j < bands; ++j) {
      VocoderBand carrierBand = vocoder.carrierBands[j];
      VocoderBand modulatorBand = vocoder.modulatorBands[j];
      const double rate = D(vocoder.followers[j].weight);
      float envelope = vocoder.followers[j].envelope;
      for (std::uint32_t i = 0; i < n; ++i) {
        FilterBand(carrierBand, D(c[i]));
        FilterBand(modulatorBand, D(m[i]));
        const double v = std::fabs(D(modulatorBand.output));
        envelope = F(D(envelope) + (2.0 * v - D(envelope)) * rate * follow + guard);
        sum[i] += D(envelope) * D(carrierBand.output);
      }
      vocoder.carrierBands[j] = carrierBand;
      vocoder.modulatorBands[j] = modulatorBand;
      vocoder.followers[j].envelope = envelope;
    }
    for (std::uint32_t i = 0; i < n; ++i) out[start + i] = F(sum[i] * scale);
  }
}

}  // namespace ks
