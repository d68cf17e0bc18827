// The voice lane kernel's entry points at one vector width. The kernel
// (voice_lanes.inc) is built once per width, each width in a file of its own
// (voice_lanes_width.inc) so that the widths compile side by side.
#pragma once

#include <cstdint>

#include "engine/dsp/oscillator.h"
#include "engine/synth/voice_lanes.h"

namespace ks {

struct VoiceLaneKernels {
  void (*renderLayerGroups)(LaneLayer* layers, int count, std::uint32_t n);
  void (*filterLayerGroups)(Layer* const* layers, double* const* values, const double* const* amplitudes, int count,
                            std::uint32_t n);
  // How many of the n frames they added, a whole register at a time.
  std::uint32_t (*addMixedLanes)(const double* mixed, float* out, std::uint32_t n);
  std::uint32_t (*addGainedLanes)(const double* source, const double* amplitude, double gain, float* out,
                                  std::uint32_t n);
};

// Two lanes to a register, which every processor runs; four and eight
// where the processor has AVX2 and AVX-512.
extern const VoiceLaneKernels kPairVoiceLanes;
#if defined(__x86_64__)
extern const VoiceLaneKernels kQuadVoiceLanes;
extern const VoiceLaneKernels kOctetVoiceLanes;
#endif

// Lanes never hold a smooth-random shape (RunsInLanes keeps it out); its
// code stands in for nothing in the kernel.
template <std::int32_t kWaveform>
constexpr std::int32_t kLaneShape = kWaveform == kWaveSmoothRandom ? kWaveHold : kWaveform;

}  // namespace ks
