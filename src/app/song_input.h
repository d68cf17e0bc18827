// Where a subcommand's song comes from: a container file, or the song the
// program carries. Problems become one line on stderr and exit code 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/memory/arena.h"
#include "engine/song/load.h"
#include "sources/platform_sources.h"

namespace ks::app {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The largest song file read, container or text: far beyond any container
// (21.6 MB with every stream full) and any song text, and small enough to
// hold in memory. A larger file is refused before it is read.
constexpr std::size_t kMaxSongFileBytes = std::size_t{64} << 20;

// Reads a whole file ("-": standard input) of at most limit bytes into bytes.
// Returns kExitOk, or the exit code once the problem is on stderr.
int ReadInputFile(const std::string& path, std::size_t limit, std::string& bytes);

struct SongInput {
  std::string name;  // the path as given, or "embedded song"
  std::vector<std::uint8_t> bytes;
};

// Reads the file at path, or takes the embedded song when path is empty.
std::optional<SongInput> ReadSongInput(const std::string& path);

// Loads the song; on failure prints "<name>: <problem>" to stderr. With
// sources, the sample sources' warnings follow a successful load, one line
// each; a refused song shows only its problem.
bool LoadSongInput(const SongInput& input, Arena& arena, LoadedSong& song,
                   sources::PlatformSources* sources = nullptr);

// The 80 MiB scratch arena every load uses; prints the failure itself.
bool InitArena(Arena& arena);

// Reads and loads the song a subcommand works on, with a scratch arena of
// its own. Returns kExitOk, or the exit code to end with once the problem is
// on stderr.
int OpenSong(const std::string& path, sources::PlatformSources* sources, SongInput& input, LoadedSong& song);

}  // namespace ks::app
