// Build-time song compiler: YAML in, the container and a C++ source that
// carries it out. Kept apart from kilosynth, which links the result.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/conveniences.h"

namespace {

// The state is tested after the flush, so a failed open and a failed write of buffered bytes both
// return false.
bool WriteFile(const char* path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

}  // namespace

// Exits with 2 for wrong arguments, an unreadable song or one that does not compile, and with 1
// when an output cannot be written.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SONG.yaml SONG.bin SONG.cpp\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read the file\n", argv[1]);
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  ks::authoring::CompileOptions options = ks::authoring::WithAllConveniences({});
  // Taken from the song's path, not the working directory: songs/a.yaml gives songs.
  options.baseDirectory = std::filesystem::path(argv[1]).parent_path().string();
  std::vector<std::uint8_t> song;
  std::vector<std::string> warnings;
  std::string error;
  const bool compiled = ks::authoring::CompileSong(text.str(), argv[1], song, error, options, &warnings);
  // Printed before the result is checked, so warnings also appear when compiling fails.
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  if (!compiled) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::string source =
      "// Generated at build time from the song's YAML: the embedded song container.\n"
      "#include \"embedded_song.h\"\n\nnamespace ks {\nnamespace {\nconst std::uint8_t kSong[] = {";
  // Bytes go out as decimal numbers, 24 to a line; C++ allows the comma after the last one.
  for (std::size_t i = 0; i < song.size(); ++i) {
    source += (i % 24 == 0) ? "\n" : " ";
    source += std::to_string(song[i]) + ",";
  }
  source += "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> EmbeddedSong() { return kSong; }\n\n}  // namespace ks\n";
  // The container is written first, and if that fails the C++ source is not attempted.
  if (!WriteFile(argv[2], std::string(song.begin(), song.end())) || !WriteFile(argv[3], source)) {
    std::fprintf(stderr, "cannot write the song files\n");
    return 1;
  }
  return 0;
}
