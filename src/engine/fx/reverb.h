// Mono reverberator: eight damped feedback combs in parallel, then four
// all-passes in series.
#pragma once

#include <cstdint>

namespace ks {

constexpr int kReverbLineLength = 5000;
constexpr int kReverbCombs = 8;
constexpr int kReverbAllPasses = 4;

struct CombFilter {
  float buffer[kReverbLineLength];
  float feedback;
  float filterStore;
  float damp1;
  float damp2;
  std::int32_t index;
  std::int32_t length;
};

struct AllPassFilter {
  float buffer[kReverbLineLength];
  float feedback;
  std::int32_t index;
  std::int32_t length;
};

struct Reverb {
  float mix;
  float roomSize;
  float damping;
  float outputGain;
  std::int32_t enabled;
  CombFilter combs[kReverbCombs];
  AllPassFilter allPasses[kReverbAllPasses];
  // Derived, zero after a reset. Long after its input fell silent a
  // reverb's combs settle: each line holds one value throughout, which a
  // silent frame writes back, and the stores stay. From then on a block of
  // silence only moves their lines on, and the all-passes take the same comb
  // sum every frame; once they settle too, every silent frame puts out the
  // same value. Kept: how many blocks in a row came in silent (+0
  // throughout), what has settled (0 nothing, 1 the combs, 2 all), the value
  // put out then, and the parameters (mix to outputGain) it settled under.
  std::int32_t silentBlocks;
  std::int32_t settled;
  float settledOutput;
  float settledUnder[4];
};

// Every field, buffer and index zero, then the default parameters. The
// reverb holds no random state: a new synth's random source starts where
// drawing the noise table left it (kRandomAfterNoiseTable).
void ResetReverb(Reverb& reverb);
void SetReverbDefaults(Reverb& reverb);
void RetuneReverb(Reverb& reverb);
// out and in may be the same buffer.
void ProcessReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames);
// ProcessReverb on each of count reverbs (several channels'), each in place
// on its block: the same results, faster where the processor has AVX2 or
// AVX-512, the recursions of four at a time overlapping.
void ProcessReverbs(Reverb* const* reverbs, float* const* blocks, int count, std::uint32_t frames);

}  // namespace ks
