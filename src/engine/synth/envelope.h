// Attack/decay/sustain/release envelope with multiplicative stages.
#pragma once

#include <cstdint>

#include "engine/dsp/curve.h"
#include "engine/dsp/fp.h"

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

// The release falls by this much a frame besides its factor, and ends below
// the floor.
constexpr float kReleaseStep = 0.000001f;
constexpr float kReleaseFloor = 0.0001f;

// The curves of the last set-up, kept beside the envelope by its layer.
struct EnvelopeCurves {
  CurveMemo attack;
  CurveMemo decay;
  CurveMemo release;
};

void SetupEnvelope(Envelope& env, float attack, float decay, float sustain, float release);
void SetupEnvelope(Envelope& env, EnvelopeCurves& curves, float attack, float decay, float sustain, float release);
// True while the layer still sounds; false once the release has ended.
// Inline, like every per-frame step: layer rendering runs it on a local copy.
inline bool StepEnvelope(Envelope& env) {
  bool sounding = true;
  switch (env.stage) {
    case kAttack:
      env.level = F(D(env.level) * D(env.attackMul) + D(env.attackAdd));
      if (env.level >= 1.0f) {
        env.level = 1.0f;
        env.stage = kDecay;
      }
      break;
    case kDecay:
      env.level = F(D(env.level) * D(env.decayMul));
      if (env.level <= env.sustainLevel) {
        env.level = env.sustainLevel;
        env.stage = kSustain;
      }
      break;
    case kSustain:
      // Re-read every step so a changed sustain takes effect at once.
      env.level = env.sustainLevel;
      break;
    case kRelease:
      env.level = F(D(env.releaseMul) * D(env.level) - D(kReleaseStep));
      if (env.level <= kReleaseFloor) {
        env.level = 0.0f;
        sounding = false;
      }
      break;
    default:
      break;  // an unknown stage freezes the level
  }
  env.level = WithGuard(env.level);
  return sounding;
}

}  // namespace ks
