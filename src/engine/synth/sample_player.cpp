#include "engine/synth/sample_player.h"

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"

namespace ks {

namespace {


}  // namespace

void ResetSamplePlayer(SamplePlayer& player) {
  player = SamplePlayer{};
  // The table is global and may not be filled yet; refilling writes equal values.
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

}  // namespace ks
