/*
 * Builds Standard MIDI Files byte by byte. Each track call appends a delta time and an event to
 * the track's bytes and returns the track, so calls can be chained; the raw call appends bytes
 * alone. The file function then wraps the tracks in chunks. Nothing is validated and no
 * end-of-track event is added, so the caller must append it last.
 */
#include "support/smf_writer.h"

namespace ks::test {

// Splits the value into seven-bit groups, lowest first, then writes them highest first with the
// top bit set on all but the last. 480 gives 83 60, and 0 still gives one byte. Five groups are
// enough for 32 bits.
void AppendVlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

SmfTrack& SmfTrack::Event(std::uint32_t delta, std::initializer_list<std::uint8_t> data) {
  AppendVlq(bytes, delta);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

// The channel must be 0 to 15, since higher bits would alter the event kind in the status byte.
SmfTrack& SmfTrack::NoteOn(std::uint32_t delta, int channel, int note, int velocity) {
  return Event(delta, {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note),
                       static_cast<std::uint8_t>(velocity)});
}

SmfTrack& SmfTrack::NoteOff(std::uint32_t delta, int channel, int note) {
  return Event(delta, {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(note), 64});
}

SmfTrack& SmfTrack::Controller(std::uint32_t delta, int channel, int controller, int value) {
  return Event(delta, {static_cast<std::uint8_t>(0xB0 | channel), static_cast<std::uint8_t>(controller),
                       static_cast<std::uint8_t>(value)});
}

// Three bytes, highest first: 500,000 microseconds become 07 A1 20. Bits above the 24th are
// dropped.
SmfTrack& SmfTrack::Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter) {
  return Meta(delta, 0x51,
              {static_cast<std::uint8_t>(microsecondsPerQuarter >> 16), static_cast<std::uint8_t>(microsecondsPerQuarter >> 8),
               static_cast<std::uint8_t>(microsecondsPerQuarter)});
}

SmfTrack& SmfTrack::Meta(std::uint32_t delta, std::uint8_t type, std::initializer_list<std::uint8_t> data) {
  Event(delta, {0xFF, type});
  AppendVlq(bytes, static_cast<std::uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

// The length counts the bytes after F0, so a closing F7 must be part of data.
SmfTrack& SmfTrack::Sysex(std::uint32_t delta, std::initializer_list<std::uint8_t> data) {
  Event(delta, {0xF0});
  AppendVlq(bytes, static_cast<std::uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

SmfTrack& SmfTrack::EndOfTrack(std::uint32_t delta) { return Meta(delta, 0x2F, {}); }

SmfTrack& SmfTrack::Raw(std::initializer_list<std::uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return *this;
}

void AppendChunk(std::vector<std::uint8_t>& out, const char (&id)[5], const std::vector<std::uint8_t>& body) {
  // The array's fifth character is the terminating zero, which does not belong in the file.
  out.insert(out.end(), id, id + 4);
  const auto n = static_cast<std::uint32_t>(body.size());
  // The length is written highest byte first and excludes the eight bytes of id and length.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> SmfFile(int format, std::uint16_t division, const std::vector<SmfTrack>& tracks) {
  std::vector<std::uint8_t> out;
  // The header's track count comes from the list itself, as 16 bits.
  const auto count = static_cast<std::uint16_t>(tracks.size());
  AppendChunk(out, "MThd",
              {0, static_cast<std::uint8_t>(format), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(division >> 8),
               static_cast<std::uint8_t>(division)});
  for (const SmfTrack& t : tracks) AppendChunk(out, "MTrk", t.bytes);
  return out;
}

}  // namespace ks::test
