// The `score` key of a sequence in the song text: notes as a person writes
// them, by name (C4, F#3, Bb2, or a drum piece such as kick), at absolute
// times in beats or bar:beat, with lengths in beats, timed and written as
// event lists the way a MIDI file's notes are (midi_timing.h, midi_emit.h).
//
//   - sequence:
//       score:
//         tempo: 120          # beats a minute
//         beatsPerBar: 4      # for times written bar:beat
//         parts:
//           - channel: 0
//             velocity: 100   # for notes that give none
//             notes:
//               - [C4, 1:1, 1]              # note, when, length
//               - [[E4, G4], 1:2, 1/2, 90]  # a chord, with a velocity
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "authoring/text/song_resolve.h"

namespace ks::authoring {

// Rewrites every sequence with a `score` key into its commands.
void ResolveScores(YAML::Node& root, ResolveContext& context);

// The MIDI note of a name: C4 is 60, sharps '#', flats 'b', octaves -1 to 9;
// nothing for a text that names no note from 0 to 127.
std::optional<int> NoteOfName(std::string_view name);

// The name of a MIDI note: 60 is "C4", 61 "C#4".
std::string NameOfNote(int note);

// Beats written as a whole number, a decimal or a fraction, or a sum of them
// ("1+1/3"); nothing for any other text.
std::optional<double> BeatsOfText(std::string_view text);

}  // namespace ks::authoring
