// Renders the layers of playing voices into a block.
#pragma once

#include <cstdint>

#include "engine/dsp/constants.h"
#include "engine/synth/synth.h"

namespace ks {


// Weights of the four oscillators in the group's sum.
constexpr float kOscWeights[4] = {1.0f, 1.0f, 0.5f, 0.3f};
// The tremolo LFO maps onto 0..1 and is smoothed before it scales a layer.
constexpr float kTremoloHalf = 0.5f;
constexpr float kTremoloSmoothing = 0.3f;

// Per-block values a layer's frame loop needs besides the layer's own state.
struct LayerBlock {
  float f1;
  float vibDepth;
  double velocity;
  int player;  // the sample player that sounds, for the sample types
};

// Sets the layer's generators, envelope and filter up for a block of the
// voice (draws nothing from the random source).
LayerBlock PrepareLayer(Layer& layer, const Voice& voice);

// Adds n frames into out; returns whether the layer still sounds.
bool RenderLayer(Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n, float* out);
// First layer into layerBus[0..n), second into layerBus[256..256+n).
bool RenderVoiceLayers(Voice& voice, RandomSource& random, std::uint32_t n, float* layerBus);

// Layers whose generators have run for the block but whose filters have not.
// A layer's filter draws no random values and each filter is one long chain
// of dependent roundings, so filters wait here and then run several at once,
// side by side. Rendering a channel's voices through one batch gives the
// same buses as rendering them one by one.
struct LayerBatch {
  static constexpr int kCapacity = 4;
  // What the generators hand to the filter, per frame; kept unrounded.
  struct Frames {
    double source[kMaxBlock];
    double amplitude[kMaxBlock];
  };
  struct Pending {
    Layer* layer;
    float* out;
  };
  Frames frames[kCapacity];
  Pending pending[kCapacity];
  int count = 0;
  std::uint32_t n = 0;
};

// Generates an enabled layer now and leaves its filter and bus addition
// pending in the batch, which must have room for it. Returns whether the
// layer still sounds.
bool AddLayer(LayerBatch& batch, Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n,
              float* out);
// Whether a layer of n frames can join the batch.
inline bool HasRoomForLayer(const LayerBatch& batch, std::uint32_t n) {
  return batch.count < LayerBatch::kCapacity && (batch.count == 0 || batch.n == n);
}
// Whether a layer waits in the batch to add into out.
inline bool HasPendingFor(const LayerBatch& batch, const float* out) {
  for (int j = 0; j < batch.count; ++j) {
    if (batch.pending[j].out == out) return true;
  }
  return false;
}
// Filters every pending layer and adds it into its bus, in generation order.
void FlushLayerBatch(LayerBatch& batch);

}  // namespace ks
