// Resonant low-pass of a layer: two cascaded state-variable stages.
#pragma once

#include "engine/dsp/fp.h"

namespace ks {

struct LayerFilter {
  float cutoffBase;
  float cutoffFollow;
  float high1;
  float band1;
  float low1;
  float high2;
  float band2;
  float low2;
  float cutoffCoef;
  float dampCoef;
};

// Two LayerFilters held lane by lane, for stepping them together.
struct LayerFilterPair {
  FloatPair cutoffBase;
  FloatPair cutoffFollow;
  FloatPair high1;
  FloatPair band1;
  FloatPair low1;
  FloatPair high2;
  FloatPair band2;
  FloatPair low2;
  FloatPair cutoffCoef;
  FloatPair dampCoef;
};

void SetupLayerFilter(LayerFilter& filter, float resonance, float cutoff);

// The per-frame step of a filter record with LayerFilter's fields: one filter
// in scalars (Wide double, Narrow float) or a LayerFilterPair in lanes (Wide
// DoublePair, Narrow FloatPair). Inline, like every per-frame step. x stays
// wide: it is the layer's source value, not a stored sample.
template <class Filter, class Wide, class Narrow>
[[gnu::always_inline]] inline void StepFilterLanes(Filter& filter, Wide x, Narrow follow) {
  const double e = D(kDenormalGuard);
  filter.cutoffCoef = F(D(filter.cutoffBase) + D(follow) * D(filter.cutoffFollow));
  const Wide c = D(filter.cutoffCoef);

  // Each stage reads the states it has just stored, in this order.
  filter.high1 = F((x + e) - (D(filter.dampCoef) * D(filter.band1) + e) - D(filter.low1));
  filter.band1 = F(D(filter.band1) + c * D(filter.high1));
  filter.low1 = F(D(filter.low1) + c * D(filter.band1) + e);
  filter.band1 = F(D(filter.band1) + e);
  filter.high1 = F(D(filter.high1) + e);

  filter.high2 = F(D(filter.low1) - D(filter.band2) - D(filter.low2));
  filter.band2 = F(D(filter.band2) + c * D(filter.high2));
  filter.low2 = F(D(filter.low2) + c * D(filter.band2) + e);
  filter.band2 = F(D(filter.band2) + e);
  filter.high2 = F(D(filter.high2) + e);
}

inline void StepLayerFilter(LayerFilter& filter, double x, float follow) {
  StepFilterLanes(filter, x, follow);
}

inline LayerFilterPair PairFilters(const LayerFilter& a, const LayerFilter& b) {
  LayerFilterPair pair;
  pair.cutoffBase = FloatPair{a.cutoffBase, b.cutoffBase};
  pair.cutoffFollow = FloatPair{a.cutoffFollow, b.cutoffFollow};
  pair.high1 = FloatPair{a.high1, b.high1};
  pair.band1 = FloatPair{a.band1, b.band1};
  pair.low1 = FloatPair{a.low1, b.low1};
  pair.high2 = FloatPair{a.high2, b.high2};
  pair.band2 = FloatPair{a.band2, b.band2};
  pair.low2 = FloatPair{a.low2, b.low2};
  pair.cutoffCoef = FloatPair{a.cutoffCoef, b.cutoffCoef};
  pair.dampCoef = FloatPair{a.dampCoef, b.dampCoef};
  return pair;
}

// The filter in one lane of a pair.
inline LayerFilter FilterInLane(const LayerFilterPair& pair, int lane) {
  return LayerFilter{pair.cutoffBase[lane], pair.cutoffFollow[lane], pair.high1[lane], pair.band1[lane],
                     pair.low1[lane],       pair.high2[lane],        pair.band2[lane], pair.low2[lane],
                     pair.cutoffCoef[lane], pair.dampCoef[lane]};
}

}  // namespace ks
