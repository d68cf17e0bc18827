#include "authoring/midi/live_midi.h"

#include "authoring/midi/midi_mapping.h"
#include "authoring/midi/midi_song.h"

namespace ks::authoring {

namespace {

// General MIDI's controller numbers and its levels before any of them.
constexpr int kVolume = 7;
constexpr int kExpression = 11;
constexpr int kAllSoundOff = 120;
constexpr int kAllNotesOff = 123;
constexpr int kDefaultVolume = 100;
constexpr int kFullExpression = 127;
constexpr int kPedalDown = 64;

// The mapping a MIDI file's routed messages go through: volume x expression
// reaches the synth as the gain controller, and any other controller only
// if the mapping passes it on.
const MidiMapping kMapping = MidiSongMapping();

void Send(SynthSink sink, int status, int channel, int data1, int data2) {
  sink.send(sink.user, {static_cast<std::uint8_t>(status | channel), static_cast<std::uint8_t>(data1),
                        static_cast<std::uint8_t>(data2)});
}

void Release(LiveMidi& midi, SynthSink sink, int channel, int note) {
  midi.sounding[channel][note] = false;
  Send(sink, 0x80, channel, note, 0);
}

void SendMapped(SynthSink sink, int channel, int controller, int value) {
  const int mapped = kMapping.controllers[controller];
  if (mapped != kUnmapped) Send(sink, 0xB0, channel, mapped, value);
}

void SendLevel(const LiveMidi& midi, SynthSink sink, int channel) {
  SendMapped(sink, channel, kGainController,
             MidiGainValue(midi.volume[channel], midi.expression[channel]));
}

void Controller(LiveMidi& midi, SynthSink sink, int channel, int controller, int value) {
  if (controller == kVolume || controller == kExpression) {
    (controller == kVolume ? midi.volume : midi.expression)[channel] = value;
    midi.levelMoved[channel] = true;
    SendLevel(midi, sink, channel);
  } else if (controller == kSustainPedal && channel != kGmDrumChannel) {
    midi.pedalDown[channel] = value >= kPedalDown;
    if (midi.pedalDown[channel]) return;
    for (int note = 0; note < 128; ++note)
      if (midi.held[channel][note]) Release(midi, sink, channel, note);
    midi.held[channel].reset();
  } else if (controller == kAllSoundOff || controller == kAllNotesOff) {
    // What a host sends when its transport stops: nothing may hang, pedal
    // or not.
    for (int note = 0; note < 128; ++note)
      if (midi.sounding[channel][note]) Release(midi, sink, channel, note);
    midi.held[channel].reset();
  } else {
    // Modulation, pan and the rest go only where the mapping sends them:
    // nowhere, for a MIDI file's song.
    SendMapped(sink, channel, controller, value);
  }
}

}  // namespace

void ResetLiveMidi(LiveMidi& midi) {
  midi.volume.fill(kDefaultVolume);
  midi.expression.fill(kFullExpression);
  midi.levelMoved.fill(false);
  midi.pedalDown.fill(false);
  for (auto& notes : midi.sounding) notes.reset();
  for (auto& notes : midi.held) notes.reset();
}

void PlayLiveMidi(LiveMidi& midi, const std::uint8_t* message, std::uint32_t size, SynthSink sink) {
  if (size < 3) return;
  const int kind = message[0] & 0xF0;
  const int channel = message[0] & 0x0F;
  const int data1 = message[1] & 0x7F;
  const int data2 = message[2] & 0x7F;
  if (kind == 0x90 && data2 > 0) {
    // A strike of a key the pedal holds ends the held note first.
    if (midi.held[channel][data1]) {
      midi.held[channel][data1] = false;
      Send(sink, 0x80, channel, data1, 0);
    }
    midi.sounding[channel][data1] = true;
    Send(sink, 0x90, channel, data1, data2);
  } else if (kind == 0x80 || kind == 0x90) {
    if (midi.pedalDown[channel] && channel != kGmDrumChannel) midi.held[channel][data1] = midi.sounding[channel][data1];
    else Release(midi, sink, channel, data1);
  } else if (kind == 0xB0) {
    Controller(midi, sink, channel, data1, data2);
  }
}

void SendLevels(const LiveMidi& midi, SynthSink sink) {
  for (int channel = 0; channel < 16; ++channel)
    if (midi.levelMoved[channel]) SendLevel(midi, sink, channel);
}

}  // namespace ks::authoring
