#include "engine/synth/envelope.h"

#include <cmath>

#include "engine/synth/fp.h"

namespace ks {

namespace {

constexpr float kDenormalGuard = 1e-20f;
constexpr float kAttackMulScale = 0.003f;
constexpr float kAttackAddScale = 0.0002f;
constexpr float kInstantAttack = 0.9f;  // attacks above this finish in one step
constexpr float kReleaseScale = 0.001f;
constexpr float kDecayScale = 0.0005f;
constexpr float kReleaseStep = 0.000001f;
constexpr float kReleaseFloor = 0.0001f;

// Maps a 0..1 parameter onto 0..1 along 2^x - 1.
double Curve(float x) { return std::pow(2.0, D(x)) - 1.0; }

}  // namespace

void SetupEnvelope(Envelope& env, float attack, float decay, float sustain, float release) {
  const double t = Curve(attack);
  env.attackMul = F(D(kAttackMulScale) * t + 1.0);
  env.attackAdd = F(t * D(kAttackAddScale));
  if (attack > kInstantAttack) env.attackAdd = 1.0f;

  env.releaseMul = F(1.0 - Curve(release) * D(kReleaseScale));

  env.decayMul = F(1.0 - Curve(decay) * D(kDecayScale));
  env.sustainLevel = sustain;
}

bool StepEnvelope(Envelope& env) {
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
  env.level = F(D(env.level) + D(kDenormalGuard));
  return sounding;
}

}  // namespace ks
