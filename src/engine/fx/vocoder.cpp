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

// A band's filter state with its carrier and its modulator side by side,
// one per lane: both run the same arithmetic on their own input.
struct BandPair {
  DoublePair damp;
  DoublePair tune;
  DoublePair gain;
  FloatPair low1;
  FloatPair band1;
  FloatPair high1;
  FloatPair low2;
  FloatPair band2;
  FloatPair high2;
  FloatPair output;
};

BandPair PairBands(const VocoderBand& carrier, const VocoderBand& modulator) {
  BandPair p;
  p.damp = DoublePair{D(carrier.damp), D(modulator.damp)};
  p.tune = DoublePair{D(carrier.tune), D(modulator.tune)};
  p.gain = DoublePair{D(carrier.gain), D(modulator.gain)};
  p.low1 = FloatPair{carrier.low1, modulator.low1};
  p.band1 = FloatPair{carrier.band1, modulator.band1};
  p.high1 = FloatPair{carrier.high1, modulator.high1};
  p.low2 = FloatPair{carrier.low2, modulator.low2};
  p.band2 = FloatPair{carrier.band2, modulator.band2};
  p.high2 = FloatPair{carrier.high2, modulator.high2};
  p.output = FloatPair{carrier.output, modulator.output};
  return p;
}

void StoreLane(const BandPair& p, int lane, VocoderBand& band) {
  band.low1 = p.low1[lane];
  band.band1 = p.band1[lane];
  band.high1 = p.high1[lane];
  band.low2 = p.low2[lane];
  band.band2 = p.band2[lane];
  band.high2 = p.high2[lane];
  band.output = p.output[lane];
}

// Two state-variable sections in series, low-pass of the first feeding the
// second; the band output is the second section's high-pass.
inline void FilterBands(BandPair& band, DoublePair x) {
  const double guard = D(kDenormalGuard);
  const DoublePair damp = band.damp;
  const DoublePair tune = band.tune;

  const DoublePair h = x - damp * D(band.band1) - D(band.low1);
  const FloatPair b1 = F(D(band.band1) + tune * h);
  band.low1 = F(D(band.low1) + D(b1) + guard);
  band.band1 = F(D(b1) + guard);
  band.high1 = F(h + guard);

  const DoublePair h2 = D(band.low1) - damp * D(band.band2) - D(band.low2);
  const FloatPair b2 = F(D(band.band2) + tune * h2);
  band.low2 = F(D(band.low2) + D(b2) + guard);
  band.band2 = F(D(b2) + guard);
  band.high2 = F(h2 + guard);

  band.output = F(D(band.high2) * band.gain + guard);
}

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

  // Every band's two filter chains run in one register, and all bands step
  // frame by frame, so that their independent recursions overlap; the
  // per-frame sum still adds the bands in index order.
  BandPair pairs[kVocoderBands];
  double rates[kVocoderBands];
  float envelopes[kVocoderBands];
  for (int j = 0; j < bands; ++j) {
    pairs[j] = PairBands(vocoder.carrierBands[j], vocoder.modulatorBands[j]);
    rates[j] = D(vocoder.followers[j].weight);
    envelopes[j] = vocoder.followers[j].envelope;
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const DoublePair x{D(Gate(carrier[i])), D(Gate(modulator[i]))};
    double sum = 0.0;
    for (int j = 0; j < bands; ++j) {
      BandPair& band = pairs[j];
      FilterBands(band, x);
      const double v = std::fabs(D(band.output[1]));
      envelopes[j] = F(D(envelopes[j]) + (2.0 * v - D(envelopes[j])) * rates[j] * follow + guard);
      sum += D(envelopes[j]) * D(band.output[0]);
    }
    out[i] = F(sum * scale);
  }
  for (int j = 0; j < bands; ++j) {
    StoreLane(pairs[j], 0, vocoder.carrierBands[j]);
    StoreLane(pairs[j], 1, vocoder.modulatorBands[j]);
    vocoder.followers[j].envelope = envelopes[j];
  }
}

}  // namespace ks
