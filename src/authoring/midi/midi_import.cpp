/*
 * Replaces the midi key of each sequence in a song with the events of the MIDI file it names.
 * ResolveMidiSequences first collects the channels that play drum_kit, then hands each such
 * sequence to ResolveOne. There the file is read, its pedal and percussion messages are rewritten,
 * and the result is mapped and passed to WritePlannedSequence. The rewriting works on the file's
 * own channel numbers, so it has to come before the mapping. Errors are thrown as CompileFailure
 * at the YAML node concerned, while messages left out only add warnings to the context.
 */
#include "authoring/midi/midi_import.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <functional>

#include "authoring/midi/midi_emit.h"
#include "authoring/midi/midi_song.h"
#include "authoring/text/compile_failure.h"
#include "authoring/text/text_values.h"
#include "engine/song/commands.h"
#include "engine/song/schema.h"

namespace ks::authoring {

// --- the `midi` key of a sequence --------------------------------------------

namespace {

// A mapping of numbers to numbers, each key at most once.
template <typename Visit>
void NumberMap(const YAML::Node& node, const std::string& what, const std::string& keyWhat, int keyHigh, Visit visit) {
  if (!node.IsMap()) throw CompileFailure{node.Mark(), what + " must be a mapping of numbers to numbers"};
  // One slot for each key from 0 to keyHigh, so the indexing below relies on IntegerValue holding
  // keys to that range. Keys are compared as numbers, which catches two spellings of the same one.
  std::vector<bool> seen(static_cast<std::size_t>(keyHigh) + 1);
  for (const auto& entry : node) {
    const auto key = static_cast<int>(IntegerValue(entry.first, keyWhat, 0, keyHigh));
    if (seen[key]) throw CompileFailure{entry.first.Mark(), what + " lists " + std::to_string(key) + " twice"};
    seen[key] = true;
    visit(key, entry.second);
  }
}

// Starts from MidiMapping's defaults and changes only what the keys name. The three keys differ in
// what an unlisted number means: see channels below; controllers stay unmapped and transposes stay
// 0.
MidiMapping ParseMapping(const YAML::Node& midi) {
  MidiMapping mapping;
  if (const YAML::Node channels = midi["channels"]) {
    // Once channels is given, only the listed ones play: {0: 3} sends MIDI channel 0 to synth
    // channel 3 and leaves out the other fifteen. Without the key, each channel keeps its number.
    mapping.channels.fill(kUnmapped);
    NumberMap(channels, "channels", "a MIDI channel in channels", 15, [&](int key, const YAML::Node& value) {
      mapping.channels[key] =
          static_cast<int>(IntegerValue(value, "the synth channel of MIDI channel " + std::to_string(key), 0, 15));
    });
  }
  if (const YAML::Node controllers = midi["controllers"]) {
    NumberMap(controllers, "controllers", "a MIDI controller in controllers", 127, [&](int key, const YAML::Node& value) {
      mapping.controllers[key] =
          static_cast<int>(IntegerValue(value, "the synth controller of MIDI controller " + std::to_string(key), 0, 127));
    });
  }
  if (const YAML::Node transpose = midi["transpose"]) {
    NumberMap(transpose, "transpose", "a MIDI channel in transpose", 15, [&](int key, const YAML::Node& value) {
      mapping.transpose[key] =
          static_cast<int>(IntegerValue(value, "the transpose of MIDI channel " + std::to_string(key), -127, 127));
    });
  }
  return mapping;
}

// Opens at the end of the file so that tellg gives its size, which is checked before any memory is
// taken for it.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path, const YAML::Node& at, const std::string& name) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  const std::streamoff size = in.tellg();
  if (size < 0) throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  if (static_cast<std::uintmax_t>(size) > kMaxMidiFileBytes)
    throw CompileFailure{at.Mark(), "the MIDI file '" + name + "' is larger than " +
                                            std::to_string(kMaxMidiFileBytes >> 20) + " MiB"};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  // Fails too when fewer than size bytes can be read, so a partly filled buffer is not returned.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  return bytes;
}

// General MIDI percussion on channel on the drum_kit instrument: each note
// becomes the kit's note of its piece, as a whole MIDI file's kit plays it;
// notes that no piece plays are taken out. Returns how many note-ons went.
std::uint32_t PlayDrumsOnKit(MidiFile& file, int channel) {
  const InstrumentSet set = LoadBundledInstruments();
  // Worked out once for all 128 notes; -1 marks a note that no piece plays.
  std::array<int, 128> kitNote{};
  for (int n = 0; n < 128; ++n) {
    const DrumSound sound = GmDrumSound(set, n);
    kitNote[n] = sound.piece.empty() ? -1 : DrumKitNote(sound.piece, sound.note);
  }
  std::uint32_t silent = 0;
  std::vector<MidiMessage> kept;
  kept.reserve(file.messages.size());
  for (MidiMessage m : file.messages) {
    const int kind = m.status & 0xF0;
    // Note-offs go through the same table as note-ons, so each still ends the kit note that was
    // started. Controllers and other channels pass unchanged.
    if ((m.status & 0x0F) == channel && (kind == 0x90 || kind == 0x80)) {
      const int note = kitNote[m.data1 & 0x7F];
      if (note < 0) {
        // Only the note-on counts, so a note taken out with its note-off is reported once.
        silent += kind == 0x90 ? 1 : 0;
        continue;
      }
      m.data1 = static_cast<std::uint8_t>(note);
    }
    kept.push_back(m);
  }
  // Messages are only changed or left out, never moved, so the list keeps its play order.
  file.messages = std::move(kept);
  return silent;
}

// Whether channel 10's notes are General MIDI percussion for drum_kit: as
// the key says, or when they go to a channel that plays drum_kit.
bool DrumsOnKit(const YAML::Node& midi, const MidiMapping& mapping, const std::vector<int>& kitChannels) {
  // An explicit drums value decides alone; kitChannels matters only when the key is absent.
  if (const YAML::Node drums = midi["drums"]) {
    const std::string value = drums.IsScalar() ? drums.Scalar() : "";
    if (value != "generalMidi" && value != "asWritten")
      throw CompileFailure{drums.Mark(), "drums must be generalMidi or asWritten"};
    return value == "generalMidi";
  }
  // kitChannels holds synth channels, so MIDI channel index 9 is looked up through the mapping
  // first. With channels: {9: 2}, the question is whether synth channel 2 plays drum_kit.
  const int target = mapping.channels[kGmDrumChannel];
  return std::find(kitChannels.begin(), kitChannels.end(), target) != kitChannels.end();
}

// The order of steps matters: the mapping is parsed first because it decides both whether the
// pedal is applied and whether the drums go to the kit, and the body is rewritten last, after
// every check on the key and the file has passed.
void ResolveOne(YAML::Node& body, ResolveContext& context, std::uint32_t capacity,
                const std::vector<int>& kitChannels) {
  // Looked up through a const reference, because yaml-cpp's non-const operator[] can add an entry
  // for a key that isn't there.
  const YAML::Node& read = body;
  const YAML::Node midi = read["midi"];
  static const char* const kKeys[] = {"file", "channels", "controllers", "transpose", "drums"};
  CheckKeys(midi, "midi", kKeys);

  const YAML::Node file = midi["file"];
  if (!file) throw CompileFailure{midi.Mark(), "midi needs a file"};
  if (!file.IsScalar() || file.Scalar().empty()) throw CompileFailure{file.Mark(), "the MIDI file must be a file name"};
  const std::string name = file.Scalar();
  const MidiMapping mapping = ParseMapping(midi);
  const bool drumsOnKit = DrumsOnKit(midi, mapping, kitChannels);

  MidiFile parsed;
  std::string error;
  // The byte buffer is a temporary that lasts until the end of this statement; parsed holds
  // decoded values and no view into it.
  if (!ReadMidiFile(ReadWholeFile(context.PathOf(name), file, name), parsed, error))
    throw CompileFailure{file.Mark(), name + ": " + error};
  // The sustain pedal sets note timing, as in a whole MIDI file's song,
  // unless the mapping hands controller 64 to the synth.
  if (mapping.controllers[kSustainPedal] == kUnmapped) parsed = ApplySustainPedal(parsed, kGmDrumChannel);
  // Done before MapMidiFile, which may give the drum channel another number. A transpose on that
  // channel is added afterwards, to the kit's note.
  const std::uint32_t silentDrums = drumsOnKit ? PlayDrumsOnKit(parsed, kGmDrumChannel) : 0;
  const MappedMidi mapped = MapMidiFile(parsed, mapping);
  // Pedal messages that ApplySustainPedal took out are not in these counts, since the mapping
  // never saw them.
  if (mapped.drops.Total() > 0) context.warnings.push_back("dropped from " + name + ": " + DropSummary(mapped.drops));
  // These notes were gone before MapMidiFile counted its drops, so they need a warning of their
  // own.
  if (silentDrums > 0)
    context.warnings.push_back(name + ": " + Plural(silentDrums, "percussion note", "percussion notes") +
                               " that no drum_kit piece plays");
  WritePlannedSequence(body, "midi", "the MIDI file's timing", mapped.events, {mapped.grids, capacity}, midi, name,
                       context);
}

}  // namespace

void ResolveMidiSequences(YAML::Node& root, ResolveContext& context) {
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["song"]) return;
  // Taken once from the whole song, as the same limit applies to each sequence in it.
  const std::uint32_t capacity = DeltaIndexCapacity(root);
  // The channels that play the bundled drum kit, named before instruments
  // are resolved.
  std::vector<int> kitChannels;
  // A pass of its own, so that a sequence written before its channel command still finds the
  // channel here.
  ForEachCommand(read["song"], [&](const std::string& key, YAML::Node& body) {
    const YAML::Node& r = body;
    if (key != "channel" || !r.IsMap() || !r["instrument"] || !r["instrument"].IsScalar()) return;
    if (r["instrument"].Scalar() != "drum_kit") return;
    // A missing index means channel 0. Text that doesn't read as an integer gives no value, and
    // the channel is then not recorded.
    const std::optional<std::int64_t> index = r["index"] ? IntegerText(r["index"].Scalar()) : 0;
    if (index) kitChannels.push_back(static_cast<int>(*index));
  });
  ForEachCommand(read["song"], [&](const std::string& key, YAML::Node& body) {
    const YAML::Node& r = body;
    if (key == "sequence" && r.IsMap() && r["midi"]) ResolveOne(body, context, capacity, kitChannels);
  });
}

}  // namespace ks::authoring
