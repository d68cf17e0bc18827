/*
 * Makes a song container from a song text or a MIDI file and writes it out. The kind that
 * ReadSongFile finds in the input picks the path: MIDI is finished inside the switch, a song text
 * leaves it to be converted in place by ToContainer, and the rest is refused with the usage exit
 * code.
 */
#include <cstdio>

#include "app/authoring_commands.h"
#include "app/song_input.h"
#include "app/source_options.h"
#include "authoring/conveniences.h"
#include "authoring/midi/midi_song.h"

namespace ks::app {

int RunCompile(const CompileOptions& options) {
  SongInput input;
  if (const int rc = ReadSongFile(options.input, input); rc != kExitOk) return rc;
  const char* name = input.name.c_str();
  switch (input.identity.kind) {
    case FileKind::kText:
      break;
    case FileKind::kMidi: {
      // A MIDI file becomes a whole song of the bundled instruments.
      authoring::MidiSong song;
      if (const int rc = CompileMidiInput(input.bytes, input.name, song); rc != kExitOk) return rc;
      // The song text goes out first, so if it can't be written the command stops before touching
      // the container's file.
      if (!options.yamlOutput.empty())
        if (const int rc = WriteOutputFile(options.yamlOutput, song.text.data(), song.text.size()); rc != kExitOk)
          return rc;
      return WriteOutputFile(options.output, song.container.data(), song.container.size());
    }
    case FileKind::kContainer:
      std::fprintf(stderr, "%s is a song container already; \"kilosynth dump %s\" shows its song text\n", name, name);
      return kExitUsage;
    case FileKind::kEmpty:
    case FileKind::kOther:
      std::fprintf(stderr, "%s: %s, not a song text or MIDI file\n", name, input.identity.what);
      return kExitUsage;
  }
  // Only a song text gets this far. The check comes before the conversion, so a misplaced option
  // leaves no output behind.
  if (!options.yamlOutput.empty()) {
    std::fprintf(stderr, "kilosynth compile: --yaml writes the song text made from a MIDI file; %s is not one\n", name);
    return kExitUsage;
  }
  if (const int rc = ToContainer(input, ResolveSourceSettings(options.sources)); rc != kExitOk) return rc;
  return WriteOutputFile(options.output, input.bytes.data(), input.bytes.size());
}

}  // namespace ks::app
