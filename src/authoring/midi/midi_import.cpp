#include "authoring/midi/midi_import.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>

#include "authoring/midi/midi_emit.h"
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
  std::vector<bool> seen(static_cast<std::size_t>(keyHigh) + 1);
  for (const auto& entry : node) {
    const auto key = static_cast<int>(IntegerValue(entry.first, keyWhat, 0, keyHigh));
    if (seen[key]) throw CompileFailure{entry.first.Mark(), what + " lists " + std::to_string(key) + " twice"};
    seen[key] = true;
    visit(key, entry.second);
  }
}

MidiMapping ParseMapping(const YAML::Node& midi) {
  MidiMapping mapping;
  if (const YAML::Node channels = midi["channels"]) {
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
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw CompileFailure{at.Mark(), "can't read the MIDI file '" + name + "'"};
  return bytes;
}

// The most delta table entries the song's delta index streams address: 256
// with their default one-byte elements.
std::uint32_t DeltaIndexCapacity(const YAML::Node& root) {
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["streams"]) return 256;
  const YAML::Node streams = read["streams"];
  if (!streams.IsMap()) return kMaxDeltaTable;  // formats the compiler chooses
  std::uint32_t capacity = kMaxDeltaTable;
  for (int s : {sNoteOnDelta, sNoteOffDelta, sControllerDelta}) {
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
    if (width < 2) capacity = std::min(capacity, width == 0 ? 1u : 256u);
  }
  return capacity;
}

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
  if (read["commands"] && read["commands"].IsSequence())
    for (const YAML::Node& c : read["commands"]) commands.push_back(c);
  body.remove("midi");
  body["samplesPerTick"] = SamplesPerTickText(plan.samplesPerTick);
  body["commands"] = commands;
}

}  // namespace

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
