// Commands that build the sequence: the tick-to-sample factor, the delta
// table, and the note and controller lists that expand into timed events.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/song/interpreter.h"
#include "engine/song/sequence.h"

namespace ks {
namespace {

static_assert(kMaxDeltaTable == kDeltaTableSize);
constexpr double kTimeLimit = 2147483648.0;  // event times stay below 2^31 samples

constexpr int kSamplesPerTickRows[] = {sSamplesPerTick, sSamplesPerTick};
constexpr int kDeltaRows[] = {sDeltaByte0, sDeltaByte1, sDeltaByte2};
constexpr int kNoteOnRows[] = {sNoteOnDelta, sNoteOnNote, sNoteOnVelocity};
constexpr int kNoteOffRows[] = {sNoteOffDelta, sNoteOffNote};
constexpr int kControllerRows[] = {sControllerDelta, sControllerValue};

double SamplesPerTick(const LoaderState& state) {
  const std::uint64_t bits =
      std::uint64_t{state.samplesPerTickWords[0]} | (std::uint64_t{state.samplesPerTickWords[1]} << 32);
  double value;  // the library of the WebAssembly build has no std::bit_cast
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string SampleText(double t) {
  if (std::isnan(t)) return "not a number";
  char text[64];
  std::snprintf(text, sizeof text, "sample %.0f", t);
  return text;
}

void RunEventList(LoaderState& state, std::uint32_t n, Context context, std::uint8_t kind, std::span<const int> rows) {
  AppendEvents(state, *static_cast<Sequence*>(context.object), kind, n, rows[0], rows[1],
               rows.size() > 2 ? rows[2] : -1);
  if (state.failed) return;
  if (kind == kController) ++state.controllerCounter;  // also after an empty list
  RunCommandList(state, context);
}

}  // namespace

void AppendEvents(LoaderState& state, Sequence& sequence, std::uint8_t kind, std::uint32_t n, int deltaStream,
                  int valueStream1, int valueStream2) {
  if (n > kMaxEvents - sequence.count) {
    FailArgument(state, std::to_string(n) + " more events overfill the sequence (" + std::to_string(sequence.count) +
                            " of " + std::to_string(kMaxEvents) + " taken)");
    return;
  }
  const int rows[3] = {deltaStream, valueStream1, valueStream2};
  const std::span<const int> rowList(rows, valueStream2 >= 0 ? 3 : 2);
  const double samplesPerTick = SamplesPerTick(state);
  const std::uint8_t status = static_cast<std::uint8_t>(kind | state.currentChannel);

  // Every list counts from the start of the song. The values run in unsigned
  // arithmetic: only their low eight bits reach an event.
  std::int64_t ticks = 0;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t slots[3] = {};  // a reader that stores nothing leaves the last value
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!ReadFields(state, slots, rowList)) return;
    const std::uint32_t d = slots[0];
    if (d >= state.deltaCount) {
      FailValue(state, deltaStream,
                "delta index " + std::to_string(d) + " is beyond the " + CountOf(state.deltaCount, "entry", "entries") +
                    " of the last delta table");
      return;
    }
    ticks += state.deltaTable[d];
    if (ticks > std::numeric_limits<std::int32_t>::max()) {
      FailValue(state, deltaStream, "the tick count passes 2^31 - 1");
      return;
    }
    value1 += slots[1];
    value2 += slots[2];

    const double t = std::trunc(static_cast<double>(ticks) * samplesPerTick);
    if (!(t >= 0.0 && t < kTimeLimit)) {
      FailValue(state, deltaStream,
                "event at tick " + std::to_string(ticks) + " lands at " + SampleText(t) +
                    ", outside 0 to 2^31 - 1");
      return;
    }
    auto time = static_cast<std::uint32_t>(t);
    if (kind == kNoteOff && time > 0) --time;  // a note ends one sample before its tick

    SeqEvent& event = sequence.events[sequence.count];
    event.time = time;
    event.status = status;
    if (kind == kController) {
      event.data1 = static_cast<std::uint8_t>(state.controllerCounter);
      event.data2 = static_cast<std::uint8_t>(value1);
    } else {
      event.data1 = static_cast<std::uint8_t>(value1);
      event.data2 = static_cast<std::uint8_t>(value2);
    }
    event.order = i;
    ++sequence.count;
  }
}

void CmdSequence(LoaderState& state, std::uint32_t, Context) {
  // Sequences nested in sequences would each hold an event array of 12 MB at once.
  if (state.buildingSequence) {
    Fail(state, sCommandCode, state.codeOffset,
         "at byte " + std::to_string(state.codeOffset) + ": nested inside a CmdSequence still being built");
    return;
  }
  auto* sequence = static_cast<Sequence*>(AllocateBlock(state, sizeof(Sequence)));
  if (sequence == nullptr) return;
  sequence->events = static_cast<SeqEvent*>(AllocateBlock(state, kMaxEvents * sizeof(SeqEvent)));
  if (sequence->events == nullptr) return;
  if (!ReadFields(state, state.samplesPerTickWords, kSamplesPerTickRows)) return;
  state.buildingSequence = true;
  const bool built = RunCommandList(state, {ContextKind::kSequence, sequence});
  state.buildingSequence = false;
  if (!built) return;
  SortEvents(*sequence);

  Sequence* replaced = state.song->sequence;
  state.song->sequence = sequence;
  if (replaced != nullptr) {
    state.song->Release(replaced->events);
    state.song->Release(replaced);
  }
}

// The interpreter has checked the channel and the table's length against
// the command table.
void CmdSequenceChannel(LoaderState& state, std::uint32_t argument, Context context) {
  state.currentChannel = argument;
  RunCommandList(state, context);
}

void CmdDeltaTable(LoaderState& state, std::uint32_t argument, Context context) {
  std::uint32_t bytes[3] = {};  // a reader that stores nothing leaves the last value
  for (std::uint32_t i = 0; i < argument; ++i) {
    if (!ReadFields(state, bytes, kDeltaRows)) return;
    state.deltaTable[i] = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
  }
  state.deltaCount = argument;
  RunCommandList(state, context);
}

void CmdNoteOnList(LoaderState& state, std::uint32_t argument, Context context) {
  RunEventList(state, argument, context, kNoteOn, kNoteOnRows);
}

void CmdNoteOffList(LoaderState& state, std::uint32_t argument, Context context) {
  RunEventList(state, argument, context, kNoteOff, kNoteOffRows);
}

void CmdControllerReset(LoaderState& state, std::uint32_t, Context context) {
  state.controllerCounter = 0;
  RunCommandList(state, context);
}

void CmdControllerList(LoaderState& state, std::uint32_t argument, Context context) {
  RunEventList(state, argument, context, kController, kControllerRows);
}

}  // namespace ks
