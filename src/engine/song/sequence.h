// The song's timed events, sorted into play order, and their playback cursor.
#pragma once

#include <cstdint>

namespace ks {

struct Synth;

constexpr std::uint32_t kMaxEvents = 1048576;

enum EventKind : std::uint8_t { kNoteOff = 0x80, kNoteOn = 0x90, kController = 0xB0 };

struct SeqEvent {
  std::uint32_t time;  // samples from the start of playback
  std::uint8_t status;
  std::uint8_t data1;
  std::uint8_t data2;
  std::uint32_t order;  // index within the list that produced it
};

struct Sequence {
  SeqEvent* events;
  std::uint32_t count;
  std::uint32_t cursor;
  std::int32_t clock;
};

// Strict weak ordering: time, then channel, then kind, then order.
bool EventPlaysBefore(const SeqEvent& a, const SeqEvent& b);
void SortEvents(Sequence& sequence);

// Dispatches the events due in [clock, clock + n) and advances the clock.
void AdvanceSequence(Sequence& sequence, Synth& synth, std::uint32_t n);

}  // namespace ks
