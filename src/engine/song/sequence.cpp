#include "engine/song/sequence.h"

#include <algorithm>

#include "engine/synth/dispatch.h"

namespace ks {

bool EventPlaysBefore(const SeqEvent& a, const SeqEvent& b) {
  if (a.time != b.time) return a.time < b.time;
  // Events of different channels at one time may play in either order;
  // ordering them by channel makes the comparison a strict weak ordering.
  const int channelA = a.status & 0x0F;
  const int channelB = b.status & 0x0F;
  if (channelA != channelB) return channelA < channelB;
  // Note-offs before note-ons before controller changes.
  const int kindA = a.status >> 4;
  const int kindB = b.status >> 4;
  if (kindA != kindB) return kindA < kindB;
  return a.order < b.order;
}

void SortEvents(Sequence& sequence) {
  std::sort(sequence.events, sequence.events + sequence.count, EventPlaysBefore);
}

void AdvanceSequence(Sequence& sequence, Synth& synth, std::uint32_t n) {
  // The clock wraps rather than overflowing; event times stay below 2^31.
  const auto end = static_cast<std::int32_t>(static_cast<std::uint32_t>(sequence.clock) + n);
  while (sequence.cursor < sequence.count) {
    const SeqEvent& e = sequence.events[sequence.cursor];
    const auto time = static_cast<std::int32_t>(e.time);
    if (time >= sequence.clock) {
      if (time >= end) break;
      DispatchEvent(synth, e.status, e.data1, e.data2);
    }
    ++sequence.cursor;
  }
  sequence.clock = end;
}

}  // namespace ks
