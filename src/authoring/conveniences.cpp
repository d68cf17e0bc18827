/*
 * Gathers the song-rewriting steps into one ordered list and puts it into compile options.
 */
#include "authoring/conveniences.h"

#include "authoring/instruments/instrument_set.h"
#include "authoring/midi/midi_import.h"
#include "authoring/midi/score.h"
#include "authoring/samples/bank_lookup.h"
#include "authoring/samples/sample_import.h"

namespace ks::authoring {

// The array is static so that the returned span stays valid after the call.
std::span<const Convenience> AllConveniences() {
  static constexpr Convenience kAll[] = {ResolveScores, ResolveMidiSequences, ResolveInstruments,
                                         ResolveBankSamples, ResolveSampleFiles};
  return kAll;
}

// Replaces any list already in options and keeps the other settings.
CompileOptions WithAllConveniences(CompileOptions options) {
  options.conveniences = AllConveniences();
  return options;
}

}  // namespace ks::authoring
