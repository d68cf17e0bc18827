// The second step: samplesPerTick, the tick of every event and the delta
// table, chosen so that each event sounds in the block of its true time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "authoring/midi/midi_mapping.h"

namespace ks::authoring {

// One row of an event list: a delta table index and the differences of the
// event's values from the previous event of the list.
struct EventRow {
  std::uint32_t deltaIndex = 0;
  int value1 = 0;  // note, or controller value
  int value2 = 0;  // velocity (note-on lists only)
};

struct ChannelEventLists {
  int channel = 0;
  std::vector<EventRow> noteOn;
  std::vector<EventRow> noteOff;
  std::vector<std::vector<EventRow>> controllers;  // by synth controller, up to the highest used
};

struct SequencePlan {
  double samplesPerTick = 0;
  std::vector<std::uint32_t> deltas;          // the delta table
  std::vector<ChannelEventLists> channels;    // channels with events, ascending
  // Per input event: its time in samples as the loader computes it.
  std::vector<std::uint32_t> sampleTimes;
  // Events more than 256 frames from their true time; 0 unless the events
  // leave no other choice (many notes of zero length stacked on one key).
  std::uint32_t lateEvents = 0;
};

struct PlanOptions {
  std::vector<TimingGrid> grids;  // the music's own tick lengths, tried first
  // The most delta table entries the delta index streams can address.
  std::uint32_t maxDeltas = 256;
};

// Events in play order. Returns false with error set when they can't be
// written (too many events, or timing that needs more than 1,024 deltas).
bool PlanSequence(std::span<const TimedMessage> events, const PlanOptions& options, SequencePlan& plan,
                  std::string& error);
}  // namespace ks::authoring
