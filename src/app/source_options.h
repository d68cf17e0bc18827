// Where the sample sources come from: --bank and --voice, shared by every
// subcommand that loads a song, with KILOSYNTH_BANK and KILOSYNTH_VOICE as
// fallbacks and then the defaults.
#pragma once

#include <memory>
#include <string>

#include "sources/platform_sources.h"

namespace CLI {
class App;
}

namespace ks::app {

struct SourceOptions {
  std::string bank;   // empty: KILOSYNTH_BANK, then the default bank
  std::string voice;  // empty: KILOSYNTH_VOICE, then the default voice
};

void AddSourceOptions(CLI::App* command, SourceOptions& options);

// Options first, then the environment, then the defaults. An empty
// environment variable counts as unset.
sources::SourceSettings ResolveSourceSettings(const SourceOptions& options);

std::unique_ptr<sources::PlatformSources> MakeSampleSources(const SourceOptions& options);

}  // namespace ks::app
