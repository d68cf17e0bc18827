// The last step: a timing plan written as the song text's commands.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "authoring/midi/midi_timing.h"

namespace ks::authoring {

// The plan as song text: a deltaTable command and one sequenceChannel per
// channel with its note-on, note-off and controller lists.
YAML::Node SequenceCommands(const SequencePlan& plan);
// samplesPerTick as text that reads back to the same double.
std::string SamplesPerTickText(double samplesPerTick);
}  // namespace ks::authoring
