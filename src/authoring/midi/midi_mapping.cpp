/*
 * Reduces a parsed MIDI file to the events the synth takes and keeps count of what is left out.
 * ApplySustainPedal, if wanted, runs first on the file's own channels and returns a changed copy;
 * MapMidiFile then renumbers channels, controllers and notes and turns seconds into samples. Along
 * the way it weighs each tempo by the events written under it, which orders the timing grids. The
 * text helpers word the counts for warnings.
 */
#include "authoring/midi/midi_mapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace ks::authoring {

MidiMapping::MidiMapping() {
  for (int c = 0; c < 16; ++c) channels[c] = c;
  controllers.fill(kUnmapped);
  transpose.fill(0);
}

// DropSummary must name every count added here: the import warns when this is above 0, and a kind
// missing there would leave the warning without its reason.
std::uint32_t MidiDrops::Total() const {
  return pitchBends + programChanges + aftertouch + unmappedChannel + unmappedController + notesOutOfRange + sysex;
}

std::string Plural(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Counts of 3, 0 and 1 give "3 pitch bends, 1 program change": a zero count leaves no text and no
// comma. A non-empty numbers list follows its kind, as in " (1, 7)".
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

// Expects messages in tick order, as ReadMidiFile leaves them, because the tempo region only moves
// forward.
MappedMidi MapMidiFile(const MidiFile& file, const MidiMapping& mapping) {
  MappedMidi out;
  out.drops.sysex = file.sysexCount;
  std::map<std::uint32_t, std::uint32_t> weights;  // events by tempo
  std::size_t region = 0;
  for (const MidiMessage& m : file.messages) {
    const std::uint8_t kind = m.status & 0xF0;
    const int midiChannel = m.status & 0x0F;
    switch (kind) {
      // Inside this switch, continue goes on to the next message of the loop. These kinds are
      // counted before the channel is looked at, so a pitch bend on an unmapped channel counts as
      // a pitch bend.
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
      // Note 120 with a transpose of 12 gives 132 and is left out; it is not clamped or moved by
      // an octave.
      const int note = m.data1 + mapping.transpose[midiChannel];
      if (note < 0 || note > 127) {
        // Its note-off goes the same way without being counted again.
        if (kind == 0x90) ++out.drops.notesOutOfRange;
        continue;
      }
      e.data1 = static_cast<std::uint8_t>(note);
      // The release velocity of a note-off is not kept.
      e.data2 = kind == 0x90 ? m.data2 : 0;
    }
    out.events.push_back(e);
    if (IsSmpteDivision(file.division)) continue;
    while (region + 1 < file.tempos.size() && file.tempos[region + 1].tick <= m.tick) ++region;
    // Reached only by events that were kept, so dropped messages give a tempo no weight, and a
    // tempo without events gets no grid.
    if (region < file.tempos.size()) ++weights[file.tempos[region].microsecondsPerQuarter];
  }

  if (IsSmpteDivision(file.division)) {
    // SMPTE ticks have one length and no quarter note, hence a single grid with 0 ticks a quarter.
    out.grids.push_back({MidiSamplesPerTick(file.division, 0), 0, static_cast<std::uint32_t>(out.events.size())});
  } else {
    for (const auto& [tempo, weight] : weights)
      out.grids.push_back({MidiSamplesPerTick(file.division, tempo), file.division, weight});
    // The map lists tempos by rising microseconds, and the stable sort keeps that order between
    // equal weights, so the faster tempo comes first.
    std::stable_sort(out.grids.begin(), out.grids.end(),
                     [](const TimingGrid& a, const TimingGrid& b) { return a.weight > b.weight; });
  }
  return out;
}

MidiFile ApplySustainPedal(const MidiFile& file, int percussionChannel) {
  constexpr int kPedalDown = 64;
  MidiFile out = file;
  out.messages.clear();
  out.messages.reserve(file.messages.size());
  std::array<bool, 16> pedal{};
  // True where a note-off was taken out and is still owed. A key that is still down is not marked.
  std::array<std::array<bool, 128>, 16> held{};
  // Copies the message that triggers it, so the new note-off has that message's tick and time and
  // the list stays in order.
  const auto noteOff = [&](const MidiMessage& at, int channel, int note) {
    MidiMessage off = at;
    off.status = static_cast<std::uint8_t>(0x80 | channel);
    off.data1 = static_cast<std::uint8_t>(note);
    off.data2 = 0;
    out.messages.push_back(off);
  };
  const auto release = [&](const MidiMessage& at, int channel) {
    for (int note = 0; note < 128; ++note) {
      if (!held[channel][note]) continue;
      held[channel][note] = false;
      noteOff(at, channel, note);
    }
  };
  for (const MidiMessage& m : file.messages) {
    const int channel = m.status & 0x0F;
    const int kind = m.status & 0xF0;
    const int note = m.data1 & 0x7F;
    if (channel != percussionChannel) {
      if (kind == 0xB0 && m.data1 == kSustainPedal) {
        // A note-off of note 60 at tick 100 under a pedal lifted at tick 400 is written at tick
        // 400. Values 64 to 127 count as down, 0 to 63 as up.
        if (pedal[channel] && (m.data2 & 0x7F) < kPedalDown) release(m, channel);
        pedal[channel] = (m.data2 & 0x7F) >= kPedalDown;
        continue;
      }
      if (kind == 0x80 && pedal[channel]) {
        held[channel][note] = true;
        continue;
      }
      // The owed note-off goes in just before the new note-on; written after it, it would cut the
      // new note short.
      if (kind == 0x90 && held[channel][note]) {
        held[channel][note] = false;
        noteOff(m, channel, note);
      }
    }
    out.messages.push_back(m);
  }
  // Pays the note-offs still owed when the pedal never came up, at the time of the file's last
  // message, whichever channel that was on.
  if (!file.messages.empty())
    for (int channel = 0; channel < 16; ++channel) release(file.messages.back(), channel);
  return out;
}

}  // namespace ks::authoring
