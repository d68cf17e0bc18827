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
void RunChannelEffects(RenderContext& ctx, Channel& channel, float* out, float* layerBus, bool any);
// Every active channel into ctx: its voices, its effect chain (the filters
// and the reverbs of all channels side by side) and its pan.
void RenderChannels(Synth& synth, RenderContext& ctx);

// RenderChannels in parts: StartChannels does all that draws from the
// shared random source, in its order; FinishChannels, for a range of
// channels, the rest up to the pan. Threads may finish disjoint ranges at
// once; the pan then adds the channels in index order.
struct ChannelStarts {
  std::int32_t chorusDelays[kChannels][kMaxBlock];  // each chorus's sweep, where its chain runs
  bool chain[kChannels];                            // whether the whole chain runs (ChainRuns)
  // Channel c's pending layers are firstLayer[c] to firstLayer[c + 1].
  int firstLayer[kChannels + 1];
};
// The lanes across channels, then every active channel's own lanes, voices
// (into the synth's pending layers) and chorus sweep, in channel order.
void StartChannels(Synth& synth, std::uint32_t n, ChannelStarts& starts);
// StartChannels in steps, for renders that hand each channel on as soon as
// it is started and render lanes on other threads: BeginChannels, then,
// once the lanes across channels and channel c's own have rendered (in any
// order, on any thread), StartChannel for every channel c in index order (a
// channel's voices, then its chorus sweep and wasActive). With singles the
// plan puts the layers that fit no group in lanes too (PlanLanes).
void BeginChannels(Synth& synth, bool singles);
void StartChannel(Synth& synth, int c, std::uint32_t n, ChannelStarts& starts);
// Channels first to end of a started block: their layer filters, bus
// additions and effect chains, filters and reverbs side by side, into
// blocks[c].
void FinishChannels(Synth& synth, std::uint32_t n, const ChannelStarts& starts, int first, int end,
                    float (*blocks)[kMaxBlock]);

// The steps those parts are made of.
//
// Groups the oscillator layers of the active channels' voices by shape:
// groups large enough within a channel are left for the channel; what a
// channel has too few of is grouped across channels. With singles what is
// left is planned too, one layer at a time with its channel's lanes, its
// draws marked (GenerateMarkedLayer), so that another thread may take it;
// without, it generates with its voice, drawing at once, which on one
// thread is a little faster. Every block plans before its channels start.
void PlanLanes(Synth& synth, bool singles);
// Renders the planned groups (and singles) across channels, or channel c's
// own, for the block of n frames; they draw nothing yet, and touch no layer
// of another group.
void RenderAcrossLanes(Synth& synth, std::uint32_t n);
void RenderChannelLanes(Synth& synth, int c, std::uint32_t n);
// Generates channel c's voices in index order (not list order; the clamp
// only guards the voice array) and updates their flags; returns whether any
// still sounds. Its lane layers, rendered already, draw their values and
// the rest generate, into pending, which gets every bus addition of the
// channel, in voice order (FilterPendingLayers and AddPendingLayers make
// them).
bool GenerateChannelVoices(Synth& synth, int c, std::uint32_t n, PendingLayers& pending);
// Whether the block runs the whole effect chain (or only the echo and reverb
// tails), given whether any voice sounds; RunChannelEffects then sets
// wasActive to any.
bool ChainRuns(const Channel& channel, bool any);
// The effect chain from the layer buses into out, up to the reverb (which
// ProcessReverbs runs for several channels at once). chorusDelays holds the
// block's chorus sweep (SweepChorus) when the chain runs with the chorus on.
void RunChainBeforeReverb(Channel& channel, bool chain, const std::int32_t* chorusDelays, float* out,
                          float* layerBus, std::uint32_t n);
// The same up to the channel filter; returns whether the filter runs next.
bool RunChainBeforeFilter(Channel& channel, bool chain, const std::int32_t* chorusDelays, float* out,
                          float* layerBus, std::uint32_t n);
// Scales the mixed block by the master gain, clipping each side to [-1, 1].
void ApplyMasterGain(const Synth& synth, const RenderContext& ctx);
// Adds the mono channel block into ctx.left and ctx.right with the channel's
// pan law and gains, each side clipped to [-1, 1].
void PanChannelBlock(Channel& channel, const RenderContext& ctx, const float* block);

}  // namespace ks
