// The `midi` key of a sequence in the song text: the events of a MIDI file,
// mapped (midi_mapping.h), timed (midi_timing.h) and written as commands
// (midi_emit.h) in place of the key.
#pragma once

#include <yaml-cpp/yaml.h>

#include "authoring/text/song_resolve.h"

namespace ks::authoring {

// Rewrites every sequence with a `midi` key into its commands.
void ResolveMidiSequences(YAML::Node& root, ResolveContext& context);

}  // namespace ks::authoring
