// Channel and master mixing: voices into the two-part layer bus, the effect
// chain, pan law, clips and the master gain.
#pragma once

#include <cstdint>

#include "engine/synth/render_layer.h"
#include "engine/synth/synth.h"

namespace ks {

struct RenderContext {
  std::uint32_t frames;
  float* left;
  float* right;
  RandomSource* random;  // the synth's
};

// Overwrites n frames of left and right, each value within [-1, 1].
void RenderSynth(Synth& synth, float* left, float* right, std::uint32_t n);
void RenderChannel(Channel& channel, RenderContext& ctx);
void RunChannelEffects(RenderContext& ctx, Channel& channel, float* out, float* layerBus, bool any);

// RenderChannel in parts, for renders that run the effect chains apart from
// the generators.
//
// Generates the channel's voices in index order (not list order; the clamp
// only guards the voice array) into the batch batchFor() gives for each,
// which must have room for it, and updates their flags. Returns whether any
// still sounds.
template <class BatchFor>
bool GenerateChannelVoices(Channel& channel, RandomSource& random, std::uint32_t n, float* layerBus,
                           BatchFor batchFor) {
  bool any = false;
  const std::uint32_t count = channel.polyphony < kVoices ? channel.polyphony : kVoices;
  for (std::uint32_t i = 0; i < count; ++i) {
    Voice& voice = channel.voices[i];
    if (!voice.active) continue;
    const bool sounding = AddVoiceLayers(batchFor(), voice, random, n, layerBus);
    voice.active = sounding ? 1 : 0;
    voice.trigger = 0;
    any = any || sounding;
  }
  return any;
}
// Whether the block runs the whole effect chain (or only the echo and reverb
// tails), given whether any voice sounds; RunChannelEffects then sets
// wasActive to any.
bool ChainRuns(const Channel& channel, bool any);
// The effect chain from the layer buses into out. chorusDelays holds the
// block's chorus sweep (SweepChorus) when the chain runs with the chorus on.
void RunEffectChain(Channel& channel, bool chain, const std::int32_t* chorusDelays, float* out, float* layerBus,
                    std::uint32_t n);
// Scales the mixed block by the master gain, clipping each side to [-1, 1].
void ApplyMasterGain(const Synth& synth, const RenderContext& ctx);
// Adds the mono channel block into ctx.left and ctx.right with the channel's
// pan law and gains, each side clipped to [-1, 1].
void PanChannelBlock(const Channel& channel, const RenderContext& ctx, const float* block);

}  // namespace ks
