#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/authoring_commands.h"
#include "app/song_input.h"
#include "app/source_options.h"
#include "authoring/song_text.h"

namespace ks::app {

int RunCompile(const CompileOptions& options) {
  std::ostringstream text;
  const bool fromStdin = options.input == "-";
  const std::string name = fromStdin ? "standard input" : options.input;
  if (fromStdin) {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(options.input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read the file\n", name.c_str());
      return kExitUsage;
    }
    text << in.rdbuf();
  }
  authoring::CompileOptions settings;
  if (!fromStdin) settings.baseDirectory = std::filesystem::path(options.input).parent_path().string();
  settings.bankFile = ResolveSourceSettings(options.sources).bankPath;
  std::vector<std::uint8_t> song;
  std::vector<std::string> warnings;
  std::string error;
  const bool compiled = authoring::CompileSong(text.str(), name, song, error, settings, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s: warning: %s\n", name.c_str(), warning.c_str());
  if (!compiled) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  std::ofstream file(options.output, std::ios::binary);
  file.write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
  if (!file.flush()) {
    std::fprintf(stderr, "%s: cannot write the file\n", options.output.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace ks::app
