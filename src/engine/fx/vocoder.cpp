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
// one per lane: both run the same arithmetic on their own input. The states
// are float values held wide, so that a step loads and stores them whole.
struct BandPair {
  DoublePair damp;
  DoublePair tune;
  DoublePair gain;
  DoublePair low1;
  DoublePair band1;
  DoublePair low2;
  DoublePair band2;
  DoublePair h1;  // high1 before its rounding and guard: only the last one is kept
  DoublePair high2;
  DoublePair output;
};

DoublePair Lanes(float carrier, float modulator) { return DoublePair{D(carrier), D(modulator)}; }

BandPair PairBands(const VocoderBand& carrier, const VocoderBand& modulator) {
  BandPair p;
  p.damp = Lanes(carrier.damp, modulator.damp);
  p.tune = Lanes(carrier.tune, modulator.tune);
  p.gain = Lanes(carrier.gain, modulator.gain);
  p.low1 = Lanes(carrier.low1, modulator.low1);
  p.band1 = Lanes(carrier.band1, modulator.band1);
  p.low2 = Lanes(carrier.low2, modulator.low2);
  p.band2 = Lanes(carrier.band2, modulator.band2);
  p.h1 = Lanes(carrier.high1, modulator.high1);
  p.high2 = Lanes(carrier.high2, modulator.high2);
  p.output = Lanes(carrier.output, modulator.output);
  return p;
}

// stepped: whether the block ran the band, which leaves h1 unrounded.
void StoreLane(const BandPair& p, int lane, VocoderBand& band, bool stepped) {
  band.low1 = F(p.low1[lane]);
  band.band1 = F(p.band1[lane]);
  band.high1 = stepped ? F(p.h1[lane] + D(kDenormalGuard)) : F(p.h1[lane]);
  band.low2 = F(p.low2[lane]);
  band.band2 = F(p.band2[lane]);
  band.high2 = F(p.high2[lane]);
  band.output = F(p.output[lane]);
}

// Two state-variable sections in series, low-pass of the first feeding the
// second; the band output is the second section's high-pass.
[[gnu::always_inline]] inline void FilterBands(BandPair& band, DoublePair x) {
  const double guard = D(kDenormalGuard);
  const DoublePair damp = band.damp;
  const DoublePair tune = band.tune;
  band.h1 = x - damp * band.band1 - band.low1;
  const DoublePair b1 = RoundToFloat(band.band1 + tune * band.h1);
  band.low1 = RoundToFloat(band.low1 + b1 + guard);
  band.band1 = RoundToFloat(b1 + guard);
  const DoublePair h2 = band.low1 - damp * band.band2 - band.low2;
  const DoublePair b2 = RoundToFloat(band.band2 + tune * h2);
  band.low2 = RoundToFloat(band.low2 + b2 + guard);
  band.band2 = RoundToFloat(b2 + guard);
  band.high2 = RoundToFloat(h2 + guard);
  band.output = RoundToFloat(band.high2 * band.gain + guard);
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
  double envelopes[kVocoderBands];
  for (int j = 0; j < bands; ++j) {
    pairs[j] = PairBands(vocoder.carrierBands[j], vocoder.modulatorBands[j]);
    rates[j] = D(vocoder.followers[j].weight);
    envelopes[j] = D(vocoder.followers[j].envelope);
  }
  for (std::uint32_t i = 0; i < frames; ++i) {
    const DoublePair x{D(Gate(carrier[i])), D(Gate(modulator[i]))};
    double sum = 0.0;
    for (int j = 0; j < bands; ++j) {
      BandPair& band = pairs[j];
      FilterBands(band, x);
      const double v = std::fabs(band.output[1]);
      envelopes[j] = D(F(envelopes[j] + (2.0 * v - envelopes[j]) * rates[j] * follow + guard));
      sum += envelopes[j] * band.output[0];
    }
    out[i] = F(sum * scale);
  }
  for (int j = 0; j < bands; ++j) {
    StoreLane(pairs[j], 0, vocoder.carrierBands[j], frames > 0);
    StoreLane(pairs[j], 1, vocoder.modulatorBands[j], frames > 0);
    vocoder.followers[j].envelope = F(envelopes[j]);
  }
}

}  // namespace ks
