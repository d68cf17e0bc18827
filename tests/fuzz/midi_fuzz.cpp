// A MIDI file as `compile x.mid` takes it: read, planned onto the bundled
// instruments, measured for its level (over two seconds, not twenty minutes)
// and compiled.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "authoring/midi/midi_song.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ks::authoring::MidiSong song;
  std::string error;
  ks::authoring::MidiSongOptions options;
  options.measureFrames = 2 * 44100;
  if (!ks::authoring::MidiFileToSong(std::span<const std::uint8_t>(data, size), "fuzz.mid", song, error, options) &&
      error.empty())
    std::abort();  // a refusal always says why
  return 0;
}
