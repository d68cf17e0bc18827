// Variable-rate player of float samples with linear interpolation, forward or
// ping-pong loops and a gliding rate.
#pragma once

#include <cstdint>

#include "engine/dsp/fp.h"

namespace ks {

struct ObjectRecord;

enum LoopMode : std::uint32_t { kNoLoop = 0, kForwardLoop = 1, kPingPongLoop = 2 };

struct SamplePlayer {
  float rateScale;
  std::uint32_t loopStart;
  std::uint32_t loopEnd;
  std::uint32_t loopMode;
  const ObjectRecord* source;
  float* samples;  // owned by the Channel's Patch (or an object), shared by voice copies
  std::uint32_t sampleCount;
  float output;
  std::int32_t glideOn;
  float glideCoef;
  float targetStep;
  float step;
  float position;
  float wrapLength;
  float bounceStart;
  float endPosition;
  float direction;
  float previousPosition;
};

void ResetSamplePlayer(SamplePlayer& player);
void StartSamplePlayer(SamplePlayer& player);
void UpdateLoopBounds(SamplePlayer& player);
// Inline (defined below), like every per-frame step.
inline float WrapPosition(SamplePlayer& player, float p);
inline void StepSamplePlayer(SamplePlayer& player);

namespace sample_player_detail {

// Index of the sample a position falls on (truncated toward zero), or -1 when
// that index lies outside the samples. Positions come from song-given rates and
// loop points, so negative, huge, infinite and NaN values must all land here
// without an out-of-range conversion.
inline std::int64_t SampleIndex(float position, std::uint32_t count) {
  if (!(position > -1.0f) || !(D(position) < static_cast<double>(count))) return -1;
  return static_cast<std::int64_t>(position);
}

}  // namespace sample_player_detail

inline float WrapPosition(SamplePlayer& player, float p) {
  constexpr float kBackwards = -0.5f;
  if (player.loopMode == kForwardLoop) {
    if (p >= player.endPosition) {
      player.direction = 1.0f;
      return F(D(p) - D(player.wrapLength));
    }
  } else if (player.loopMode == kPingPongLoop) {
    if (p > player.endPosition) {
      player.direction = -1.0f;
      return player.endPosition;
    }
    if (player.direction < kBackwards && p < player.bounceStart) {
      player.direction = 1.0f;
      return player.bounceStart;
    }
  }
  return p;
}

inline void StepSamplePlayer(SamplePlayer& player) {
  using sample_player_detail::SampleIndex;
  if (player.samples == nullptr) return;

  player.position = WrapPosition(player, player.position);

  // The partner of the interpolation is the sample at the current (wrapped)
  // position, not the next one: across a wrap or a turn it is where playback
  // continues.
  double out = 0.0;
  const std::int64_t i = SampleIndex(player.previousPosition, player.sampleCount);
  if (i >= 0) {
    const double f = D(player.previousPosition) - static_cast<double>(i);
    const std::int64_t j = SampleIndex(player.position, player.sampleCount);
    const double partner = j >= 0 ? D(player.samples[j]) : 0.0;
    out = (1.0 - f) * D(player.samples[i]) + f * partner;
  }
  player.output = F(out);

  player.previousPosition = player.position;
  if (player.glideOn != 0) {
    player.step = F(D(player.step) + (D(player.targetStep) - D(player.step)) * D(player.glideCoef));
  } else {
    player.step = player.targetStep;
  }
  player.position = F(D(player.position) + D(player.direction) * D(player.step));
}

}  // namespace ks
