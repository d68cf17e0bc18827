/*
 * Turns a path into a loaded song in a fixed order. ReadSongFile fetches and identifies the bytes,
 * ToContainer compiles a song text or MIDI file into container bytes, and LoadSongInput fills a
 * LoadedSong from them. SongInput carries the bytes from step to step, and compiling replaces them
 * in place. OpenSong runs the whole chain, LoadInput the part after reading. A failing step has
 * already printed its problem, so its caller only passes the failure on.
 */
#include "app/song_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "app/offline_render.h"
#include "app/progress_bar.h"
#include "authoring/conveniences.h"
#include "embedded_song.h"

namespace ks::app {

int IoFailure(const char* action, const std::string& name, const char* reason) {
  std::fprintf(stderr, "kilosynth: cannot %s %s: %s\n", action, name.c_str(), reason);
  return kExitFailure;
}

int ReadInputFile(const std::string& path, std::size_t limit, std::string& bytes) {
  const bool fromStdin = path == "-";
  const std::string name = fromStdin ? "standard input" : path;
  const auto tooLarge = [&] {
    std::fprintf(stderr, "%s: the file is larger than %zu MiB, more than kilosynth reads\n", name.c_str(), limit >> 20);
    return kExitUsage;
  };
  std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return IoFailure("open", name, std::strerror(errno));
  // A null owner never calls fclose, so standard input stays open while a file opened here is
  // closed on every return path.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(fromStdin ? nullptr : file, std::fclose);
  struct stat info {};
  // A failed fstat is no error: the read loop below enforces the limit by itself.
  if (fstat(fileno(file), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return IoFailure("read", name, std::strerror(EISDIR));
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit) return tooLarge();
  }
  // Pipes and devices tell no size: read one byte past the limit at most.
  bytes.clear();
  char chunk[65536];
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.append(chunk, got);
    // Strictly greater, so an input of exactly limit bytes is accepted.
    if (bytes.size() > limit) return tooLarge();
    // fread blocks until the chunk is full, even on a pipe, so a short count means end of input or
    // an error; ferror tells them apart after the loop.
    if (got < sizeof chunk) break;
  }
  if (std::ferror(file)) return IoFailure("read", name, std::strerror(errno));
  return kExitOk;
}

int WriteOutputFile(const std::string& path, const void* data, std::size_t size) {
  const bool toStdout = path == "-";
  const std::string name = toStdout ? "standard output" : path;
  std::FILE* file = toStdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return IoFailure("create", name, std::strerror(errno));
  const bool written = std::fwrite(data, 1, size, file) == size;
  // The flush or close below can overwrite errno, so the reason for a failed fwrite is kept first.
  const int error = errno;
  // fwrite may only have filled the stdio buffer, so a full disk can show up here first. Standard
  // output is flushed but left open for the rest of the process.
  const bool flushed = toStdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
  if (!written || !flushed) return IoFailure("write", name, std::strerror(written ? errno : error));
  return kExitOk;
}

int ReadSongFile(const std::string& path, SongInput& input) {
  // The reset also restores the default identity, kContainer. The embedded song returns without
  // being identified and relies on that to pass through ToContainer unchanged.
  input = SongInput{};
  if (path.empty()) {
    const auto song = EmbeddedSong();
    input.name = "embedded song";
    input.bytes.assign(song.begin(), song.end());
    return kExitOk;
  }
  std::string bytes;
  if (const int rc = ReadInputFile(path, kMaxSongFileBytes, bytes); rc != kExitOk) return rc;
  input.name = path == "-" ? "standard input" : path;
  // "songs/a.txt" gives "songs", while a bare "a.txt" gives an empty folder, as standard input
  // does.
  if (path != "-") input.folder = std::filesystem::path(path).parent_path().string();
  input.bytes.assign(bytes.begin(), bytes.end());
  input.identity = IdentifyFile(input.bytes);
  return kExitOk;
}

int CompileMidiInput(const std::vector<std::uint8_t>& bytes, const std::string& name, authoring::MidiSong& song) {
  if (bytes.size() > authoring::kMaxMidiFileBytes) {
    std::fprintf(stderr, "%s: a MIDI file larger than %zu MiB is refused\n", name.c_str(),
                 authoring::kMaxMidiFileBytes >> 20);
    return kExitUsage;
  }
  std::string error;
  ProgressBar bar("compiling " + name);
  authoring::MidiSongOptions options;
  options.progress = [&](double share) { bar.Update(share, 1.0); };
  options.threads = DefaultRenderThreads();
  const bool made = authoring::MidiFileToSong(bytes, name, song, error, options);
  // The bar must be off its line before the warnings and the error are printed. Warnings are shown
  // even when the compile failed.
  bar.Finish();
  for (const std::string& warning : song.warnings)
    std::fprintf(stderr, "%s: warning: %s\n", name.c_str(), warning.c_str());
  if (made) return kExitOk;
  std::fprintf(stderr, "%s\n", error.c_str());
  return kExitUsage;
}

// Replaces input.bytes only on success and leaves input.identity as it was. A compiled text
// therefore still counts as kText, so pass each input through here, or through LoadInput, only
// once.
int ToContainer(SongInput& input, const sources::SourceSettings& settings, std::vector<std::string>* usedFiles) {
  switch (input.identity.kind) {
    case FileKind::kContainer:
      return kExitOk;
    case FileKind::kText: {
      authoring::CompileOptions options = authoring::WithAllConveniences({});
      options.baseDirectory = input.folder;
      options.bankFile = settings.bankPath;
      options.voice = settings.voice;
      if (usedFiles != nullptr) options.fileUsed = [usedFiles](const std::string& path) { usedFiles->push_back(path); };
      const std::string text(input.bytes.begin(), input.bytes.end());
      std::vector<std::uint8_t> container;
      std::vector<std::string> warnings;
      std::string error;
      ProgressBar bar("compiling " + input.name);
      options.progress = [&](double share) { bar.Update(share, 1.0); };
      const bool compiled = authoring::CompileSong(text, input.name, container, error, options, &warnings);
      bar.Finish();
      for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", warning.c_str());
      if (!compiled) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kExitUsage;
      }
      input.bytes = std::move(container);
      return kExitOk;
    }
    case FileKind::kMidi: {
      authoring::MidiSong song;
      if (const int rc = CompileMidiInput(input.bytes, input.name, song); rc != kExitOk) return rc;
      input.bytes = std::move(song.container);
      return kExitOk;
    }
    case FileKind::kEmpty:
    case FileKind::kOther:
      break;
  }
  std::fprintf(stderr, "%s: %s, not a song (kilosynth takes song containers, song texts and MIDI files)\n",
               input.name.c_str(), input.identity.what);
  return kExitUsage;
}

bool LoadSongInput(const SongInput& input, Arena& arena, LoadedSong& song, sources::PlatformSources* sources,
                   SampleSources* through, bool realTime) {
  LoadError error;
  LoadOptions options;
  // Only the questions go to through; the warnings printed below still come from sources.
  options.sources = through != nullptr ? through : sources;
  options.realTime = realTime;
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

int OpenSong(const std::string& path, sources::PlatformSources& sources, SongInput& input, LoadedSong& song,
             SampleSources* through) {
  if (const int rc = ReadSongFile(path, input); rc != kExitOk) return rc;
  return LoadInput(input, sources, song, through);
}

// Returns kExitFailure when the arena can't be set up, but kExitUsage when the song itself is
// refused.
int LoadInput(SongInput& input, sources::PlatformSources& sources, LoadedSong& song, SampleSources* through) {
  if (const int rc = ToContainer(input, sources.settings()); rc != kExitOk) return rc;
  Arena arena;
  if (!InitArena(arena)) return kExitFailure;
  // The result is held in a flag so that ArenaFree runs whether or not the load worked; a return
  // placed between the two would skip it. realTime is passed as false because its default is true.
  const bool loaded = LoadSongInput(input, arena, song, &sources, through, false);
  ArenaFree(arena);
  return loaded ? kExitOk : kExitUsage;
}

}  // namespace ks::app
