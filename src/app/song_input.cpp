#include "app/song_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "embedded_song.h"

namespace ks::app {

int ReadInputFile(const std::string& path, std::size_t limit, std::string& bytes) {
  const bool fromStdin = path == "-";
  const char* name = fromStdin ? "standard input" : path.c_str();
  const auto tooLarge = [&] {
    std::fprintf(stderr, "%s: the file is larger than %zu MiB, more than kilosynth reads\n", name, limit >> 20);
    return kExitUsage;
  };
  std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "kilosynth: cannot open %s: %s\n", name, std::strerror(errno));
    return kExitUsage;
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(fromStdin ? nullptr : file, std::fclose);
  struct stat info {};
  if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit)
    return tooLarge();
  // Pipes and devices tell no size: read one byte past the limit at most.
  bytes.clear();
  char chunk[65536];
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.append(chunk, got);
    if (bytes.size() > limit) return tooLarge();
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file)) {
    std::fprintf(stderr, "kilosynth: cannot read %s: %s\n", name, std::strerror(errno));
    return kExitUsage;
  }
  return kExitOk;
}

std::optional<SongInput> ReadSongInput(const std::string& path) {
  SongInput input;
  if (path.empty()) {
    const auto song = EmbeddedSong();
    input.name = "embedded song";
    input.bytes.assign(song.begin(), song.end());
    return input;
  }
  std::string bytes;
  if (ReadInputFile(path, kMaxSongFileBytes, bytes) != kExitOk) return std::nullopt;
  input.name = path;
  input.bytes.assign(bytes.begin(), bytes.end());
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
