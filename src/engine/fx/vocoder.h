// Twelve-band channel vocoder: the second layers' spectrum shapes the first
// layers' sound.
#pragma once

#include <cstdint>

namespace ks {

constexpr int kVocoderBands = 12;

struct VocoderBand {
  float tune;
  float damp;
  float gain;
  float frequency;
  float low1;
  float low2;
  float band1;
  float band2;
  float high1;
  float high2;
  float output;
};

struct VocoderFollower {
  float weight;
  float envelope;
};

struct Vocoder {
  VocoderBand modulatorBands[kVocoderBands];
  VocoderBand carrierBands[kVocoderBands];
  VocoderFollower followers[kVocoderBands];
  std::int32_t bandCount;
  float outputGain;
  float follow;
  std::int32_t enabled;
};

void ResetVocoder(Vocoder& vocoder);
void SetVocoderDefaults(Vocoder& vocoder);
// out is distinct from both inputs. Disabled, it passes the sum of its inputs.
void ProcessVocoder(Vocoder& vocoder, const float* carrier, const float* modulator, float* out,
                    std::uint32_t frames);

}  // namespace ks
