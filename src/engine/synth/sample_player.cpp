#include "engine/synth/sample_player.h"

#include "engine/synth/fp.h"
#include "engine/synth/tables.h"

namespace ks {

namespace {

constexpr float kSampleRate = 44100.0f;
constexpr float kBackwards = -0.5f;

// Index of the sample a position falls on (truncated toward zero), or -1 when
// that index lies outside the samples. Positions come from song-given rates and
// loop points, so negative, huge, infinite and NaN values must all land here
// without an out-of-range conversion.
std::int64_t SampleIndex(float position, std::uint32_t count) {
  if (!(position > -1.0f) || !(D(position) < static_cast<double>(count))) return -1;
  return static_cast<std::int64_t>(position);
}

}  // namespace

void ResetSamplePlayer(SamplePlayer& player) {
  player = SamplePlayer{};
  // The table is global and may not be filled yet; refilling writes equal values.
  FillNoteFrequencyTable();
  player.rateScale = F(D(kSampleRate) / D(NoteFrequencyTable[60]));
  player.direction = 1.0f;
}

void StartSamplePlayer(SamplePlayer& player) {
  player.position = 0.0f;
  player.direction = 1.0f;
  player.previousPosition = 0.0f;
}

void UpdateLoopBounds(SamplePlayer& player) {
  player.endPosition = static_cast<float>(player.sampleCount);
  player.wrapLength = static_cast<float>(player.sampleCount);
  if (player.loopMode == kForwardLoop) {
    player.endPosition = static_cast<float>(player.loopEnd);
    // Unsigned on purpose: a start beyond the end makes a loop that never returns.
    player.wrapLength = static_cast<float>(player.loopEnd - player.loopStart);
  } else if (player.loopMode == kPingPongLoop) {
    player.endPosition = static_cast<float>(player.loopEnd);
    player.bounceStart = static_cast<float>(player.loopStart);
  }
}

float WrapPosition(SamplePlayer& player, float p) {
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

void StepSamplePlayer(SamplePlayer& player) {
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
