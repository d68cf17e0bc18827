#include "engine/synth/layer_filter.h"

#include "engine/dsp/fp.h"

namespace ks {

namespace {

constexpr float kParamMin = 0.03f;
constexpr float kParamMax = 0.97f;
constexpr float kDampRange = 0.9f;
constexpr float kDampScale = 0.35f;
constexpr float kDampFloor = 0.01f;
constexpr float kCutoffBaseScale = 0.1f;
constexpr float kCutoffFloor = 0.01f;

// 2^x - 1 of the parameter clamped away from the ends, where the filter
// would lose its damping or its frequency entirely.
double ClampedCurve(CurveMemo& memo, float x) {
  double v = D(x);
  if (v < D(kParamMin)) v = D(kParamMin);
  if (v > D(kParamMax)) v = D(kParamMax);
  return Curve(memo, v);
}

}  // namespace

void SetupLayerFilter(LayerFilter& filter, float resonance, float cutoff) {
  LayerFilterCurves fresh{};
  SetupLayerFilter(filter, fresh, resonance, cutoff);
}

void SetupLayerFilter(LayerFilter& filter, LayerFilterCurves& curves, float resonance, float cutoff) {
  const double t = ClampedCurve(curves.resonance, resonance);
  filter.dampCoef = F((D(kDampRange) - t * D(kDampRange)) * D(kDampScale) + D(kDampFloor));

  const double u = ClampedCurve(curves.cutoff, cutoff);
  filter.cutoffBase = F(u * D(kCutoffBaseScale) + D(kCutoffFloor));
  filter.cutoffFollow = F(u + D(kCutoffFloor));
}

}  // namespace ks
