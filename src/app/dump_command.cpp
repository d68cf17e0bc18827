/*
 * Turns a song container back into song text and writes it to a file or standard output. Input of
 * another kind is refused before any decoding, and for a song text or a MIDI file the message
 * names the compile command that fits.
 */
#include <cstdio>

#include "app/authoring_commands.h"
#include "app/song_input.h"
#include "authoring/text/song_text.h"

namespace ks::app {

int RunDump(const DumpOptions& options) {
  SongInput input;
  if (const int rc = ReadSongFile(options.song, input); rc != kExitOk) return rc;
  const char* name = input.name.c_str();
  switch (input.identity.kind) {
    case FileKind::kContainer:
      break;
    case FileKind::kText:
      std::fprintf(stderr, "%s is a song text already; \"kilosynth compile %s -o song.bin\" makes its container\n",
                   name, name);
      return kExitUsage;
    case FileKind::kMidi:
      std::fprintf(stderr, "%s is a MIDI file; \"kilosynth compile %s -o song.bin --yaml song.yaml\" writes its song text\n",
                   name, name);
      return kExitUsage;
    case FileKind::kEmpty:
    case FileKind::kOther:
      std::fprintf(stderr, "%s: %s, not a song container\n", name, input.identity.what);
      return kExitUsage;
  }
  std::string text;
  std::string error;
  // The whole text is built in memory before the output is opened, so a container that can't be
  // dumped leaves an existing output file as it was.
  if (!authoring::DumpSong(input.bytes, text, error)) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return kExitUsage;
  }
  return WriteOutputFile(options.output.empty() ? "-" : options.output, text.data(), text.size());
}

}  // namespace ks::app
