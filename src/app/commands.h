// The kilosynth subcommands. Each returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/source_options.h"

namespace ks::app {

struct RenderOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // "-": standard output
  std::optional<std::int64_t> frames;  // signed, so that a negative count is refused, not wrapped
  std::optional<double> seconds;
  bool asFloat = false;
  SourceOptions sources;
};
int RunRender(const RenderOptions& options);

struct InfoOptions {
  std::string song;
  SourceOptions sources;
};
int RunInfo(const InfoOptions& options);

struct PlayOptions {
  std::string song;  // empty: the embedded song
  bool noWindow = false;
  bool verbose = false;
  SourceOptions sources;
};
int RunPlay(const PlayOptions& options);

}  // namespace ks::app
