// Variable-rate player of float samples with linear interpolation, forward or
// ping-pong loops and a gliding rate.
#pragma once

#include <cstdint>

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
float WrapPosition(SamplePlayer& player, float p);
void StepSamplePlayer(SamplePlayer& player);

}  // namespace ks
