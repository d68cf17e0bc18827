/*
 * Puts an oscillator in its start state, zero but for square sign and glide coefficient.
 */
#include "engine/dsp/oscillator.h"

namespace ks {

namespace {

constexpr float kDefaultGlideCoef = 0.002f;

}  // namespace

void ResetOscillator(Oscillator& osc) {
  osc = Oscillator{};
  osc.squareSign = 1.0f;
  osc.glideCoef = kDefaultGlideCoef;
}

}  // namespace ks
