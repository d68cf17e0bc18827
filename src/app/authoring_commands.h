// The song-authoring subcommands: the YAML text form of a container and back.
#pragma once

#include <string>

#include "app/source_options.h"

namespace ks::app {

struct DumpOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // empty or "-": standard output
};
int RunDump(const DumpOptions& options);

struct CompileOptions {
  std::string input;  // YAML or MIDI file, or "-" for standard input
  std::string output;
  std::string yamlOutput;  // MIDI input only: where the song text made from it goes
  SourceOptions sources;  // the bank that bank samples are looked up in
};
int RunCompile(const CompileOptions& options);

}  // namespace ks::app
