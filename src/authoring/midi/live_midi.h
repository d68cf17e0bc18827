// MIDI played live onto a synth's channels, MIDI channel n on synth channel
// n, with the controllers mapped as a whole MIDI file's song maps them:
// volume and expression become the channel gain controller, the sustain
// pedal holds note-offs (not on the drum channel), all notes off and all
// sound off end the channel's notes, and controllers the synth has no use
// for are dropped. Used by `kilosynth live` and the LV2 instrument.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace ks::authoring {

// What the synth hears: a note-off (0x80), note-on (0x90) or controller
// (0xB0) status with the channel, and its two data bytes.
struct SynthMessage {
  std::uint8_t status;
  std::uint8_t data1;
  std::uint8_t data2;
};

// Where the synth's messages go.
struct SynthSink {
  void (*send)(void* user, SynthMessage message);
  void* user;
};

struct LiveMidi {
  std::array<int, 16> volume;
  std::array<int, 16> expression;
  std::array<bool, 16> levelMoved;  // volume or expression came since the start
  std::array<bool, 16> pedalDown;
  std::array<std::bitset<128>, 16> sounding;  // note-ons not yet released
  std::array<std::bitset<128>, 16> held;      // note-offs waiting for the pedal
};

void ResetLiveMidi(LiveMidi& midi);
// One MIDI message of size bytes; anything but notes and controllers is
// ignored. Allocates nothing: it runs on audio threads.
void PlayLiveMidi(LiveMidi& midi, const std::uint8_t* message, std::uint32_t size, SynthSink sink);
// A newly loaded song hears the levels set so far.
void SendLevels(const LiveMidi& midi, SynthSink sink);

}  // namespace ks::authoring
