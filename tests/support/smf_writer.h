// Builds Standard MIDI Files for tests, event by event, so a fixture says
// what it holds; Raw() writes bytes as they are for the malformed cases.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ks::test {

void AppendVlq(std::vector<std::uint8_t>& out, std::uint32_t value);

class SmfTrack {
 public:
  // An event: its delta time, then the bytes given (status and data, or data
  // alone for running status).
  SmfTrack& Event(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes);
  SmfTrack& NoteOn(std::uint32_t delta, int channel, int note, int velocity);
  SmfTrack& NoteOff(std::uint32_t delta, int channel, int note);
  SmfTrack& Controller(std::uint32_t delta, int channel, int controller, int value);
  SmfTrack& Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter);
  SmfTrack& Meta(std::uint32_t delta, std::uint8_t type, std::initializer_list<std::uint8_t> data);
  SmfTrack& Sysex(std::uint32_t delta, std::initializer_list<std::uint8_t> data);
  SmfTrack& EndOfTrack(std::uint32_t delta = 0);
  SmfTrack& Raw(std::initializer_list<std::uint8_t> bytes);

  std::vector<std::uint8_t> bytes;
};

// MThd with the given header fields, then one MTrk chunk per track.
std::vector<std::uint8_t> SmfFile(int format, std::uint16_t division, const std::vector<SmfTrack>& tracks);
// A chunk: four-letter id, big-endian length, body.
void AppendChunk(std::vector<std::uint8_t>& out, const char (&id)[5], const std::vector<std::uint8_t>& body);

}  // namespace ks::test
