// Note and controller events: voice allocation, stealing, mono mode and the
// controllers that reach channel and layer parameters.
#pragma once

#include <cstdint>

#include "engine/synth/synth.h"

namespace ks {

void DispatchEvent(Synth& synth, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
void NoteOn(Channel& channel, int note, float velocity);
void NoteOff(Channel& channel, int note);
void StartVoice(Voice& voice, int note, float velocity, const Patch& source);
void SetController(Channel& channel, int controller, int value);
void ApplyPatchController(Channel& channel, int controller, Patch& patch);

}  // namespace ks
