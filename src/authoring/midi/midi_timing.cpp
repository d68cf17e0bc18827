#include "authoring/midi/midi_timing.h"

#include <algorithm>
#include <cmath>
#include <map>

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
constexpr std::int64_t kMaxDelta = 0xFFFFFF;
// Each kind's rows share one set of streams.
constexpr std::size_t kMaxRowsPerKind = kMaxStreamLength;
constexpr std::size_t kMaxGridsTried = 4;
constexpr std::int64_t kMaxMultiplesTried = 96;
// Round tick lengths for music whose tempo changes too often for any grid.
constexpr double kPlainTickLengths[] = {256, 240, 224, 192, 160, 128, 96, 64, 48, 32, 24, 16, 8, 4, 2};

// --- choosing ticks ----------------------------------------------------------

// The first tick whose sample (ticks x samplesPerTick, truncated, as the
// loader computes it) is at or after a whole sample number.
std::int64_t FirstTickFrom(double sample, double samplesPerTick) {
  auto k = static_cast<std::int64_t>(std::ceil(sample / samplesPerTick));
  while (k > 0 && static_cast<double>(k - 1) * samplesPerTick >= sample) --k;
  while (static_cast<double>(k) * samplesPerTick < sample) ++k;
  return k;
}

struct Trial {
  double samplesPerTick = 0;
  bool usable = false;  // deltas fit 24 bits and the table 1,024 entries; times below 2^31
  std::uint32_t distinct = 0;
  std::uint32_t late = 0;    // events 256 frames or more from their time
  std::uint32_t misses = 0;  // events outside the block of their time
  double totalError = 0;
  std::vector<std::int64_t> ticks;
};

// Lists of one channel and kind, events in play order; keyed so that the
// map runs channel by channel: note-ons, note-offs, then controllers.
using ListKey = std::uint32_t;
ListKey KeyOf(const TimedMessage& e) {
  const std::uint32_t slot = e.kind == 0x90 ? 0 : e.kind == 0x80 ? 1 : 2 + e.data1;
  return std::uint32_t{e.channel} * 130 + slot;
}

// The ticks whose samples lie in one event's block.
struct Window {
  std::int64_t first;
  std::int64_t last;
};

class Planner {
 public:
  explicit Planner(std::span<const TimedMessage> events) : events_(events) {
    for (std::uint32_t i = 0; i < events.size(); ++i) lists_[KeyOf(events[i])].push_back(i);
  }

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
      const double low = off && block > 0 ? block + 1 : block;
      const double high = off ? block + kBlock + 1 : block + kBlock;
      const std::int64_t first = FirstTickFrom(low, spt);
      const std::int64_t last = std::max(first, FirstTickFrom(high, spt) - 1);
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
      double sample = std::trunc(static_cast<double>(trial.ticks[i]) * spt);
      if (events_[i].kind == 0x80 && sample > 0) sample -= 1;
      if (!(sample < kMidiSampleLimit)) trial.usable = false;
      const double error = std::fabs(sample - events_[i].time);
      if (error >= kBlock) ++trial.late;
      if (std::floor(sample / kBlock) != std::floor(events_[i].time / kBlock)) ++trial.misses;
      trial.totalError += error;
    }

    std::vector<std::int64_t> deltas;
    deltas.reserve(n);
    std::vector<std::uint32_t> order;
    for (const auto& [key, list] : lists_) {
      Order(list, trial.ticks, order);
      std::int64_t previous = 0;
      for (std::uint32_t i : order) {
        const std::int64_t d = trial.ticks[i] - previous;
        if (d > kMaxDelta) trial.usable = false;
        deltas.push_back(d);
        previous = trial.ticks[i];
      }
    }
    std::sort(deltas.begin(), deltas.end());
    trial.distinct = static_cast<std::uint32_t>(std::unique(deltas.begin(), deltas.end()) - deltas.begin());
    if (trial.distinct > kMaxDeltaTable) trial.usable = false;
  }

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
      if (plan.channels.empty() || plan.channels.back().channel != channel) {
        plan.channels.emplace_back();
        plan.channels.back().channel = channel;
      }
      ChannelEventLists& lists = plan.channels.back();
      std::vector<EventRow>* rows = &lists.noteOn;
      if (slot == 1) rows = &lists.noteOff;
      if (slot >= 2) {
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
        const int value1 = e.kind == 0xB0 ? e.data2 : e.data1;
        const int value2 = e.kind == 0x90 ? e.data2 : 0;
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
    struct Last {
      std::int64_t index = -1;
      std::int64_t floor = 0;  // the lowest tick that event may still take
    };
    std::vector<Last> last(16 * 128);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const TimedMessage& e = events_[i];
      if (e.kind == 0xB0) continue;
      Last& key = last[e.channel * 128u + (e.data1 & 0x7F)];
      std::int64_t need = window[i].first;
      if (key.index >= 0) {
        const auto j = static_cast<std::size_t>(key.index);
        const std::int64_t gap = events_[j].kind == 0x90 && e.kind == 0x80 ? 1 : 0;
        if (ticks[i] < ticks[j] + gap) {
          if (ticks[j] + gap <= window[i].last) {
            ticks[i] = ticks[j] + gap;
          } else if (ticks[i] - gap >= key.floor) {
            ticks[j] = ticks[i] - gap;
          } else {
            ticks[i] = ticks[j] + gap;
          }
        }
        need = std::max(need, ticks[j] + gap);
      }
      key.index = static_cast<std::int64_t>(i);
      key.floor = need;
    }
  }

  // A list's events by tick, keeping play order among equal ticks.
  static void Order(const std::vector<std::uint32_t>& list, const std::vector<std::int64_t>& ticks,
                    std::vector<std::uint32_t>& order) {
    order = list;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ticks[a] < ticks[b]; });
  }

  std::span<const TimedMessage> events_;
  std::map<ListKey, std::vector<std::uint32_t>> lists_;
};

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
  const auto add = [&](double spt) {
    if (spt >= kMinSamplesPerTick && spt <= kMaxSamplesPerTick && std::find(out.begin(), out.end(), spt) == out.end())
      out.push_back(spt);
  };
  for (std::size_t g = 0; g < grids.size() && g < kMaxGridsTried; ++g) {
    const double unit = grids[g].samplesPerTick;
    if (!(unit > 0)) continue;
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
    for (std::int64_t d = 1; d * d <= bar; ++d) {
      if (bar % d != 0) continue;
      for (std::int64_t m : {d, bar / d})
        if (m >= lowest && m <= highest) divisors.push_back(m);
    }
    std::sort(divisors.begin(), divisors.end(), std::greater<>());
    divisors.resize(std::min<std::size_t>(divisors.size(), kMaxMultiplesTried / 2));
    for (std::int64_t m : divisors) add(static_cast<double>(m) * unit);
    const double ratio = std::pow(static_cast<double>(highest) / static_cast<double>(lowest), 2.0 / kMaxMultiplesTried);
    for (double m = static_cast<double>(lowest); m <= static_cast<double>(highest); m *= ratio)
      add(std::floor(m) * unit);
  }
  for (double spt : kPlainTickLengths) add(spt);
  return out;
}

}  // namespace

bool PlanSequence(std::span<const TimedMessage> events, const PlanOptions& options, SequencePlan& plan,
                  std::string& error) {
  plan = SequencePlan{};
  std::size_t perKind[3] = {};
  for (const TimedMessage& e : events) {
    if (!(e.time >= 0 && e.time < kMidiSampleLimit) || e.channel > 15 || e.data1 > 127 || e.data2 > 127 ||
        (e.kind != 0x80 && e.kind != 0x90 && e.kind != 0xB0)) {
      error = "an event is outside what the sequencer holds (channel 0..15, values 0..127, time below 2^31 samples)";
      return false;
    }
    ++perKind[e.kind == 0x90 ? 0 : e.kind == 0x80 ? 1 : 2];
  }
  static const char* const kKindNames[3] = {"note-ons", "note-offs", "controller changes"};
  for (int k = 0; k < 3; ++k) {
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
    if (!found || Better(trial, best, options.maxDeltas)) {
      std::swap(best, trial);
      found = true;
    }
  }
  if (!best.usable) {
    error = "no tick length fits the events' timing into 1,024 delta table entries of 24 bits";
    return false;
  }
  planner.Build(best, plan);
  return true;
}

}  // namespace ks::authoring
