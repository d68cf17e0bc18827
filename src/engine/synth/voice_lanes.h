// Oscillator layers of several voices rendered side by side, two to a
// register, four where the processor has AVX2 or eight where it has AVX-512
// (LaneWidth). The voices of a channel mostly play one patch, so their layers
// run the same operations frame by frame; each lane rounds exactly as the
// layer would alone.
//
// The one thing a lane cannot do in place is draw from the shared random
// source: an oscillator draws when its phase wraps, and the draws must come
// in render order (voice, layer, frame). Unless a smooth-random shape is in
// play, a drawn value changes nothing but the oscillator's stored random
// pair, so lanes only note where their wraps fall and the values are drawn
// afterwards, in order, by SettleLaneDraws.
#pragma once

#include <cstdint>

#include "engine/dsp/constants.h"
#include "engine/dsp/random.h"
#include "engine/synth/layer.h"

namespace ks {

struct Voice;

// The random-drawing oscillators of a layer, in the order a frame steps them:
// vibrato, the four group oscillators, tremolo; bit k of a frame's wrap mask
// stands for the oscillator in slot k.
constexpr int kLaneDrawSlots = 6;
constexpr int kVibratoSlot = 0;
constexpr int kFirstOscillatorSlot = 1;
constexpr int kTremoloSlot = 5;

struct LaneLayer {
  Layer* layer;
  const Voice* voice;
  // The layer's contribution to its bus per frame, before the addition;
  // where its filter waits (to run beside other layers', in
  // FilterPendingLayers), its source values until then, with their
  // amplitudes beside them.
  double* mixed;
  double* amplitude;
  bool filterWaits;
  // Per frame, the slots whose oscillators wrapped.
  std::uint8_t wraps[kMaxBlock];
  bool sounding;
};

// Whether a layer can run in lanes: an enabled oscillator layer with no
// smooth-random shape in its oscillators or LFOs.
bool RunsInLanes(const Layer& layer);
// What decides whether two such layers run the same operations: type, LFO
// switches and shapes, the oscillators switched on, filter on or off. Equal
// shapes, the same operations.
struct LaneShape {
  // switches: bit k for oscillator k on (kOscillators, all four), then the
  // vibrato's, the tremolo's and the filter's.
  static constexpr std::int32_t kOscillators = 0xF;
  static constexpr std::int32_t kVibrato = 1 << 4;
  static constexpr std::int32_t kTremolo = 1 << 5;
  static constexpr std::int32_t kFilter = 1 << 6;

  std::int32_t type;
  std::int32_t vibratoWave;  // 0 with the vibrato off
  std::int32_t tremoloWave;  // 0 with the tremolo off
  std::int32_t switches;
  bool operator==(const LaneShape&) const = default;
};
LaneShape LaneShapeOf(const Layer& layer);
inline bool SameLaneShape(const Layer& a, const Layer& b) { return LaneShapeOf(a) == LaneShapeOf(b); }

// Renders n frames (at most kMaxBlock) of count layers that run in lanes and
// share a shape, each prepared for the block (PrepareLayer), into their mixed
// values; draws nothing.
void RenderLaneLayers(LaneLayer* layers, int count, std::uint32_t n);
// Draws the values of the layer's wraps in its n frames from the source, in
// frame and slot order, and hands them to the oscillators that wrapped.
void SettleLaneDraws(LaneLayer& lane, std::uint32_t n, RandomSource& random);
// Runs the filters of count generated layers (filter on, each from the
// frames its generators left: values[j] the source, amplitudes[j] the
// amplitude with its guard) over n frames, side by side in lanes; each
// values[j] becomes what its layer adds to its bus, as the layer alone
// computes it, and each filter's state steps on.
void FilterLaneLayers(Layer* const* layers, double* const* values, const double* const* amplitudes, int count,
                      std::uint32_t n);
// out[i] = out[i] + mixed[i], rounded, for n frames.
void AddMixed(const double* mixed, float* out, std::uint32_t n);
// The same with mixed[i] = ((source[i] + guard) * gain) * amplitude[i]: what
// a layer without its filter adds.
void AddGained(const double* source, const double* amplitude, double gain, float* out, std::uint32_t n);

}  // namespace ks
