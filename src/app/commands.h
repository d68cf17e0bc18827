// The kilosynth subcommands. Each returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ks::app {

struct RenderOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // "-": standard output
  std::optional<std::uint64_t> frames;
  std::optional<double> seconds;
  bool asFloat = false;
};
int RunRender(const RenderOptions& options);

struct InfoOptions {
  std::string song;
};
int RunInfo(const InfoOptions& options);

}  // namespace ks::app
