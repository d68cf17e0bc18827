// Twelve-band vocoder: each carrier band is scaled by the envelope of the
// modulator in the same band, and the bands are summed.
#include "engine/fx/vocoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/vector_target.h"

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

// The band kernel (vocoder_lanes.inc): one band to a register, which every
// processor runs, two where the processor has AVX2 and four where it has
// AVX-512.
#define KS_LANE_KERNEL "engine/fx/vocoder_lanes.inc"
#include "engine/dsp/lane_widths.inc"

}  // namespace

void ResetVocoder(Vocoder& vocoder) {
  std::memset(&vocoder, 0, sizeof vocoder);
  SetVocoderDefaults(vocoder);
}

void SetVocoderDefaults(Vocoder& vocoder) {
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
    for (std::uint32_t i = KS_LANES(SumLanes)(carrier, modulator, out, frames); i < frames; ++i) {
      out[i] = F(D(modulator[i]) + D(carrier[i]));
    }
    return;
  }
  int bands = vocoder.bandCount;
  if (bands > kVocoderBands) bands = kVocoderBands;
  KS_LANES(RunBands)(vocoder, carrier, modulator, out, frames, bands);
}

}  // namespace ks
