/*
 * Turns timed messages into the YAML commands that play them in a song. WritePlannedSequence
 * drives the work: it rejects a body that already sets what the plan will set, has PlanSequence
 * lay out the events, and passes the plan to SequenceCommands, which builds the delta table and
 * the event lists of each channel. The result goes into the body ahead of the commands the song
 * wrote itself. DeltaIndexCapacity works from the song's stream formats to find how many delta
 * table entries its index streams can address, the kind of limit the plan is checked against
 * through its options.
 */
#include "authoring/midi/midi_emit.h"

#include <charconv>
#include <cstdio>

#include "authoring/text/compile_failure.h"
#include "authoring/text/text_values.h"
#include "engine/song/commands.h"
#include "engine/song/schema.h"

namespace ks::authoring {

// Seventeen significant digits are enough for a double to read back as exactly the same value;
// fewer could shift the tempo slightly. The longest such text is 24 characters, so the buffer
// never truncates it.
std::string SamplesPerTickText(double samplesPerTick) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", samplesPerTick);
  return text;
}

// The delta table leads the list, followed by one sequenceChannel for each planned channel. Event
// rows carry an index into that table rather than a time of their own, so the table and the rows
// must come from the same plan.
YAML::Node SequenceCommands(const SequencePlan& plan) {
  // Every node is made in the list's pool: the event lists are most of a song.
  YAML::Node list(YAML::NodeType::Sequence);
  const auto node = [&](YAML::NodeType::value type) { return NodeIn(list, type); };
  const auto command = [&](const char* key, const YAML::Node& body) {
    YAML::Node c = node(YAML::NodeType::Map);
    c[key] = body;
    return c;
  };
  const auto rows = [&](const std::vector<EventRow>& events, int width) {
    YAML::Node body = node(YAML::NodeType::Map);
    // Only controller lists get here empty, as the note lists are tested before the call. The
    // command is then written with an empty body and no events key.
    if (events.empty()) return body;
    YAML::Node rowList = node(YAML::NodeType::Sequence);
    for (const EventRow& r : events) {
      YAML::Node row = node(YAML::NodeType::Sequence);
      // Flow style keeps each event on one line when the song is written out, as in [4, 60, 100].
      row.SetStyle(YAML::EmitterStyle::Flow);
      row.push_back(r.deltaIndex);
      row.push_back(r.value1);
      // Only note-on rows have a third value; the lists of width 2 leave value2 out.
      if (width == 3) row.push_back(r.value2);
      rowList.push_back(row);
    }
    body["events"] = rowList;
    return body;
  };

  if (!plan.deltas.empty()) {
    YAML::Node deltas = node(YAML::NodeType::Sequence);
    deltas.SetStyle(YAML::EmitterStyle::Flow);
    for (std::uint32_t d : plan.deltas) deltas.push_back(d);
    YAML::Node table = node(YAML::NodeType::Map);
    table["deltas"] = deltas;
    list.push_back(command("deltaTable", table));
  }
  for (const ChannelEventLists& channel : plan.channels) {
    YAML::Node commands = node(YAML::NodeType::Sequence);
    if (!channel.noteOn.empty()) commands.push_back(command("noteOnList", rows(channel.noteOn, 3)));
    if (!channel.noteOff.empty()) commands.push_back(command("noteOffList", rows(channel.noteOff, 2)));
    if (!channel.controllers.empty()) {
      // Empty lists too: each list moves the controller number on by one.
      YAML::Node controllerLists = node(YAML::NodeType::Sequence);
      for (const auto& controller : channel.controllers)
        controllerLists.push_back(command("controllerList", rows(controller, 2)));
      YAML::Node reset = node(YAML::NodeType::Map);
      reset["commands"] = controllerLists;
      commands.push_back(command("controllerReset", reset));
    }
    YAML::Node body = node(YAML::NodeType::Map);
    body["channel"] = channel.channel;
    body["commands"] = commands;
    list.push_back(command("sequenceChannel", body));
  }
  return list;
}

// The most delta table entries the song's delta index streams address: 256
// with their default one-byte elements.
std::uint32_t DeltaIndexCapacity(const YAML::Node& root) {
  const YAML::Node& read = root;
  if (!read.IsMap() || !read["streams"]) return 256;
  const YAML::Node streams = read["streams"];
  if (!streams.IsMap()) return kMaxDeltaTable;  // formats the compiler chooses
  std::uint32_t capacity = kMaxDeltaTable;
  // All three streams index the same table, so the narrowest of them sets the capacity. A stream
  // with no entry under streams keeps its default format.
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
    // A field of no width can only stand for index 0, which leaves one entry; one byte reaches
    // 256. Wider fields do not lower the limit, so widths of 2, 1 and 2 give 256.
    if (width < 2) capacity = std::min(capacity, width == 0 ? 1u : 256u);
  }
  return capacity;
}

// The checks that throw all come before the first change to body, so a rejected sequence leaves it
// as the song wrote it. Problems with the plan are reported at the position of the at node, under
// the given name.
void WritePlannedSequence(YAML::Node& body, const char* key, const char* timing, std::span<const TimedMessage> events,
                          const PlanOptions& options, const YAML::Node& at, const std::string& name,
                          ResolveContext& context) {
  // Lookups go through a const reference because indexing a non-const node can add the missing key
  // to the mapping.
  const YAML::Node& read = body;
  for (const char* given : {"samplesPerTick", "samplesPerTickWords"})
    if (read[given])
      throw CompileFailure{read[given].Mark(), std::string("leave out ") + given + ": " + timing + " sets it"};
  if (read["commands"] && !read["commands"].IsSequence() && !read["commands"].IsNull())
    throw CompileFailure{read["commands"].Mark(), "commands must be a list"};

  SequencePlan plan;
  std::string error;
  if (!PlanSequence(events, options, plan, error)) throw CompileFailure{at.Mark(), name + ": " + error};
  if (plan.deltas.size() > options.maxDeltas)
    throw CompileFailure{at.Mark(), name + ": the timing needs " + std::to_string(plan.deltas.size()) +
                                        " delta table entries, more than the " + std::to_string(options.maxDeltas) +
                                        " the delta index streams 320, 323 and 325 address; widen them, e.g. "
                                        "streams: {320: [1, 2], 323: [1, 2], 325: [1, 2]}"};
  if (plan.lateEvents > 0)
    context.warnings.push_back(name + ": " + Plural(plan.lateEvents, "event plays", "events play") +
                               " more than 256 frames from its time (notes of zero length stacked on one key)");

  // Planned commands come first and the song's own are appended after them in their written order.
  // A null commands entry counts as an empty list.
  YAML::Node commands = SequenceCommands(plan);
  if (read["commands"] && read["commands"].IsSequence())
    for (const YAML::Node& c : read["commands"]) commands.push_back(c);
  // The key gives way to the ordinary commands made from it. Assigning commands then replaces the
  // old list, whose items were already copied into the new one.
  body.remove(key);
  body["samplesPerTick"] = SamplesPerTickText(plan.samplesPerTick);
  body["commands"] = commands;
}

}  // namespace ks::authoring
