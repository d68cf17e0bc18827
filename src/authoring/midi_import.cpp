/*
 * Imports a MIDI file named in the song text and rewrites its sequence as event list commands.
 * ResolveOne drives the chain: the parsed messages are mapped to synth channels, notes and
 * controllers with times in samples, PlanSequence chooses a tick length, and SequenceCommands
 * turns the plan into YAML. The choice is a search in which Planner evaluates candidate lengths
 * into Trials, Better ranks them, and the winner alone is built. Build reads the ticks that
 * Evaluate stored, so a Trial must be evaluated first. Planning reports failure through a bool and
 * a text, which the YAML layer throws as a CompileFailure with a position.
 */
#include "authoring/midi_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "authoring/compile_failure.h"
#include "authoring/song_resolve.h"
#include "engine/song/commands.h"
#include "engine/song/schema.h"

namespace ks::authoring {
namespace {

constexpr double kBlock = 256;  // frames the sequencer dispatches at once
// A note-off one tick after its note-on then lands at least one sample
// after it, so a note of zero length still starts before it ends.
constexpr double kMinSamplesPerTick = 2;
// Every block then holds at least one tick.
constexpr double kMaxSamplesPerTick = 256;
// The largest delta 24 bits can hold, 16,777,215 ticks.
constexpr std::int64_t kMaxDelta = 0xFFFFFF;
// Each kind's rows share one set of streams.
constexpr std::size_t kMaxRowsPerKind = kMaxStreamLength;
// MapMidiFile sorts grids by weight, so this cap keeps the tempos that govern the most events.
constexpr std::size_t kMaxGridsTried = 4;
// A grid with up to this many multiples in range is tried in full. Above that, half the number
// goes to bar divisors and about half to an even spread.
constexpr std::int64_t kMaxMultiplesTried = 96;
// Round tick lengths for music whose tempo changes too often for any grid.
constexpr double kPlainTickLengths[] = {256, 240, 224, 192, 160, 128, 96, 64, 48, 32, 24, 16, 8, 4, 2};

// --- choosing ticks ----------------------------------------------------------

// The first tick whose sample (ticks x samplesPerTick, truncated, as the
// loader computes it) is at or after a whole sample number.
std::int64_t FirstTickFrom(double sample, double samplesPerTick) {
  // The rounded division can put the first guess a tick off, so the loops test the product itself.
  // With 100 samples a tick, sample 256 gives tick 3, since 200 is too early and 300 is not.
  // Truncation doesn't matter here, because a product reaches a whole number exactly when its
  // truncated value does.
  auto k = static_cast<std::int64_t>(std::ceil(sample / samplesPerTick));
  while (k > 0 && static_cast<double>(k - 1) * samplesPerTick >= sample) --k;
  while (static_cast<double>(k) * samplesPerTick < sample) ++k;
  return k;
}

// The outcome of one tick length. The caller sets samplesPerTick and Evaluate overwrites the rest,
// so one object can serve many candidates.
struct Trial {
  double samplesPerTick = 0;
  bool usable = false;  // deltas fit 24 bits and the table 1,024 entries; times below 2^31
  // The number of different deltas over all lists, which is the size of the table Build would
  // write.
  std::uint32_t distinct = 0;
  std::uint32_t late = 0;    // events 256 frames or more from their time
  std::uint32_t misses = 0;  // events outside the block of their time
  double totalError = 0;
  // One tick for each input event, at the event's own index and not by list.
  std::vector<std::int64_t> ticks;
};

// Lists of one channel and kind, events in play order; keyed so that the
// map runs channel by channel: note-ons, note-offs, then controllers.
using ListKey = std::uint32_t;
// Each channel takes 130 slots: two for notes and 128 for controllers. Controller 7 on channel 1
// gives 130 + 9 = 139, and Build gets both back by division and remainder. A data1 above 127 would
// run into the next channel, so PlanSequence checks the range first.
ListKey KeyOf(const TimedMessage& e) {
  const std::uint32_t slot = e.kind == 0x90 ? 0 : e.kind == 0x80 ? 1 : 2 + e.data1;
  return std::uint32_t{e.channel} * 130 + slot;
}

// The ticks whose samples lie in one event's block.
struct Window {
  // Both ends are included, and last is never below first.
  std::int64_t first;
  std::int64_t last;
};

// Holds a view of the events and not a copy, so they must outlive the planner. The lists are
// filled once and stay in play order, which lets the same planner evaluate any number of tick
// lengths.
class Planner {
 public:
  explicit Planner(std::span<const TimedMessage> events) : events_(events) {
    for (std::uint32_t i = 0; i < events.size(); ++i) lists_[KeyOf(events[i])].push_back(i);
  }

  // Places each event, repairs the order on each key and then measures. The measuring comes last
  // because the repair moves ticks and so changes errors and deltas.
  void Evaluate(Trial& trial) const {
    const double spt = trial.samplesPerTick;
    const std::size_t n = events_.size();
    trial.ticks.resize(n);
    // Each event's tick is the nearest to its time among the ticks whose
    // sample (after the loader's step back, for a note-off) lies in the same
    // block as that time.
    std::vector<Window> window(n);
    for (std::size_t i = 0; i < n; ++i) {
      const TimedMessage& e = events_[i];
      const double block = std::floor(e.time / kBlock) * kBlock;
      const bool off = e.kind == 0x80;
      // The loader plays a note-off one sample early, so its range before that step is shifted by
      // one: samples 257 to 512 end up in the block 256 to 511. Sample 0 has no step back, so the
      // first block keeps its low end at 0.
      const double low = off && block > 0 ? block + 1 : block;
      const double high = off ? block + kBlock + 1 : block + kBlock;
      const std::int64_t first = FirstTickFrom(low, spt);
      // The high bound is excluded, hence the minus one. The max keeps the range from being empty,
      // as std::clamp requires.
      const std::int64_t last = std::max(first, FirstTickFrom(high, spt) - 1);
      // A note-off aims one sample past its time, so that the step back lands on it.
      const auto nearest = static_cast<std::int64_t>(std::llround((off ? e.time + 1 : e.time) / spt));
      window[i] = {first, last};
      trial.ticks[i] = std::clamp(nearest, first, last);
    }
    KeepNoteOrder(window, trial.ticks);

    trial.usable = true;
    trial.late = 0;
    trial.misses = 0;
    trial.totalError = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Repeats the arithmetic of Build's sampleTimes. If the two differed, the errors measured
      // here would not be those of the plan.
      double sample = std::trunc(static_cast<double>(trial.ticks[i]) * spt);
      if (events_[i].kind == 0x80 && sample > 0) sample -= 1;
      // Rounding to a tick can carry an event near the end past the limit, even though its own
      // time was below it.
      if (!(sample < kMidiSampleLimit)) trial.usable = false;
      const double error = std::fabs(sample - events_[i].time);
      if (error >= kBlock) ++trial.late;
      // A miss need not be late: an event due at 255 that plays at 256 is in the wrong block but
      // one sample off. An error of a whole block or more counts as both.
      if (std::floor(sample / kBlock) != std::floor(events_[i].time / kBlock)) ++trial.misses;
      trial.totalError += error;
    }

    std::vector<std::int64_t> deltas;
    deltas.reserve(n);
    std::vector<std::uint32_t> order;
    for (const auto& [key, list] : lists_) {
      Order(list, trial.ticks, order);
      // Each list starts again from tick 0, so its first delta is the absolute tick of its first
      // event.
      std::int64_t previous = 0;
      for (std::uint32_t i : order) {
        const std::int64_t d = trial.ticks[i] - previous;
        // Order sorts by tick and no tick is below 0, so a delta can't be negative and needs only
        // this upper check.
        if (d > kMaxDelta) trial.usable = false;
        deltas.push_back(d);
        previous = trial.ticks[i];
      }
    }
    std::sort(deltas.begin(), deltas.end());
    // Deltas 0, 0, 480, 480 and 960 count as 3, since equal ones share a table entry.
    trial.distinct = static_cast<std::uint32_t>(std::unique(deltas.begin(), deltas.end()) - deltas.begin());
    // This is the format's own limit. The smaller capacity in PlanOptions doesn't make a trial
    // unusable and only counts in Better.
    if (trial.distinct > kMaxDeltaTable) trial.usable = false;
  }

  // Expects a usable trial, whose limits make the casts to 32 bits exact, and an empty plan, since
  // deltas and channels are appended.
  void Build(const Trial& trial, SequencePlan& plan) const {
    plan.samplesPerTick = trial.samplesPerTick;
    plan.lateEvents = trial.late;
    plan.sampleTimes.resize(events_.size());
    for (std::size_t i = 0; i < events_.size(); ++i) {
      auto sample = static_cast<std::uint32_t>(std::trunc(static_cast<double>(trial.ticks[i]) * trial.samplesPerTick));
      if (events_[i].kind == 0x80 && sample > 0) --sample;
      plan.sampleTimes[i] = sample;
    }

    std::vector<std::uint32_t>& table = plan.deltas;
    std::vector<std::uint32_t> order;
    // The deltas are collected in a pass of their own, because a row's index is known only once
    // the table is sorted and rid of duplicates.
    for (const auto& [key, list] : lists_) {
      Order(list, trial.ticks, order);
      std::int64_t previous = 0;
      for (std::uint32_t i : order) {
        table.push_back(static_cast<std::uint32_t>(trial.ticks[i] - previous));
        previous = trial.ticks[i];
      }
    }
    std::sort(table.begin(), table.end());
    table.erase(std::unique(table.begin(), table.end()), table.end());

    for (const auto& [key, list] : lists_) {
      const int channel = static_cast<int>(key / 130);
      const std::uint32_t slot = key % 130;
      // Keys ascend by channel, so the lists of one channel are adjacent and comparing with the
      // last entry is enough.
      if (plan.channels.empty() || plan.channels.back().channel != channel) {
        plan.channels.emplace_back();
        plan.channels.back().channel = channel;
      }
      ChannelEventLists& lists = plan.channels.back();
      std::vector<EventRow>* rows = &lists.noteOn;
      if (slot == 1) rows = &lists.noteOff;
      if (slot >= 2) {
        // Controller c has slot c + 2, so the resize makes c + 1 lists and the last one is its
        // own: slot 9 gives 8 lists and index 7. Slots ascend within a channel, so this never
        // shrinks the vector, and unused controllers below keep empty lists.
        lists.controllers.resize(slot - 1);
        rows = &lists.controllers.back();
      }
      Order(list, trial.ticks, order);
      std::int64_t previousTick = 0;
      int previous1 = 0;
      int previous2 = 0;
      for (std::uint32_t i : order) {
        const TimedMessage& e = events_[i];
        const auto delta = static_cast<std::uint32_t>(trial.ticks[i] - previousTick);
        // Values are stored as differences starting from 0. Note-ons of 60 at velocity 100 and
        // then 64 at 90 become 60, 100 and 4, -10. A controller list has its number in the key, so
        // its row carries the value instead.
        const int value1 = e.kind == 0xB0 ? e.data2 : e.data1;
        const int value2 = e.kind == 0x90 ? e.data2 : 0;
        // Each delta was put in the table by the pass above from the same ticks, so the search
        // finds an exact match.
        rows->push_back({static_cast<std::uint32_t>(std::lower_bound(table.begin(), table.end(), delta) - table.begin()),
                         value1 - previous1, value2 - previous2});
        previousTick = trial.ticks[i];
        previous1 = value1;
        previous2 = value2;
      }
    }
  }

 private:
  // The synth answers a note-off by releasing whatever voice holds the note,
  // so each key's note-ons and note-offs must reach it in the file's order.
  // Equal samples play note-offs first, so a note-off needs a later tick
  // than the note-on it ends, and a note-on no earlier tick than the
  // note-off before it. An event too early for that moves up within its
  // block, or else the event before it moves down within its own; only when
  // neither can does an event leave its block.
  void KeepNoteOrder(const std::vector<Window>& window, std::vector<std::int64_t>& ticks) const {
    // The latest note event seen on one key of one channel; an index of -1 means none yet.
    struct Last {
      std::int64_t index = -1;
      std::int64_t floor = 0;  // the lowest tick that event may still take
    };
    // One entry for each of the 2,048 pairs of channel and key. The channel must be at most 15,
    // which PlanSequence has checked.
    std::vector<Last> last(16 * 128);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const TimedMessage& e = events_[i];
      if (e.kind == 0xB0) continue;
      Last& key = last[e.channel * 128u + (e.data1 & 0x7F)];
      std::int64_t need = window[i].first;
      if (key.index >= 0) {
        const auto j = static_cast<std::size_t>(key.index);
        // Only a note-off that follows a note-on needs a strictly later tick; any other pair may
        // share one.
        const std::int64_t gap = events_[j].kind == 0x90 && e.kind == 0x80 ? 1 : 0;
        if (ticks[i] < ticks[j] + gap) {
          // With 256 samples a tick, a note starting and ending at sample 100 has both events at
          // tick 0. The note-off's window is 0 to 1, so it moves to tick 1, which plays at 256 - 1
          // = 255, still in the first block.
          if (ticks[j] + gap <= window[i].last) {
            ticks[i] = ticks[j] + gap;
          } else if (ticks[i] - gap >= key.floor) {
            // The floor covers both the earlier event's own block and its order after the event
            // before it, so this move can't undo a pair already settled.
            ticks[j] = ticks[i] - gap;
          } else {
            // No room on either side: order wins over timing, and the event moves past its window.
            // Evaluate then counts it as a miss, and as late if it is far enough off.
            ticks[i] = ticks[j] + gap;
          }
        }
        // Uses the earlier event's tick after any move, so the floor passed on holds against its
        // final place so far.
        need = std::max(need, ticks[j] + gap);
      }
      key.index = static_cast<std::int64_t>(i);
      key.floor = need;
    }
  }

  // A list's events by tick, keeping play order among equal ticks.
  static void Order(const std::vector<std::uint32_t>& list, const std::vector<std::int64_t>& ticks,
                    std::vector<std::uint32_t>& order) {
    // Sorting is needed because KeepNoteOrder works by key and can move an event past one of
    // another key in the same list, which would give a negative delta. The copy leaves the list in
    // play order for the next trial.
    order = list;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ticks[a] < ticks[b]; });
  }

  std::span<const TimedMessage> events_;
  std::map<ListKey, std::vector<std::uint32_t>> lists_;
};

// Compares the criteria strictly in turn. With room for 256 deltas, a trial with 200 beats one
// with 300 even if it has more late events. A full tie returns false, so PlanSequence keeps the
// candidate it tried first.
bool Better(const Trial& a, const Trial& b, std::uint32_t maxDeltas) {
  if (a.usable != b.usable) return a.usable;
  const bool aFits = a.distinct <= maxDeltas;
  const bool bFits = b.distinct <= maxDeltas;
  if (aFits != bFits) return aFits;
  if (a.late != b.late) return a.late < b.late;
  if (a.misses != b.misses) return a.misses < b.misses;
  if (a.distinct != b.distinct) return a.distinct < b.distinct;
  return a.totalError < b.totalError;
}

// Tick lengths to try: multiples of the music's own ticks first (so that
// the tick deltas repeat the rhythm's few values), then round lengths.
std::vector<double> Candidates(const std::vector<TimingGrid>& grids) {
  std::vector<double> out;
  // Leaves out lengths outside the range and exact repeats. A repeat keeps its first place, which
  // matters because ties go to the earlier candidate.
  const auto add = [&](double spt) {
    if (spt >= kMinSamplesPerTick && spt <= kMaxSamplesPerTick && std::find(out.begin(), out.end(), spt) == out.end())
      out.push_back(spt);
  };
  for (std::size_t g = 0; g < grids.size() && g < kMaxGridsTried; ++g) {
    const double unit = grids[g].samplesPerTick;
    // Also skips a length that isn't a number, and keeps 0 out of the divisions below.
    if (!(unit > 0)) continue;
    // A unit of 20 samples gives multiples 1 to 12, or 20 to 240 samples a tick. A unit of 0.5
    // gives 4 to 512, too many to try in full.
    const auto lowest = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(kMinSamplesPerTick / unit)));
    const auto highest = static_cast<std::int64_t>(std::floor(kMaxSamplesPerTick / unit));
    if (highest - lowest < kMaxMultiplesTried) {
      for (std::int64_t m = lowest; m <= highest; ++m) add(static_cast<double>(m) * unit);
      continue;
    }
    // Very short ticks: the coarsest subdivisions of a bar of three or four
    // quarter notes, and a spread of multiples between them.
    const std::int64_t bar = std::int64_t{12} * grids[g].ticksPerQuarter;
    std::vector<std::int64_t> divisors;
    // Divisors come in pairs, so the loop can stop at the square root. A grid with 0 ticks a
    // quarter, as for SMPTE time, has a bar of 0 and finds none, which leaves it the spread alone.
    for (std::int64_t d = 1; d * d <= bar; ++d) {
      if (bar % d != 0) continue;
      for (std::int64_t m : {d, bar / d})
        if (m >= lowest && m <= highest) divisors.push_back(m);
    }
    std::sort(divisors.begin(), divisors.end(), std::greater<>());
    // They are sorted from the largest down, so the cut drops the finest. The min keeps resize
    // from adding zeros.
    divisors.resize(std::min<std::size_t>(divisors.size(), kMaxMultiplesTried / 2));
    for (std::int64_t m : divisors) add(static_cast<double>(m) * unit);
    // The ratio leads from lowest to highest in 48 equal steps: from 4 to 1,024 it is 256 to the
    // power 1/48, about 1.12. It is above 1 because highest exceeds lowest here, so the loop ends.
    const double ratio = std::pow(static_cast<double>(highest) / static_cast<double>(lowest), 2.0 / kMaxMultiplesTried);
    // Each value is rounded down to a whole multiple, and add drops those that then coincide.
    for (double m = static_cast<double>(lowest); m <= static_cast<double>(highest); m *= ratio)
      add(std::floor(m) * unit);
  }
  // These lie within the range, so the result is never empty and PlanSequence has at least one
  // trial to judge.
  for (double spt : kPlainTickLengths) add(spt);
  return out;
}

}  // namespace

// By default each channel maps to itself, no controller is passed on and notes keep their pitch.
MidiMapping::MidiMapping() {
  for (int c = 0; c < 16; ++c) channels[c] = c;
  controllers.fill(kUnmapped);
  transpose.fill(0);
}

std::uint32_t MidiDrops::Total() const {
  return pitchBends + programChanges + aftertouch + unmappedChannel + unmappedController + notesOutOfRange + sysex;
}

std::string Plural(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Kinds with a count of 0 are left out, so the text is empty when nothing was counted. Three pitch
// bends and one sysex message read "3 pitch bends, 1 sysex message"; a kind's numbers follow in
// brackets.
std::string CountList(std::span<const CountedKind> kinds) {
  std::string text;
  for (const CountedKind& k : kinds) {
    if (k.count == 0) continue;
    if (!text.empty()) text += ", ";
    text += Plural(k.count, k.one, k.many);
    if (k.numbers != nullptr && !k.numbers->empty()) {
      text += " (";
      for (std::size_t i = 0; i < k.numbers->size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string((*k.numbers)[i]);
      text += ")";
    }
  }
  return text;
}

std::string DropSummary(const MidiDrops& drops) {
  const CountedKind kinds[] = {
      {drops.pitchBends, "pitch bend", "pitch bends"},
      {drops.programChanges, "program change", "program changes"},
      {drops.aftertouch, "aftertouch message", "aftertouch messages"},
      {drops.unmappedChannel, "message on an unmapped channel", "messages on unmapped channels"},
      {drops.unmappedController, "change of an unmapped controller", "changes of unmapped controllers"},
      {drops.notesOutOfRange, "note transposed out of 0..127", "notes transposed out of 0..127"},
      {drops.sysex, "sysex message", "sysex messages"},
  };
  return CountList(kinds);
}

// Turns the messages into events in one pass and tallies what it leaves out. The same pass weighs
// each tempo by the events that play under it, which later decides whose grid is tried first.
MappedMidi MapMidiFile(const MidiFile& file, const MidiMapping& mapping) {
  MappedMidi out;
  out.drops.sysex = file.sysexCount;
  std::map<std::uint32_t, std::uint32_t> weights;  // events by tempo
  // The region only moves forward, so this relies on messages and tempos both coming in rising
  // tick order. A tempo change on the same tick as a message already applies to it.
  std::size_t region = 0;
  for (const MidiMessage& m : file.messages) {
    const std::uint8_t kind = m.status & 0xF0;
    const int midiChannel = m.status & 0x0F;
    // The continue statements go on to the next message, so the code after the switch sees only
    // notes and controllers.
    switch (kind) {
      case 0xE0: ++out.drops.pitchBends; continue;
      case 0xC0: ++out.drops.programChanges; continue;
      case 0xA0:
      case 0xD0: ++out.drops.aftertouch; continue;
      default: break;
    }
    const int channel = mapping.channels[midiChannel];
    if (channel < 0 || channel > 15) {
      ++out.drops.unmappedChannel;
      continue;
    }
    TimedMessage e;
    e.time = m.seconds * kMidiSampleRate;
    e.channel = static_cast<std::uint8_t>(channel);
    e.kind = kind;
    if (kind == 0xB0) {
      const int controller = mapping.controllers[m.data1 & 0x7F];
      if (controller < 0 || controller > 127) {
        ++out.drops.unmappedController;
        continue;
      }
      e.data1 = static_cast<std::uint8_t>(controller);
      e.data2 = m.data2;
    } else {
      // The transpose goes by the file's channel, not the synth's, so two MIDI channels sent to
      // one synth channel can be shifted differently. Note 120 raised by 12 would be 132 and is
      // dropped.
      const int note = m.data1 + mapping.transpose[midiChannel];
      if (note < 0 || note > 127) {
        // Its note-off goes the same way without being counted again.
        if (kind == 0x90) ++out.drops.notesOutOfRange;
        continue;
      }
      e.data1 = static_cast<std::uint8_t>(note);
      // The release velocity of a note-off is discarded.
      e.data2 = kind == 0x90 ? m.data2 : 0;
    }
    out.events.push_back(e);
    // SMPTE ticks have a fixed length in seconds, so tempo has no part in the grid and needs no
    // weights.
    if (IsSmpteDivision(file.division)) continue;
    while (region + 1 < file.tempos.size() && file.tempos[region + 1].tick <= m.tick) ++region;
    // Dropped messages never get here, so they don't make a tempo look more important.
    if (region < file.tempos.size()) ++weights[file.tempos[region].microsecondsPerQuarter];
  }

  if (IsSmpteDivision(file.division)) {
    out.grids.push_back({MidiSamplesPerTick(file.division, 0), 0, static_cast<std::uint32_t>(out.events.size())});
  } else {
    // Weights are kept by tempo value, so a tempo that returns later in the piece adds to the same
    // grid.
    for (const auto& [tempo, weight] : weights)
      out.grids.push_back({MidiSamplesPerTick(file.division, tempo), file.division, weight});
    // The heaviest goes first because Candidates takes only the leading grids. Equal weights stay
    // in the map's order, shortest quarter note first.
    std::stable_sort(out.grids.begin(), out.grids.end(),
                     [](const TimingGrid& a, const TimingGrid& b) { return a.weight > b.weight; });
  }
  return out;
}

// Checks the input, tries each candidate length and builds the best. The plan is cleared at the
// start and filled only at the end, so it is empty after a failure.
bool PlanSequence(std::span<const TimedMessage> events, const PlanOptions& options, SequencePlan& plan,
                  std::string& error) {
  plan = SequencePlan{};
  std::size_t perKind[3] = {};
  for (const TimedMessage& e : events) {
    // The planner depends on these ranges: channel and data1 form list keys and table indexes, and
    // the block arithmetic needs times of 0 or more. The negated time test also refuses a value
    // that isn't a number.
    if (!(e.time >= 0 && e.time < kMidiSampleLimit) || e.channel > 15 || e.data1 > 127 || e.data2 > 127 ||
        (e.kind != 0x80 && e.kind != 0x90 && e.kind != 0xB0)) {
      error = "an event is outside what the sequencer holds (channel 0..15, values 0..127, time below 2^31 samples)";
      return false;
    }
    ++perKind[e.kind == 0x90 ? 0 : e.kind == 0x80 ? 1 : 2];
  }
  static const char* const kKindNames[3] = {"note-ons", "note-offs", "controller changes"};
  for (int k = 0; k < 3; ++k) {
    // The limit holds for a kind over all channels together, not for a single list.
    if (perKind[k] > kMaxRowsPerKind) {
      error = std::to_string(perKind[k]) + " " + kKindNames[k] + " are more than the 65,535 a song holds";
      return false;
    }
  }

  const Planner planner(events);
  Trial best;
  best.samplesPerTick = kMaxSamplesPerTick;
  bool found = false;
  Trial trial;
  for (double spt : Candidates(options.grids)) {
    trial.samplesPerTick = spt;
    planner.Evaluate(trial);
    // The first trial is taken without comparison, because best has not been evaluated yet.
    if (!found || Better(trial, best, options.maxDeltas)) {
      // Swapping keeps both tick buffers allocated, and the loser is overwritten by the next
      // Evaluate.
      std::swap(best, trial);
      found = true;
    }
  }
  // Success here means the hard limits hold. The table may still exceed options.maxDeltas when no
  // candidate fits it, so the caller has to compare the sizes.
  if (!best.usable) {
    error = "no tick length fits the events' timing into 1,024 delta table entries of 24 bits";
    return false;
  }
  planner.Build(best, plan);
  return true;
}

// Seventeen significant digits bring back the same double when read. The ticks were fitted to this
// exact length, and a rounded one could move late events into other blocks.
std::string SamplesPerTickText(double samplesPerTick) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", samplesPerTick);
  return text;
}

// Puts the delta table ahead of the channels whose rows index it. A plan without events gives an
// empty list.
YAML::Node SequenceCommands(const SequencePlan& plan) {
  const auto command = [](const char* key, const YAML::Node& body) {
    YAML::Node c(YAML::NodeType::Map);
    c[key] = body;
    return c;
  };
  // Note-on rows have three numbers; the other lists pass a width of 2, which leaves out the
  // unused second value. An empty list gives an empty mapping with no events key.
  const auto rows = [](const std::vector<EventRow>& list, int width) {
    YAML::Node body(YAML::NodeType::Map);
    if (list.empty()) return body;
    YAML::Node events(YAML::NodeType::Sequence);
    for (const EventRow& r : list) {
      YAML::Node row(YAML::NodeType::Sequence);
      row.SetStyle(YAML::EmitterStyle::Flow);
      row.push_back(r.deltaIndex);
      row.push_back(r.value1);
      if (width == 3) row.push_back(r.value2);
      events.push_back(row);
    }
    body["events"] = events;
    return body;
  };

  YAML::Node list(YAML::NodeType::Sequence);
  if (!plan.deltas.empty()) {
    YAML::Node deltas(YAML::NodeType::Sequence);
    deltas.SetStyle(YAML::EmitterStyle::Flow);
    for (std::uint32_t d : plan.deltas) deltas.push_back(d);
    YAML::Node table(YAML::NodeType::Map);
    table["deltas"] = deltas;
    list.push_back(command("deltaTable", table));
  }
  for (const ChannelEventLists& channel : plan.channels) {
    YAML::Node commands(YAML::NodeType::Sequence);
    if (!channel.noteOn.empty()) commands.push_back(command("noteOnList", rows(channel.noteOn, 3)));
    if (!channel.noteOff.empty()) commands.push_back(command("noteOffList", rows(channel.noteOff, 2)));
    if (!channel.controllers.empty()) {
      // Empty lists too: each list moves the controller number on by one.
      YAML::Node controllerLists(YAML::NodeType::Sequence);
      for (const auto& controller : channel.controllers)
        controllerLists.push_back(command("controllerList", rows(controller, 2)));
      YAML::Node reset(YAML::NodeType::Map);
      reset["commands"] = controllerLists;
      commands.push_back(command("controllerReset", reset));
    }
    YAML::Node body(YAML::NodeType::Map);
    body["channel"] = channel.channel;
    body["commands"] = commands;
    list.push_back(command("sequenceChannel", body));
  }
  return list;
}

// --- the `midi` key of a sequence --------------------------------------------

namespace {

int IntegerIn(const YAML::Node& node, int low, int high, const std::string& what) {
  if (!node.IsScalar()) throw CompileFailure{node.Mark(), what + " must be an integer"};
  const std::string& text = node.Scalar();
  // from_chars doesn't take a plus sign, so one is skipped. A text of "+" alone is then empty and
  // refused below.
  const char* first = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  long long value = 0;
  const auto r = std::from_chars(first, last, value);
  if (first == last || r.ec != std::errc() || r.ptr != last)
    throw CompileFailure{node.Mark(), what + " must be an integer, not '" + text + "'"};
  // The value is parsed wide and checked before the cast, so the cast to int can't change it.
  if (value < low || value > high)
    throw CompileFailure{node.Mark(), what + " is " + text + ", outside " + std::to_string(low) + " to " +
                                          std::to_string(high)};
  return static_cast<int>(value);
}

// A mapping of numbers to numbers, each key at most once.
template <typename Visit>
void NumberMap(const YAML::Node& node, const std::string& what, const std::string& keyWhat, int keyHigh, Visit visit) {
  if (!node.IsMap()) throw CompileFailure{node.Mark(), what + " must be a mapping of numbers to numbers"};
  std::vector<bool> seen(static_cast<std::size_t>(keyHigh) + 1);
  for (const auto& entry : node) {
    const int key = IntegerIn(entry.first, 0, keyHigh, keyWhat);
    // YAML keys are compared here as numbers, so "1" and "01" count as the same key although their
    // texts differ.
    if (seen[key]) throw CompileFailure{entry.first.Mark(), what + " lists " + std::to_string(key) + " twice"};
    seen[key] = true;
    visit(key, entry.second);
  }
}

MidiMapping ParseMapping(const YAML::Node& midi) {
  MidiMapping mapping;
  if (const YAML::Node channels = midi["channels"]) {
    // Giving channels replaces the default of each to itself: {9: 0} imports MIDI channel 9 alone
    // and drops the rest. Controllers and transpose only change the entries they list.
    mapping.channels.fill(kUnmapped);
    NumberMap(channels, "channels", "a MIDI channel in channels", 15, [&](int key, const YAML::Node& value) {
      mapping.channels[key] = IntegerIn(value, 0, 15, "the synth channel of MIDI channel " + std::to_string(key));
    });
  }
  if (const YAML::Node controllers = midi["controllers"]) {
    NumberMap(controllers, "controllers", "a MIDI controller in controllers", 127, [&](int key, const YAML::Node& value) {
      mapping.controllers[key] =
          IntegerIn(value, 0, 127, "the synth controller of MIDI controller " + std::to_string(key));
    });
  }
  if (const YAML::Node transpose = midi["transpose"]) {
    NumberMap(transpose, "transpose", "a MIDI channel in transpose", 15, [&](int key, const YAML::Node& value) {
      mapping.transpose[key] = IntegerIn(value, -127, 127, "the transpose of MIDI channel " + std::to_string(key));
    });
  }
  return mapping;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path, const YAML::Node& at, const std::string& name) {
  // Opening at the end makes tellg return the size, and the seek below goes back to the start
  // before reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  const std::streamoff size = in.tellg();
  if (size < 0) throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uintmax_t>(size) > kMaxMidiFileBytes)
    throw CompileFailure{at.Mark(), "the MIDI file '" + name + "' is larger than " +
                                            std::to_string(kMaxMidiFileBytes >> 20) + " MiB"};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  return bytes;
}

// The most delta table entries the song's delta index streams address: 256
// with their default one-byte elements.
std::uint32_t DeltaIndexCapacity(const YAML::Node& root) {
  // The result is the smallest capacity among the three delta index streams, since all of them
  // index the same table. A malformed format entry gives the full table size, so the import
  // doesn't fail ahead of the compiler's own report.
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["streams"]) return 256;
  const YAML::Node streams = read["streams"];
  if (!streams.IsMap()) return kMaxDeltaTable;  // formats the compiler chooses
  std::uint32_t capacity = kMaxDeltaTable;
  for (int s : {sNoteOnDelta, sNoteOffDelta, sControllerDelta}) {
    // A stream that the mapping doesn't list keeps its default format, so widening one stream
    // alone doesn't raise the result if another still has one byte.
    StreamFormat format = DefaultStreamFormat(s);
    for (const auto& entry : streams) {
      if (!entry.first.IsScalar() || entry.first.Scalar() != std::to_string(s)) continue;
      const YAML::Node& f = entry.second;
      if (!f.IsSequence() || f.size() != 2 || !f[0].IsScalar() || !f[1].IsScalar()) return kMaxDeltaTable;
      int kind = 0;
      int type = 0;
      const std::string& k = f[0].Scalar();
      const std::string& t = f[1].Scalar();
      if (std::from_chars(k.data(), k.data() + k.size(), kind).ec != std::errc() ||
          std::from_chars(t.data(), t.data() + t.size(), type).ec != std::errc() || kind < 0 || kind > 255 ||
          type < 0 || type > 255)
        return kMaxDeltaTable;  // the compiler reports it
      format = {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(type)};
    }
    if (format.readerKind != kReadUnsigned) continue;  // left to the compiler's judgement
    const std::uint32_t width = FieldWidth(s, format);
    // A field of no width can only mean index 0, hence 1 entry; one byte reaches 256. Wider fields
    // leave the table's own limit in place.
    if (width < 2) capacity = std::min(capacity, width == 0 ? 1u : 256u);
  }
  return capacity;
}

// All checks, the file reading and the planning come before the first change to the body, so a
// failure leaves the sequence as it was written.
void ResolveOne(YAML::Node& body, ResolveContext& context, std::uint32_t capacity) {
  const YAML::Node& read = body;
  const YAML::Node midi = read["midi"];
  static const char* const kKeys[] = {"file", "channels", "controllers", "transpose"};
  if (!midi.IsMap()) throw CompileFailure{midi.Mark(), "midi must be a mapping with file, channels, controllers, transpose"};
  for (const auto& entry : midi) {
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys))
      throw CompileFailure{entry.first.Mark(),
                           "unknown key '" + key + "' in midi (file, channels, controllers or transpose)"};
  }
  for (const char* key : {"samplesPerTick", "samplesPerTickWords"})
    if (read[key]) throw CompileFailure{read[key].Mark(), std::string("leave out ") + key + ": the MIDI file's timing sets it"};
  if (read["commands"] && !read["commands"].IsSequence() && !read["commands"].IsNull())
    throw CompileFailure{read["commands"].Mark(), "commands must be a list"};

  const YAML::Node file = midi["file"];
  if (!file) throw CompileFailure{midi.Mark(), "midi needs a file"};
  if (!file.IsScalar() || file.Scalar().empty()) throw CompileFailure{file.Mark(), "the MIDI file must be a file name"};
  const std::string name = file.Scalar();
  const MidiMapping mapping = ParseMapping(midi);

  MidiFile parsed;
  std::string error;
  if (!ReadMidiFile(ReadWholeFile(context.PathOf(name), file, name), parsed, error))
    throw CompileFailure{file.Mark(), name + ": " + error};
  const MappedMidi mapped = MapMidiFile(parsed, mapping);
  SequencePlan plan;
  if (!PlanSequence(mapped.events, {mapped.grids, capacity}, plan, error))
    throw CompileFailure{file.Mark(), name + ": " + error};
  // PlanSequence prefers plans within the capacity but can return a larger one, whose indexes the
  // streams couldn't hold.
  if (plan.deltas.size() > capacity)
    throw CompileFailure{midi.Mark(), name + ": the timing needs " + std::to_string(plan.deltas.size()) +
                                          " delta table entries, more than the " + std::to_string(capacity) +
                                          " the delta index streams 320, 323 and 325 address; widen them, e.g. "
                                          "streams: {320: [1, 2], 323: [1, 2], 325: [1, 2]}"};

  if (mapped.drops.Total() > 0) context.warnings.push_back("dropped from " + name + ": " + DropSummary(mapped.drops));
  if (plan.lateEvents > 0)
    context.warnings.push_back(name + ": " + Plural(plan.lateEvents, "event plays", "events play") +
                               " more than 256 frames from its time (notes of zero length stacked on one key)");

  YAML::Node commands = SequenceCommands(plan);
  // The sequence's own commands follow the imported ones. They have to be copied before the
  // assignment below replaces them.
  if (read["commands"] && read["commands"].IsSequence())
    for (const YAML::Node& c : read["commands"]) commands.push_back(c);
  // With the midi key gone, another pass of ResolveMidiSequences would skip this sequence.
  body.remove("midi");
  body["samplesPerTick"] = SamplesPerTickText(plan.samplesPerTick);
  body["commands"] = commands;
}

}  // namespace

// Does nothing when the root is no mapping or has no song. The capacity is worked out once,
// because the streams are set for the whole song and not by sequence.
void ResolveMidiSequences(YAML::Node& root, ResolveContext& context) {
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["song"]) return;
  const std::uint32_t capacity = DeltaIndexCapacity(root);
  ForEachCommand(read["song"], [&](const std::string& key, YAML::Node& body) {
    const YAML::Node& r = body;
    if (key == "sequence" && r.IsMap() && r["midi"]) ResolveOne(body, context, capacity);
  });
}

}  // namespace ks::authoring
