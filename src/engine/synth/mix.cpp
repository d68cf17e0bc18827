// Channel and master mixing: each channel's voices into its layer bus, the
// effect chain, the pan law, and the master gain over the sum.
#include "engine/synth/mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/vector_target.h"
#include "engine/synth/render_layer.h"
#include "engine/synth/voice_lanes.h"

namespace ks {

namespace {

constexpr float kPanExponent = 0.7f;
// Fewer layers of a shape than this render faster one by one: the lanes gain
// by overlapping the recursions of several groups.
constexpr int kMinLaneLayers = 5;
// One oscillator without a vibrato steps its phase alone with one float
// addition (NextPhase), quicker than the lanes' rounding: such layers need
// more than a register of eight.
constexpr int kMinPlainStepLaneLayers = 9;

int MinLaneLayers(const LaneShape& shape) {
  const bool oneOscillator = __builtin_popcount(shape.switches & LaneShape::kOscillators) == 1;
  const bool vibrato = (shape.switches & LaneShape::kVibrato) != 0;
  return oneOscillator && !vibrato ? kMinPlainStepLaneLayers : kMinLaneLayers;
}

double Clip(double x) {
  if (x > 1.0) return 1.0;
  if (x < -1.0) return -1.0;
  return x;
}

// Whether every value is +0 or -0: no bit set but the signs. Sixteen
// frames at a time, as eight words, then one by one.
bool IsSilent(const float* block, std::uint32_t n) {
  constexpr std::uint64_t kAllButSigns = 0x7FFFFFFF7FFFFFFFull;
  std::uint32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t w[8];
    std::memcpy(w, block + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kAllButSigns) != 0) return false;
  }
  for (; i < n; ++i) {
    if (block[i] != 0.0f) return false;
  }
  return true;
}

// What a block's chain needs before it runs, given whether any voice
// sounds: whether it runs whole (ChainRuns), the chorus sweep into
// chorusDelays where it does with the chorus on (the channel's last draws),
// and wasActive.
bool StartChain(Channel& channel, bool any, RandomSource& random, std::int32_t* chorusDelays, std::uint32_t n) {
  const bool chain = ChainRuns(channel, any);
  if (chain && channel.chorus.enabled != 0) SweepChorus(channel.chorus, random, chorusDelays, n);
  channel.wasActive = any ? 1 : 0;
  return chain;
}

// The pan's frame loop (pan_lanes.inc), two, four or eight frames to a register.
#define KS_LANE_KERNEL "engine/synth/pan_lanes.inc"
#include "engine/dsp/lane_widths.inc"

}  // namespace

void RenderSynth(Synth& synth, float* left, float* right, std::uint32_t n) {
  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  RenderContext ctx{};
  ctx.random = &synth.random;
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t frames = std::min(n - done, kMaxBlock);
    ctx.frames = frames;
    ctx.left = left + done;
    ctx.right = right + done;
    RenderChannels(synth, ctx);
    ApplyMasterGain(synth, ctx);
    done += frames;
  }
}

void RenderChannels(Synth& synth, RenderContext& ctx) {
  ChannelStarts starts;
  float blocks[kChannels][kMaxBlock];
  StartChannels(synth, ctx.frames, starts);
  FinishChannels(synth, ctx.frames, starts, 0, kChannels, blocks);
  for (int c = 0; c < kChannels; ++c) {
    if (synth.channels[c].active != 0) PanChannelBlock(synth.channels[c], ctx, blocks[c]);
  }
}

void StartChannels(Synth& synth, std::uint32_t n, ChannelStarts& starts) {
  BeginChannels(synth, false);
  RenderAcrossLanes(synth, n);
  for (int c = 0; c < kChannels; ++c) {
    RenderChannelLanes(synth, c, n);
    StartChannel(synth, c, n, starts);
  }
}

void BeginChannels(Synth& synth, bool singles) {
  synth.pendingLayers.count = 0;
  PlanLanes(synth, singles);
}

void StartChannel(Synth& synth, int c, std::uint32_t n, ChannelStarts& starts) {
  PendingLayers& pending = synth.pendingLayers;
  starts.firstLayer[c] = pending.count;
  if (synth.channels[c].active != 0) {
    const bool any = GenerateChannelVoices(synth, c, n, pending);
    starts.chain[c] = StartChain(synth.channels[c], any, synth.random, starts.chorusDelays[c], n);
  }
  starts.firstLayer[c + 1] = pending.count;
}

void FinishChannels(Synth& synth, std::uint32_t n, const ChannelStarts& starts, int first, int end,
                    float (*blocks)[kMaxBlock]) {
  PendingLayers& pending = synth.pendingLayers;
  FilterPendingLayers(pending, starts.firstLayer[first], starts.firstLayer[end], n);
  ChannelFilter* filters[kChannels];
  float* filterBlocks[kChannels];
  int filterCount = 0;
  for (int c = first; c < end; ++c) {
    Channel& channel = synth.channels[c];
    if (channel.active == 0) continue;
    float layerBus[2 * kMaxBlock] = {};
    AddPendingLayers(pending, c, layerBus, n);
    if (RunChainBeforeFilter(channel, starts.chain[c], starts.chorusDelays[c], blocks[c], layerBus, n)) {
      filters[filterCount] = &channel.channelFilter;
      filterBlocks[filterCount++] = blocks[c];
    }
  }
  ProcessChannelFilters(filters, filterBlocks, filterCount, n);
  Reverb* reverbs[kChannels];
  float* reverbBlocks[kChannels];
  int count = 0;
  for (int c = first; c < end; ++c) {
    Channel& channel = synth.channels[c];
    if (channel.active == 0) continue;
    ProcessEchoDelay(channel.echoDelay, blocks[c], blocks[c], n);
    reverbs[count] = &channel.reverb;
    reverbBlocks[count++] = blocks[c];
  }
  ProcessReverbs(reverbs, reverbBlocks, count, n);
}

void ApplyMasterGain(const Synth& synth, const RenderContext& ctx) {
  const double gain = D(synth.masterGain);
  for (float* side : {ctx.left, ctx.right}) {
    for (std::uint32_t i = KS_LANES(GainLanes)(side, gain, ctx.frames); i < ctx.frames; ++i) {
      side[i] = F(Clip(D(side[i]) * gain));
    }
  }
}

namespace {

// Groups the members (ids, with their shapes) by lane shape, in order of
// first appearance; calls take(group, size) for each group large enough for
// lanes and returns the number of members left out, into left and (unless
// it is null) their shapes into leftShapes.
template <class Take>
int GroupByShape(const std::int16_t* ids, const LaneShape* shapes, int count, std::int16_t* left,
                 LaneShape* leftShapes, Take take) {
  // Cleared only as far as used: a channel has at most sixteen members, the
  // list room for every layer of the synth.
  bool seen[LanesAhead::kCapacity];
  std::fill(seen, seen + count, false);
  int leftCount = 0;
  for (int i = 0; i < count; ++i) {
    if (seen[i]) continue;
    std::int16_t group[LanesAhead::kCapacity];
    int size = 0;
    for (int j = i; j < count; ++j) {
      if (seen[j] || !(shapes[j] == shapes[i])) continue;
      seen[j] = true;
      group[size++] = ids[j];
    }
    if (size >= MinLaneLayers(shapes[i])) {
      take(group, size);
    } else {
      for (int m = 0; m < size; ++m) {
        if (leftShapes != nullptr) leftShapes[leftCount] = shapes[i];
        left[leftCount++] = group[m];
      }
    }
  }
  return leftCount;
}

constexpr int kLayerIds = kVoices * 2;  // a layer's id in its channel: voice * 2 + layer

}  // namespace

void PlanLanes(Synth& synth, bool singles) {
  LanesAhead& ahead = synth.lanesAhead;
  // Gives channel c's layer id the next place in lanes.
  int used = 0;
  const auto place = [&](int c, int id) {
    Voice& voice = synth.channels[c].voices[id / 2];
    LaneLayer& lane = ahead.lanes[used];
    lane.layer = &voice.patch.layers[id % 2];
    lane.voice = &voice;
    lane.mixed = ahead.mixed[used];
    lane.amplitude = ahead.amplitudes[used];
    ahead.laneOf[c][id / 2][id % 2] = static_cast<std::int16_t>(used++);
  };
  // What no channel groups on its own, as channel * kLayerIds + id.
  std::int16_t across[LanesAhead::kCapacity];
  LaneShape acrossShapes[LanesAhead::kCapacity];
  int acrossCount = 0;
  for (int c = 0; c < kChannels; ++c) {
    Channel& channel = synth.channels[c];
    const std::uint32_t voices = channel.polyphony < kVoices ? channel.polyphony : kVoices;
    std::int16_t ids[kLayerIds];
    LaneShape shapes[kLayerIds];
    int count = 0;
    for (int v = 0; v < kVoices; ++v) {
      for (int k = 0; k < 2; ++k) {
        ahead.laneOf[c][v][k] = -1;
        const Voice& voice = channel.voices[v];
        if (channel.active != 0 && static_cast<std::uint32_t>(v) < voices && voice.active &&
            RunsInLanes(voice.patch.layers[k])) {
          shapes[count] = LaneShapeOf(voice.patch.layers[k]);
          ids[count++] = static_cast<std::int16_t>(v * 2 + k);
        }
      }
    }
    int groups = 0;
    ahead.channelFirst[c] = static_cast<std::int16_t>(used);
    const auto keep = [&](const std::int16_t* group, int size) {
      for (int m = 0; m < size; ++m) place(c, group[m]);
      ahead.groupSizes[c][groups++] = static_cast<std::int8_t>(size);
    };
    std::int16_t* left = across + acrossCount;
    const int leftCount = GroupByShape(ids, shapes, count, left, acrossShapes + acrossCount, keep);
    for (int m = 0; m < leftCount; ++m) left[m] = static_cast<std::int16_t>(c * kLayerIds + left[m]);
    acrossCount += leftCount;
    ahead.groupCount[c] = static_cast<std::int8_t>(groups);
  }

  std::int16_t alone[LanesAhead::kCapacity];  // what renders one by one
  ahead.acrossFirst = static_cast<std::int16_t>(used);
  ahead.acrossCount = 0;
  const int aloneCount =
      GroupByShape(across, acrossShapes, acrossCount, alone, nullptr, [&](const std::int16_t* group, int size) {
        for (int m = 0; m < size; ++m) place(group[m] / kLayerIds, group[m] % kLayerIds);
        ahead.acrossSizes[ahead.acrossCount++] = static_cast<std::int16_t>(size);
      });
  for (int c = 0; c < kChannels; ++c) {
    ahead.singleFirst[c] = static_cast<std::int16_t>(used);
    if (!singles) continue;
    for (int m = 0; m < aloneCount; ++m) {
      if (alone[m] / kLayerIds == c) place(c, alone[m] % kLayerIds);
    }
  }
  ahead.singleFirst[kChannels] = static_cast<std::int16_t>(used);
}

namespace {

// Renders count groups that lie one after the other in lanes from first on.
template <class Size>
void RenderGroupsFrom(LanesAhead& ahead, int first, const Size* sizes, int count, std::uint32_t n) {
  for (int g = 0; g < count; first += sizes[g++]) RenderLaneLayers(ahead.lanes + first, sizes[g], n);
}

}  // namespace

void RenderAcrossLanes(Synth& synth, std::uint32_t n) {
  LanesAhead& ahead = synth.lanesAhead;
  RenderGroupsFrom(ahead, ahead.acrossFirst, ahead.acrossSizes, ahead.acrossCount, n);
}

void RenderChannelLanes(Synth& synth, int c, std::uint32_t n) {
  LanesAhead& ahead = synth.lanesAhead;
  RenderGroupsFrom(ahead, ahead.channelFirst[c], ahead.groupSizes[c], ahead.groupCount[c], n);
  for (int j = ahead.singleFirst[c]; j < ahead.singleFirst[c + 1]; ++j) {
    LaneLayer& lane = ahead.lanes[j];
    lane.sounding = GenerateMarkedLayer(*lane.layer, *lane.voice, lane.wraps, n, lane.mixed, lane.amplitude);
    lane.filterWaits = true;
  }
}

bool GenerateChannelVoices(Synth& synth, int c, std::uint32_t n, PendingLayers& pending) {
  Channel& channel = synth.channels[c];
  LanesAhead& ahead = synth.lanesAhead;
  // Every layer in render order: lane layers (rendered already) draw their
  // values, the others generate now; the bus additions come in the same
  // order.
  const std::uint32_t count = channel.polyphony < kVoices ? channel.polyphony : kVoices;
  bool any = false;
  for (std::uint32_t v = 0; v < count; ++v) {
    Voice& voice = channel.voices[v];
    if (!voice.active) continue;
    bool sounding = false;
    for (int k = 0; k < 2; ++k) {
      Layer& layer = voice.patch.layers[k];
      if (layer.enabled == 0) continue;
      if (const int lane = ahead.laneOf[c][v][k]; lane >= 0) {
        LaneLayer& laneLayer = ahead.lanes[lane];
        DeferAddition(pending, c, k, laneLayer.mixed);
        if (laneLayer.filterWaits) DeferFilter(pending, layer, laneLayer.mixed, laneLayer.amplitude);
        SettleLaneDraws(laneLayer, n, synth.random);
        sounding = sounding || laneLayer.sounding;
      } else if (DeferLayer(pending, c, k, layer, voice, synth.random, n)) {
        sounding = true;
      }
    }
    voice.active = sounding ? 1 : 0;
    voice.trigger = 0;
    any = any || sounding;
  }
  return any;
}

bool ChainRuns(const Channel& channel, bool any) { return channel.wasActive != 0 || any; }

namespace {

// The chain from the channel filter (if it runs) to the reverb.
void RunChainFromFilter(Channel& channel, bool filterRuns, float* out, std::uint32_t n) {
  if (filterRuns) ProcessChannelFilter(channel.channelFilter, out, out, n);
  ProcessEchoDelay(channel.echoDelay, out, out, n);
}

}  // namespace

void RunChannelEffects(RenderContext& ctx, Channel& channel, float* out, float* layerBus, bool any) {
  std::int32_t chorusDelays[kMaxBlock];
  const bool chain = StartChain(channel, any, *ctx.random, chorusDelays, ctx.frames);
  RunChainBeforeReverb(channel, chain, chorusDelays, out, layerBus, ctx.frames);
  ProcessReverb(channel.reverb, out, out, ctx.frames);
}

void RunChainBeforeReverb(Channel& channel, bool chain, const std::int32_t* chorusDelays, float* out,
                          float* layerBus, std::uint32_t n) {
  RunChainFromFilter(channel, RunChainBeforeFilter(channel, chain, chorusDelays, out, layerBus, n), out, n);
}

bool RunChainBeforeFilter(Channel& channel, bool chain, const std::int32_t* chorusDelays, float* out,
                          float* layerBus, std::uint32_t n) {
  float* bus1 = layerBus;
  float* bus2 = layerBus + kMaxBlock;
  // A channel that sounded in the previous block still runs the whole chain
  // once more; after that only the echo and reverb tails run, on silence.
  if (!chain) {
    std::fill(out, out + n, 0.0f);
    return false;
  }
  // With the vocoder on, the distortion shapes its carrier before it hears
  // it; otherwise the distortion follows the chorus.
  const bool vocoded = channel.vocoder.enabled != 0;
  if (vocoded) ProcessDistortion(channel.distortion, bus1, bus1, n);
  ProcessVocoder(channel.vocoder, bus1, bus2, out, n);  // off: the sum of the buses
  if (channel.chorus.enabled != 0) ApplyChorus(channel.chorus, chorusDelays, out, out, n);
  if (!vocoded) ProcessDistortion(channel.distortion, out, out, n);
  return true;
}

void PanChannelBlock(Channel& channel, const RenderContext& ctx, const float* block) {
  // A silent block (channels without notes or tails) adds nothing: the sums
  // start at +0 and round to nearest, so they are never -0, and s + 0 == s
  // for every other s. Only a gain that is not finite would turn it into NaN,
  // and the pan law's powers lie in [0, 1], so finite float gains keep the
  // products finite.
  if (std::isfinite(channel.channelGain) && std::isfinite(channel.volume) && IsSilent(block, ctx.frames)) return;
  // A pan outside [0, 1] would raise a negative base to a fractional power;
  // the clamp (which also maps NaN to 0) keeps the output a number.
  double pan = D(channel.pan);
  if (!(pan >= 0.0)) pan = 0.0;
  if (pan > 1.0) pan = 1.0;
  // Equal pans give equal powers: the one equal pair with different bits,
  // +0 and -0, gives 1 and +0 either way.
  PanPowers& powers = channel.panPowers;
  if (powers.known == 0 || !(powers.pan == pan)) {
    const double exponent = D(kPanExponent);
    powers = PanPowers{pan, std::pow(1.0 - pan, exponent), std::pow(pan, exponent), 1};
  }
  const double gainL = powers.left * D(channel.channelGain) * D(channel.volume) * 0.5;
  const double gainR = powers.right * D(channel.channelGain) * D(channel.volume) * 0.5;
  std::uint32_t i = KS_LANES(PanLanes)(block, ctx.left, ctx.right, gainL, gainR, ctx.frames);
  for (; i < ctx.frames; ++i) {
    const double y = D(block[i]);
    ctx.left[i] = F(D(ctx.left[i]) + Clip(gainL * y));
    ctx.right[i] = F(D(ctx.right[i]) + Clip(gainR * y));
  }
}

}  // namespace ks
