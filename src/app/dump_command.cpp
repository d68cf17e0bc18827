#include <cstdio>
#include <fstream>

#include "app/authoring_commands.h"
#include "app/song_input.h"
#include "authoring/text/song_text.h"

namespace ks::app {

int RunDump(const DumpOptions& options) {
  auto input = ReadSongInput(options.song);
  if (!input) return kExitUsage;
  std::string text;
  std::string error;
  if (!authoring::DumpSong(input->bytes, text, error)) {
    std::fprintf(stderr, "%s: %s\n", input->name.c_str(), error.c_str());
    return kExitUsage;
  }
  if (options.output.empty() || options.output == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
  }
  std::ofstream file(options.output, std::ios::binary);
  file << text;
  if (!file.flush()) {
    std::fprintf(stderr, "%s: cannot write the file\n", options.output.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace ks::app
