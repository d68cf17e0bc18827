// Conveniences of the song text that stand for plain commands: each resolver
// rewrites the nodes it owns into the command tree the compiler encodes, so
// the compiler itself only ever sees commands, parameters and events. The
// resolvers live with their jobs (instruments, samples and banks, MIDI) and
// are handed to the compiler in CompileOptions.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <vector>

#include "authoring/text/compile_failure.h"
#include "authoring/text/song_text.h"

namespace ks::authoring {

struct ResolveContext {
  const CompileOptions& options;
  std::vector<std::string>& warnings;
  // Relative file names in the song are taken from the song file's folder.
  std::string PathOf(const std::string& name) const;
};

// Calls visit(key, body) for every command of a list and of the lists nested
// in it, parents first. visit may rewrite the body it is given.
void ForEachCommand(const YAML::Node& list, const std::function<void(const std::string&, YAML::Node&)>& visit);


}  // namespace ks::authoring
