// Attack/decay/sustain/release envelope with multiplicative stages.
#pragma once

#include <cstdint>

namespace ks {

enum EnvelopeStage : std::int32_t { kAttack = 0, kDecay = 1, kSustain = 2, kRelease = 3 };

struct Envelope {
  float level;
  float attackMul;
  float attackAdd;
  float decayMul;
  float releaseMul;
  float sustainLevel;
  std::int32_t stage;
};

void SetupEnvelope(Envelope& env, float attack, float decay, float sustain, float release);
// True while the layer still sounds; false once the release has ended.
bool StepEnvelope(Envelope& env);

}  // namespace ks
