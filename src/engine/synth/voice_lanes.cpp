/*
 * Picks the kernel build that suits the processor at run time and hands it groups of layers,
 * finishing in scalar code the frames an addition leaves over. RunsInLanes and LaneShapeOf decide
 * which layers may share a group. Rendering fills each layer's wrap masks, which SettleLaneDraws
 * then reads, so it must come second. The random source is shared, so layers are settled in voice
 * and layer order.
 */
#include "engine/synth/voice_lanes.h"

#include <cstdint>
#include <cstring>

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/synth/voice_lane_kernels.h"

namespace ks {

namespace {

// The kernel of the widest lanes the processor runs (LaneWidth).
const VoiceLaneKernels& Kernels() {
#if defined(__x86_64__)
  if (LaneWidth() == 8) return kOctetVoiceLanes;
  if (LaneWidth() == 4) return kQuadVoiceLanes;
#endif
  return kPairVoiceLanes;
}

bool IsSampleOrPluck(std::int32_t type) {
  return type == kLayerCompressedSample || type == kLayerPluck || type == kLayerBankSample ||
         type == kLayerSpeech;
}

}  // namespace

bool RunsInLanes(const Layer& layer) {
  // The type doubles as the oscillators' waveform, so it is also tested against the smooth-random
  // shape.
  if (layer.enabled == 0 || IsSampleOrPluck(layer.type) || layer.type == kWaveSmoothRandom) return false;
  if (layer.vibratoOn != 0 && layer.vibratoWave == kWaveSmoothRandom) return false;
  return layer.tremoloOn == 0 || layer.tremoloWave != kWaveSmoothRandom;
}

// An LFO that is off gives wave 0, so a leftover setting can't keep equal layers apart.
// Oscillators 0 and 2 with the filter give switches 1 | 4 | 64 = 69.
LaneShape LaneShapeOf(const Layer& layer) {
  const bool vibrato = layer.vibratoOn != 0;
  const bool tremolo = layer.tremoloOn != 0;
  std::int32_t switches = 0;
  for (int k = 0; k < 4; ++k) switches |= layer.oscOn[k] != 0 ? 1 << k : 0;
  switches |= (vibrato ? LaneShape::kVibrato : 0) | (tremolo ? LaneShape::kTremolo : 0) |
              (layer.filterMode != 0 ? LaneShape::kFilter : 0);
  return {layer.type, vibrato ? layer.vibratoWave : 0, tremolo ? layer.tremoloWave : 0, switches};
}

void RenderLaneLayers(LaneLayer* layers, int count, std::uint32_t n) {
  Kernels().renderLayerGroups(layers, count, n);
}

void FilterLaneLayers(Layer* const* layers, double* const* values, const double* const* amplitudes, int count,
                      std::uint32_t n) {
  Kernels().filterLayerGroups(layers, values, amplitudes, count, n);
}

void SettleLaneDraws(LaneLayer& lane, std::uint32_t n, RandomSource& random) {
  Layer& layer = *lane.layer;
  Oscillator* slots[kLaneDrawSlots] = {&layer.vibrato,        &layer.oscillators[0], &layer.oscillators[1],
                                       &layer.oscillators[2], &layer.oscillators[3], &layer.tremolo};
  // Takes the lowest set bit first, which is slot order; an oscillator wrapping twice in a block
  // shifts its pair twice.
  const auto draw = [&](unsigned wraps) {
    for (; wraps != 0; wraps &= wraps - 1) {
      Oscillator& osc = *slots[__builtin_ctz(wraps)];
      osc.prevRandom = osc.nextRandom;
      osc.nextRandom = F(RandomRange(random, -1.0f, 1.0f));
    }
  };
  // Wraps are rare: eight frames are looked at at once, and only those that
  // wrapped are visited, in frame order.
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, lane.wraps + i, sizeof eight);
    while (eight != 0) {
      // Rounds the lowest set bit down to its byte, the earliest frame left in little-endian
      // order: mask 0x21 in frame 2 reads as 0x210000, giving shift 16 and draws for slots 0 and
      // 5.
      const int shift = __builtin_ctzll(eight) & ~7;
      draw(static_cast<unsigned>(eight >> shift) & 0xFFu);
      eight &= ~(std::uint64_t{0xFF} << shift);
    }
  }
  for (; i < n; ++i) draw(lane.wraps[i]);
}

void AddMixed(const double* mixed, float* out, std::uint32_t n) {
  // If the kernel reports 8 of 13 frames, this loop adds frames 8 to 12.
  for (std::uint32_t i = Kernels().addMixedLanes(mixed, out, n); i < n; ++i) out[i] = F(D(out[i]) + mixed[i]);
}

void AddGained(const double* source, const double* amplitude, double gain, float* out, std::uint32_t n) {
  const double guard = D(kDenormalGuard);
  for (std::uint32_t i = Kernels().addGainedLanes(source, amplitude, gain, out, n); i < n; ++i) {
    // The grouping matters: multiplying gain and amplitude first could round differently.
    out[i] = F(D(out[i]) + ((source[i] + guard) * gain) * amplitude[i]);
  }
}

}  // namespace ks
