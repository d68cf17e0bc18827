#include "app/song_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "embedded_song.h"

namespace ks::app {

std::optional<SongInput> ReadSongInput(const std::string& path) {
  SongInput input;
  if (path.empty()) {
    const auto song = EmbeddedSong();
    input.name = "embedded song";
    input.bytes.assign(song.begin(), song.end());
    return input;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "kilosynth: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  input.name = path;
  input.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    std::fprintf(stderr, "kilosynth: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  return input;
}

bool LoadSongInput(const SongInput& input, Arena& arena, LoadedSong& song, sources::PlatformSources* sources) {
  LoadError error;
  LoadOptions options;
  options.sources = sources;
  if (LoadSong(input.bytes, arena, song, error, options)) {
    if (sources != nullptr) {
      for (const std::string& warning : sources->warnings())
        std::fprintf(stderr, "kilosynth: warning: %s\n", warning.c_str());
    }
    return true;
  }
  std::fprintf(stderr, "%s: %s\n", input.name.c_str(), error.Text().c_str());
  return false;
}

bool InitArena(Arena& arena) {
  if (ArenaInit(arena)) return true;
  std::fprintf(stderr, "kilosynth: error: failed to init memory handler\n");
  return false;
}

int OpenSong(const std::string& path, sources::PlatformSources* sources, SongInput& input, LoadedSong& song) {
  auto read = ReadSongInput(path);
  if (!read) return kExitUsage;
  input = std::move(*read);
  Arena arena;
  if (!InitArena(arena)) return kExitFailure;
  const bool loaded = LoadSongInput(input, arena, song, sources);
  ArenaFree(arena);
  return loaded ? kExitOk : kExitUsage;
}

}  // namespace ks::app
