// Resonant low-pass of a layer: two cascaded state-variable stages.
#pragma once

#include <utility>

#include "engine/dsp/curve.h"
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

// LayerFilters held lane by lane, each field a vector of float values held
// wide (DoublePair, or a wider vector of doubles), so that a step loads and
// stores them whole.
template <class Lanes>
struct LayerFilterLanes {
  Lanes cutoffBase;
  Lanes cutoffFollow;
  Lanes high1;
  Lanes band1;
  Lanes low1;
  Lanes high2;
  Lanes band2;
  Lanes low2;
  Lanes cutoffCoef;
  Lanes dampCoef;
};

// The curves of the last set-up, kept beside the filter by its layer.
struct LayerFilterCurves {
  CurveMemo resonance;
  CurveMemo cutoff;
};

void SetupLayerFilter(LayerFilter& filter, float resonance, float cutoff);
void SetupLayerFilter(LayerFilter& filter, LayerFilterCurves& curves, float resonance, float cutoff);

#include "engine/synth/layer_filter_step.inc"

inline void StepLayerFilter(LayerFilter& filter, double x, float follow) {
  StepFilterLanes(filter, x, follow);
}

// The fields of a filter and of its lane record, in the same order.
template <class Lanes>
constexpr std::pair<float LayerFilter::*, Lanes LayerFilterLanes<Lanes>::*> kFilterLaneFields[] = {
    {&LayerFilter::cutoffBase, &LayerFilterLanes<Lanes>::cutoffBase},
    {&LayerFilter::cutoffFollow, &LayerFilterLanes<Lanes>::cutoffFollow},
    {&LayerFilter::high1, &LayerFilterLanes<Lanes>::high1},
    {&LayerFilter::band1, &LayerFilterLanes<Lanes>::band1},
    {&LayerFilter::low1, &LayerFilterLanes<Lanes>::low1},
    {&LayerFilter::high2, &LayerFilterLanes<Lanes>::high2},
    {&LayerFilter::band2, &LayerFilterLanes<Lanes>::band2},
    {&LayerFilter::low2, &LayerFilterLanes<Lanes>::low2},
    {&LayerFilter::cutoffCoef, &LayerFilterLanes<Lanes>::cutoffCoef},
    {&LayerFilter::dampCoef, &LayerFilterLanes<Lanes>::dampCoef},
};

// Fills the lane record from one filter per lane. It takes the record by
// reference: lanes wider than this code's vectors pass nothing by value.
template <class Lanes>
void GatherFilters(const LayerFilter* const* filters, LayerFilterLanes<Lanes>& lanes) {
  constexpr int kLanes = static_cast<int>(sizeof(Lanes) / sizeof(double));
  for (const auto& [field, wide] : kFilterLaneFields<Lanes>) {
    for (int k = 0; k < kLanes; ++k) (lanes.*wide)[k] = D(filters[k]->*field);
  }
}

// The filter in one lane.
template <class Lanes>
LayerFilter FilterInLane(const LayerFilterLanes<Lanes>& lanes, int lane) {
  LayerFilter filter;
  for (const auto& [field, wide] : kFilterLaneFields<Lanes>) filter.*field = F((lanes.*wide)[lane]);
  return filter;
}

}  // namespace ks
