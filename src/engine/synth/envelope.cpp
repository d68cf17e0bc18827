/*
 * Turns the envelope settings into the factors StepEnvelope applies at each step, leaving level
 * and stage untouched; higher attack, decay and release settings make their stages faster.
 */
#include "engine/synth/envelope.h"

#include <cmath>

#include "engine/dsp/fp.h"

namespace ks {

namespace {

constexpr float kAttackMulScale = 0.003f;
constexpr float kAttackAddScale = 0.0002f;
constexpr float kInstantAttack = 0.9f;  // attacks above this finish in one step
constexpr float kReleaseScale = 0.001f;
constexpr float kDecayScale = 0.0005f;

// Maps a 0..1 parameter onto 0..1 along 2^x - 1.
double Curve(float x) { return std::pow(2.0, D(x)) - 1.0; }

}  // namespace

void SetupEnvelope(Envelope& env, float attack, float decay, float sustain, float release) {
  const double t = Curve(attack);
  env.attackMul = F(D(kAttackMulScale) * t + 1.0);
  env.attackAdd = F(t * D(kAttackAddScale));
  // Adding 1 lifts a level of 0 to full in a single step.
  if (attack > kInstantAttack) env.attackAdd = 1.0f;

  // Release 1 gives a factor of 0.999, release 0 a factor of 1.
  env.releaseMul = F(1.0 - Curve(release) * D(kReleaseScale));

  env.decayMul = F(1.0 - Curve(decay) * D(kDecayScale));
  env.sustainLevel = sustain;
}

}  // namespace ks
