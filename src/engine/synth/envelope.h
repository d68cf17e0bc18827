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
// Whether a release may step with one fused multiply-add for a whole block
// instead of F(D(releaseMul) * D(level) - D(kReleaseStep)), with the same
// bits. The product of two floats is exact in double, and with releaseMul
// in [0.5, 1] and a level of a magnitude in [2^-23, 2^8] so is the
// difference (it spans at most 53 bits, down to the step's lowest), which
// is then rounded once either way. Below 2^-23 the difference is negative
// either way, so the release ends; above the floor, levels stay in range
// (they never grow), and after the end they are the guard's.
inline bool ReleaseFuses(const Envelope& env) {
  return env.stage == kRelease && env.releaseMul >= 0.5f && env.releaseMul <= 1.0f &&
         __builtin_fabsf(env.level) <= 0x1p8f;
}

// True while the layer still sounds; false once the release has ended.
// Inline, like every per-frame step: layer rendering runs it on a local copy.
// With fused (ReleaseFuses, on a build whose processor fuses a multiply and
// an add), the release's recursion waits on one instruction instead of four.
inline bool StepEnvelope(Envelope& env, bool fused = false) {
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
      env.level = fused ? __builtin_fmaf(env.releaseMul, env.level, -kReleaseStep)
                        : F(D(env.releaseMul) * D(env.level) - D(kReleaseStep));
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
