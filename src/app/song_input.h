// Where a subcommand's song comes from: a file (a song container, a song text
// or a MIDI file), or the song the program carries. Problems become one line
// on stderr: exit code 1 for I/O, 2 for a song that can't be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/file_kind.h"
#include "authoring/midi/midi_song.h"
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

// "kilosynth: cannot <action> <name>: <reason>" on stderr; returns
// kExitFailure, the code of every I/O failure.
int IoFailure(const char* action, const std::string& name, const char* reason);

// Reads a whole file ("-": standard input) of at most limit bytes into bytes.
// Returns kExitOk, or the exit code once the problem is on stderr.
int ReadInputFile(const std::string& path, std::size_t limit, std::string& bytes);
// Writes bytes to path ("-": standard output).
int WriteOutputFile(const std::string& path, const void* data, std::size_t size);

struct SongInput {
  std::string name;    // the path as given, "standard input" or "embedded song"
  std::string folder;  // where names in a song text are looked up
  std::vector<std::uint8_t> bytes;
  FileIdentity identity{FileKind::kContainer, "a song container"};
};

// Reads the file at path ("-": standard input), or takes the embedded song
// when path is empty, and tells what it is. Returns kExitOk, or the exit
// code once the problem is on stderr.
int ReadSongFile(const std::string& path, SongInput& input);

// Makes a song container of what was read: a song text or a MIDI file is
// compiled in memory, its warnings on stderr; any other file is refused in
// one line. Returns kExitOk or the exit code. With usedFiles, adds the files
// a song text names (MIDI, audio, sound bank) to it.
int ToContainer(SongInput& input, const sources::SourceSettings& settings,
                std::vector<std::string>* usedFiles = nullptr);

// A MIDI file compiled to a whole song; returns kExitOk or the exit code
// once the problem (and any warnings) are on stderr.
int CompileMidiInput(const std::vector<std::uint8_t>& bytes, const std::string& name, authoring::MidiSong& song);

// Loads the song; on failure prints "<name>: <problem>" to stderr. With
// sources, the sample sources' warnings follow a successful load, one line
// each; a refused song shows only its problem. The load asks `through` (one
// that passes the questions on to sources) instead, when given. realTime:
// LoadOptions::realTime.
bool LoadSongInput(const SongInput& input, Arena& arena, LoadedSong& song,
                   sources::PlatformSources* sources = nullptr, SampleSources* through = nullptr,
                   bool realTime = true);

// The 80 MiB scratch arena every load uses; prints the failure itself.
bool InitArena(Arena& arena);

// Reads the song a subcommand works on (container, song text or MIDI file),
// and loads it with a scratch arena of its own, for an offline render.
// Returns kExitOk, or the exit code to end with once the problem is on stderr.
int OpenSong(const std::string& path, sources::PlatformSources& sources, SongInput& input, LoadedSong& song,
             SampleSources* through = nullptr);
// The same for a song already read.
int LoadInput(SongInput& input, sources::PlatformSources& sources, LoadedSong& song,
              SampleSources* through = nullptr);

}  // namespace ks::app
