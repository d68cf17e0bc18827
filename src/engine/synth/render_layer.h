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

// Sets up and generates a layer that runs in lanes (RunsInLanes) on its own,
// as DeferLayer's generator does, into n frames of values (the source) and
// amplitudes, but leaves its draws to SettleLaneDraws, marked in wraps: its
// drawn values change nothing it plays, so it may render ahead of the layers
// before it. Returns whether the layer still sounds.
bool GenerateMarkedLayer(Layer& layer, const Voice& voice, std::uint8_t* wraps, std::uint32_t n, double* values,
                         double* amplitudes);
// Generates an enabled layer of channel c now, as pending layer count (which
// it counts), and leaves its filter and its addition into half bus (0 or 1)
// of the channel's layer bus pending. Returns whether the layer still sounds.
bool DeferLayer(PendingLayers& pending, int c, int bus, Layer& layer, const Voice& voice, RandomSource& random,
                std::uint32_t n);
// Leaves the addition of values (a lane layer's block) into half bus of
// channel c's layer bus pending, after those made before it.
inline void DeferAddition(PendingLayers& pending, int c, int bus, const double* values) {
  pending.adds[c][pending.addCount[c]++] = {values, bus};
}
// Leaves the filter of a layer (a lane layer's) waiting as pending layer
// count (which it counts), over its frames: source values, which become what
// it adds, and amplitudes.
inline void DeferFilter(PendingLayers& pending, Layer& layer, double* values, const double* amplitudes) {
  pending.waiting[pending.count++] = {&layer, values, amplitudes};
}
// Runs the filters of pending layers first to end over n frames, in lanes:
// each layer's source becomes what it adds to its bus. Threads may run
// disjoint ranges at once.
void FilterPendingLayers(PendingLayers& pending, int first, int end, std::uint32_t n);
// Makes channel c's pending additions into its layer bus (the second half
// kMaxBlock after the first), in order.
void AddPendingLayers(PendingLayers& pending, int c, float* layerBus, std::uint32_t n);

}  // namespace ks
