#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/authoring_commands.h"
#include "app/song_input.h"
#include "app/source_options.h"
#include "authoring/conveniences.h"
#include "authoring/midi/midi_song.h"

namespace ks::app {
namespace {

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream file(path, std::ios::binary);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (file.flush()) return true;
  std::fprintf(stderr, "%s: cannot write the file\n", path.c_str());
  return false;
}

// A MIDI file (known by its header, whatever its name) becomes a whole song
// of the bundled instruments.
int CompileMidi(const CompileOptions& options, const std::string& bytes, const std::string& name) {
  if (bytes.size() > authoring::kMaxMidiFileBytes) {
    std::fprintf(stderr, "%s: a MIDI file larger than %zu MiB is refused\n", name.c_str(),
                 authoring::kMaxMidiFileBytes >> 20);
    return kExitUsage;
  }
  authoring::MidiSong song;
  std::string error;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const bool made = authoring::MidiFileToSong({data, bytes.size()}, name, song, error);
  for (const std::string& warning : song.warnings) std::fprintf(stderr, "%s: warning: %s\n", name.c_str(), warning.c_str());
  if (!made) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  if (!options.yamlOutput.empty() && !WriteFile(options.yamlOutput, song.text.data(), song.text.size()))
    return kExitFailure;
  return WriteFile(options.output, song.container.data(), song.container.size()) ? kExitOk : kExitFailure;
}

}  // namespace

int RunCompile(const CompileOptions& options) {
  const bool fromStdin = options.input == "-";
  const std::string name = fromStdin ? "standard input" : options.input;
  std::string input;
  if (const int rc = ReadInputFile(options.input, kMaxSongFileBytes, input); rc != kExitOk) return rc;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  if (authoring::IsMidiFile({bytes, input.size()})) return CompileMidi(options, input, name);
  if (!options.yamlOutput.empty()) {
    std::fprintf(stderr, "kilosynth compile: --yaml writes the song text made from a MIDI file; %s is not one\n",
                 name.c_str());
    return kExitUsage;
  }

  authoring::CompileOptions settings = authoring::WithAllConveniences({});
  if (!fromStdin) settings.baseDirectory = std::filesystem::path(options.input).parent_path().string();
  const sources::SourceSettings chosen = ResolveSourceSettings(options.sources);
  settings.bankFile = chosen.bankPath;
  settings.voice = chosen.voice;
  std::vector<std::uint8_t> song;
  std::vector<std::string> warnings;
  std::string error;
  const bool compiled = authoring::CompileSong(input, name, song, error, settings, &warnings);
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s: warning: %s\n", name.c_str(), warning.c_str());
  if (!compiled) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  return WriteFile(options.output, song.data(), song.size()) ? kExitOk : kExitFailure;
}

}  // namespace ks::app
