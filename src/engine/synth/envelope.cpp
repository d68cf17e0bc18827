/*
 * Turns attack, decay, sustain and release into the per-frame factors StepEnvelope applies,
 * leaving level and stage untouched so a running envelope keeps its place.
 */
#include "engine/synth/envelope.h"

#include "engine/dsp/fp.h"

namespace ks {

namespace {

constexpr float kAttackMulScale = 0.003f;
constexpr float kAttackAddScale = 0.0002f;
constexpr float kInstantAttack = 0.9f;  // attacks above this finish in one step
constexpr float kReleaseScale = 0.001f;
constexpr float kDecayScale = 0.0005f;

}  // namespace

void SetupEnvelope(Envelope& env, float attack, float decay, float sustain, float release) {
  EnvelopeCurves fresh{};
  SetupEnvelope(env, fresh, attack, decay, sustain, release);
}

void SetupEnvelope(Envelope& env, EnvelopeCurves& curves, float attack, float decay, float sustain, float release) {
  const double t = Curve(curves.attack, D(attack));
  env.attackMul = F(D(kAttackMulScale) * t + 1.0);
  env.attackAdd = F(t * D(kAttackAddScale));
  // Adding 1 takes a level of 0 to full in one step, so decay follows at once.
  if (attack > kInstantAttack) env.attackAdd = 1.0f;

  // Release 0 gives factor 1, leaving only kReleaseStep to lower the level; release 1 gives about
  // 0.999.
  env.releaseMul = F(1.0 - Curve(curves.release, D(release)) * D(kReleaseScale));

  env.decayMul = F(1.0 - Curve(curves.decay, D(decay)) * D(kDecayScale));
  env.sustainLevel = sustain;
}

}  // namespace ks
