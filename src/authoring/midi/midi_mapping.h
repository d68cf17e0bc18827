// The first step of reading a MIDI file into a song: the messages the synth
// can play, their channels, controllers and notes mapped, each at its true
// time in samples, with the tempos the music is written on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "authoring/midi/midi_file.h"

namespace ks::authoring {

constexpr int kUnmapped = -1;
// General MIDI's percussion channel (MIDI channel 10) and sustain pedal.
constexpr int kGmDrumChannel = 9;
constexpr int kSustainPedal = 64;

struct MidiMapping {
  std::array<int, 16> channels;      // synth channel 0..15 per MIDI channel, or kUnmapped
  std::array<int, 128> controllers;  // synth controller 0..127 per MIDI controller, or kUnmapped
  std::array<int, 16> transpose;     // semitones per MIDI channel
  // Every MIDI channel to the synth channel of its number, no controllers.
  MidiMapping();
};

// Messages left out of the import, by why.
struct MidiDrops {
  std::uint32_t pitchBends = 0;
  std::uint32_t programChanges = 0;
  std::uint32_t aftertouch = 0;           // key and channel pressure
  std::uint32_t unmappedChannel = 0;      // notes and controllers of channels the mapping leaves out
  std::uint32_t unmappedController = 0;   // controllers the mapping leaves out
  std::uint32_t notesOutOfRange = 0;      // notes moved outside 0..127 by a transpose
  std::uint32_t sysex = 0;
  std::uint32_t Total() const;
};

// "3 pitch bends, 1 program change, ..." naming only the kinds that
// occurred; empty when nothing was dropped.
std::string DropSummary(const MidiDrops& drops);

// One kind of message left out, for summaries like the one above.
struct CountedKind {
  std::uint32_t count;
  const char* one;    // "pitch bend"
  const char* many;   // "pitch bends"
  const std::vector<int>* numbers = nullptr;  // which ones, listed in brackets
};
// "n one" or "n many".
std::string Plural(std::uint32_t n, const char* one, const char* many);
// The kinds that occurred, separated by commas.
std::string CountList(std::span<const CountedKind> kinds);

// One event for the synth, at its true time.
struct TimedMessage {
  double time = 0;  // samples from the start, not rounded
  std::uint8_t channel = 0;
  std::uint8_t kind = 0;   // 0x80, 0x90 or 0xB0
  std::uint8_t data1 = 0;  // note, or synth controller number
  std::uint8_t data2 = 0;  // velocity 1..127 (0 for note-offs), or controller value
};

// A tick length the music is written on: samples per MIDI tick under one
// tempo, and how many such ticks make a quarter note (0 when unknown).
struct TimingGrid {
  double samplesPerTick = 0;
  std::uint32_t ticksPerQuarter = 0;
  std::uint32_t weight = 0;  // events written at this tempo
};

struct MappedMidi {
  std::vector<TimedMessage> events;  // in the file's play order
  std::vector<TimingGrid> grids;     // the file's tempos, most used first
  MidiDrops drops;
};

MappedMidi MapMidiFile(const MidiFile& file, const MidiMapping& mapping);

// The sustain pedal (controller 64) as note timing, on every channel but
// percussionChannel: a note-off while the pedal is down waits for the
// pedal's release or for the key's next strike, and notes still held at the
// end stop with the last message. The pedal's own messages are taken out.
MidiFile ApplySustainPedal(const MidiFile& file, int percussionChannel);
}  // namespace ks::authoring
