// Channel and master mixing: voices into the two-part layer bus, the effect
// chain, pan law, clips and the master gain.
#pragma once

#include <cstdint>

#include "engine/synth/synth.h"

namespace ks {

struct RenderContext {
  Voice* voice;
  std::uint32_t frames;
  float* left;
  float* right;
  RandomSource* random;  // the synth's
};

// Overwrites n frames of left and right, each value within [-1, 1].
void RenderSynth(Synth& synth, float* left, float* right, std::uint32_t n);
void RenderChannel(Channel& channel, RenderContext& ctx);
void RunChannelEffects(RenderContext& ctx, Channel& channel, float* out, float* layerBus, bool any);
// Adds the mono channel block into ctx.left and ctx.right with the channel's
// pan law and gains, each side clipped to [-1, 1].
void PanChannelBlock(const Channel& channel, const RenderContext& ctx, const float* block);

}  // namespace ks
