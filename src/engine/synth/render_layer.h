// Renders one layer of one playing voice into a block.
#pragma once

#include <cstdint>

#include "engine/synth/synth.h"

namespace ks {

constexpr std::uint32_t kMaxBlock = 256;

// Adds n frames into out; returns whether the layer still sounds.
bool RenderLayer(Layer& layer, const Voice& voice, std::uint32_t n, float* out);
// First layer into layerBus[0..n), second into layerBus[256..256+n).
bool RenderVoiceLayers(Voice& voice, std::uint32_t n, float* layerBus);

}  // namespace ks
