// Memoryless waveshaper: one of four curves, chosen by mode, shaped by amount.
#include "engine/fx/distortion.h"

#include <cmath>

#include "engine/dsp/fp.h"
#include "engine/fx/effect.h"

namespace ks {

namespace {

constexpr float kKneeHalf = 0.5f;
constexpr float kClipGain = 50.0f;
constexpr float kCubicLinear = 1.5f;
constexpr float kCubicCube = 0.5f;

// The per-call values that depend only on amount, held as float.
struct Shape {
  float amount;
  float kneeHeight;  // (amount + 1) / 2, the level above 1
  float kneeScale;   // 1 / (1 - amount)
  float clipGain;    // 50 x amount
  float fuzzPower;   // 1 - amount, the outer exponent of the fuzz curve
};

double PowerArctangent(double v, const Shape& s) {
  const double sign = v < 0.0 ? -1.0 : 1.0;  // zero counts as positive
  const float lifted = F(std::pow(sign * v, D(s.amount)));
  const float bent = F(std::atan(D(lifted)));
  return sign * std::pow(D(bent), D(s.fuzzPower));
}

double HardClip(double v, const Shape& s) {
  const double g = v * D(s.clipGain);
  if (g > 1.0) return 1.0;
  if (g < -1.0) return -1.0;
  return g;
}

// Acts on positive excursions above the threshold only, so the curve is
// deliberately asymmetric.
double SoftKnee(double v, const Shape& s) {
  const double a = D(s.amount);
  if (v <= a) return v;
  if (v > 1.0) return D(s.kneeHeight);
  const double k = (v - a) * D(s.kneeScale);
  return a + (v - a) / (1.0 + k * k);
}

double Cubic(double v, const Shape&) { return D(kCubicLinear) * v - D(kCubicCube) * (v * v * v); }

template <double (*Curve)(double, const Shape&)>
void ApplyCurve(const Shape& shape, std::uint32_t frames, float* buffer) {
  for (std::uint32_t i = 0; i < frames; ++i) buffer[i] = F(Curve(D(buffer[i]), shape));
}

using BlockCurve = void (*)(const Shape&, std::uint32_t, float*);
constexpr BlockCurve kCurves[] = {
    ApplyCurve<PowerArctangent>,
    ApplyCurve<HardClip>,
    ApplyCurve<SoftKnee>,
    ApplyCurve<Cubic>,
};
constexpr std::int32_t kCurveCount = sizeof(kCurves) / sizeof(kCurves[0]);

}  // namespace

void SetDistortionDefaults(Distortion& distortion) {
  distortion.mode = 0;
  distortion.amount = 0.9f;
}

void ProcessDistortion(Distortion& distortion, const float* in, float* out, std::uint32_t frames) {
  PassThrough(in, out, frames);  // the curves shape out in place
  // Unknown modes leave the signal as it is.
  if (distortion.enabled == 0 || distortion.mode < 0 || distortion.mode >= kCurveCount) return;
  const double a = D(distortion.amount);
  Shape shape;
  shape.amount = distortion.amount;
  shape.kneeHeight = F((a + 1.0) * D(kKneeHalf));
  shape.kneeScale = F(1.0 / (1.0 - a));
  shape.clipGain = F(a * D(kClipGain));
  shape.fuzzPower = F(1.0 - a);
  kCurves[distortion.mode](shape, frames, out);
}

}  // namespace ks
