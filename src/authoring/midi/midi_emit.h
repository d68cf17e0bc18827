// The last step: a timing plan written as the song text's commands.
#pragma once

#include <yaml-cpp/yaml.h>

#include <span>
#include <string>

#include "authoring/midi/midi_timing.h"
#include "authoring/text/song_resolve.h"

namespace ks::authoring {

// The plan as song text: a deltaTable command and one sequenceChannel per
// channel with its note-on, note-off and controller lists.
YAML::Node SequenceCommands(const SequencePlan& plan);
// samplesPerTick as text that reads back to the same double.
std::string SamplesPerTickText(double samplesPerTick);

// The most delta table entries the song's delta index streams address: 256
// with their default one-byte elements.
std::uint32_t DeltaIndexCapacity(const YAML::Node& root);

// Times the events of a sequence's convenience key and writes them into the
// sequence's body in place of the key: samplesPerTick, then the event lists
// before the body's own commands. timing says what sets samplesPerTick ("the
// MIDI file's timing"). Errors stand at the node `at`; name names the source
// in them and in warnings.
void WritePlannedSequence(YAML::Node& body, const char* key, const char* timing, std::span<const TimedMessage> events,
                          const PlanOptions& options, const YAML::Node& at, const std::string& name,
                          ResolveContext& context);
}  // namespace ks::authoring
