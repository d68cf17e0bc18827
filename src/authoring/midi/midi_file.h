// A small, strict reader of Standard MIDI Files (formats 0 and 1): the
// channel messages of every track with their absolute tick and their time
// after the tempo map. MIDI files are untrusted input: every length is
// checked against the bytes that are there, and the first problem is
// reported as "byte N: what".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ks::authoring {

// Larger MIDI files are refused before they are read.
constexpr std::size_t kMaxMidiFileBytes = std::size_t{16} << 20;
// At most this many channel messages are read from one file.
constexpr std::size_t kMaxMidiMessages = 1048576;
// Events must fit the sequencer: below 2^31 samples at 44,100 Hz.
constexpr double kMidiSampleRate = 44100.0;
constexpr double kMidiSampleLimit = 2147483648.0;

struct MidiMessage {
  std::uint64_t tick = 0;   // absolute, in the file's ticks
  double seconds = 0;       // after the tempo map
  std::uint32_t track = 0;
  std::uint32_t position = 0;  // index of the event within its track, meta events included
  std::uint32_t offset = 0;    // byte offset of the event in the file
  std::uint8_t status = 0;     // kind | channel; a note-on of velocity 0 reads as a note-off
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;      // 0 for the one-byte messages (program change, channel pressure)
};

// A tempo in force from a tick on, in microseconds per quarter note.
struct MidiTempo {
  std::uint64_t tick = 0;
  std::uint32_t microsecondsPerQuarter = 500000;
};

struct MidiFile {
  int format = 0;
  int trackCount = 0;
  // Ticks per quarter note, or with the top bit set SMPTE timing: the
  // negated frame rate in the high byte and ticks per frame in the low.
  std::uint16_t division = 0;
  // Ordered by tick, the first at tick 0; one entry per tick (the last change
  // at a tick wins). Empty for SMPTE timing, where tempo events mean nothing.
  std::vector<MidiTempo> tempos;
  // Play order: time, then track, then position in the track.
  std::vector<MidiMessage> messages;
  std::uint32_t sysexCount = 0;  // system exclusive messages skipped
};

bool IsSmpteDivision(std::uint16_t division);
// The length of one tick in samples at 44,100 Hz under a tempo (ignored for
// SMPTE timing, where a tick has one length).
double MidiSamplesPerTick(std::uint16_t division, std::uint32_t microsecondsPerQuarter);

// Reads a whole file. Returns false and sets error ("byte N: what") on the
// first problem; file is then left in an unspecified state.
bool ReadMidiFile(std::span<const std::uint8_t> bytes, MidiFile& file, std::string& error);

}  // namespace ks::authoring
