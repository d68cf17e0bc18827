// Resonant low-pass of a layer: two cascaded state-variable stages.
#pragma once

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

void SetupLayerFilter(LayerFilter& filter, float resonance, float cutoff);
// x stays double: it is the layer's source value, not a stored sample.
void StepLayerFilter(LayerFilter& filter, double x, float follow);

}  // namespace ks
