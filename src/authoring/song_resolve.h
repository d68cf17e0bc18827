// Conveniences of the song text that stand for plain commands: each resolver
// rewrites the nodes it owns into the command tree the compiler encodes, so
// the compiler itself only ever sees commands, parameters and events.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <vector>

#include "authoring/compile_failure.h"
#include "authoring/song_text.h"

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

// Each rewrites what it owns anywhere in the song; they run in this order.
void ResolveInstruments(YAML::Node& root, ResolveContext& context);
void ResolveBankSamples(YAML::Node& root, ResolveContext& context);
void ResolveSampleFiles(YAML::Node& root, ResolveContext& context);
void ResolveMidiSequences(YAML::Node& root, ResolveContext& context);

}  // namespace ks::authoring
