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

// Two LayerFilters held lane by lane, each field a pair of float values
// held wide, so that a step loads and stores them whole.
struct LayerFilterPair {
  DoublePair cutoffBase;
  DoublePair cutoffFollow;
  DoublePair high1;
  DoublePair band1;
  DoublePair low1;
  DoublePair high2;
  DoublePair band2;
  DoublePair low2;
  DoublePair cutoffCoef;
  DoublePair dampCoef;
};

void SetupLayerFilter(LayerFilter& filter, float resonance, float cutoff);

// The per-frame step of a filter record with LayerFilter's fields: one filter
// in scalars (Wide double, Narrow float) or a LayerFilterPair in lanes (Wide
// and Narrow DoublePair). Inline, like every per-frame step. x stays wide: it
// is the layer's source value, not a stored sample.
template <class Filter, class Wide, class Narrow>
[[gnu::always_inline]] inline void StepFilterLanes(Filter& filter, Wide x, Narrow follow) {
  const double e = D(kDenormalGuard);
  Store(filter.cutoffCoef, D(filter.cutoffBase) + D(follow) * D(filter.cutoffFollow));
  const Wide c = D(filter.cutoffCoef);

  // Each stage reads the states it has just stored, in this order.
  Store(filter.high1, (x + e) - (D(filter.dampCoef) * D(filter.band1) + e) - D(filter.low1));
  Store(filter.band1, D(filter.band1) + c * D(filter.high1));
  Store(filter.low1, D(filter.low1) + c * D(filter.band1) + e);
  Store(filter.band1, D(filter.band1) + e);
  Store(filter.high1, D(filter.high1) + e);

  Store(filter.high2, D(filter.low1) - D(filter.band2) - D(filter.low2));
  Store(filter.band2, D(filter.band2) + c * D(filter.high2));
  Store(filter.low2, D(filter.low2) + c * D(filter.band2) + e);
  Store(filter.band2, D(filter.band2) + e);
  Store(filter.high2, D(filter.high2) + e);
}

inline void StepLayerFilter(LayerFilter& filter, double x, float follow) {
  StepFilterLanes(filter, x, follow);
}

inline LayerFilterPair PairFilters(const LayerFilter& a, const LayerFilter& b) {
  const auto pair = [](float x, float y) { return DoublePair{D(x), D(y)}; };
  return LayerFilterPair{pair(a.cutoffBase, b.cutoffBase), pair(a.cutoffFollow, b.cutoffFollow),
                         pair(a.high1, b.high1),           pair(a.band1, b.band1),
                         pair(a.low1, b.low1),             pair(a.high2, b.high2),
                         pair(a.band2, b.band2),           pair(a.low2, b.low2),
                         pair(a.cutoffCoef, b.cutoffCoef), pair(a.dampCoef, b.dampCoef)};
}

// The filter in one lane of a pair.
inline LayerFilter FilterInLane(const LayerFilterPair& pair, int lane) {
  return LayerFilter{F(pair.cutoffBase[lane]), F(pair.cutoffFollow[lane]), F(pair.high1[lane]),
                     F(pair.band1[lane]),      F(pair.low1[lane]),         F(pair.high2[lane]),
                     F(pair.band2[lane]),      F(pair.low2[lane]),         F(pair.cutoffCoef[lane]),
                     F(pair.dampCoef[lane])};
}

}  // namespace ks
