// The song text with every convenience: instruments by name, bank samples by
// name, compressed samples from audio files and speech, and sequences from
// scores and MIDI files. The text library compiles plain commands; this puts the jobs
// together for the program and the build-time song compiler.
#pragma once

#include <span>

#include "authoring/text/song_text.h"

namespace ks::authoring {

// In the order they rewrite a song: scores and MIDI sequences first (a
// sequence may hold only one of them), since MIDI sequences look at
// which channels name the drum kit before instruments are filled in; then
// instruments, since an instrument may bring layers that name bank samples
// or sample files.
std::span<const Convenience> AllConveniences();

// options with every convenience.
CompileOptions WithAllConveniences(CompileOptions options);

}  // namespace ks::authoring
