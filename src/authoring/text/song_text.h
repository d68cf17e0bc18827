// The text form of songs: a YAML tree of the commands of a container, with
// the parameter names of the streams they read. Dumping and compiling are
// exact inverses: compiling a dump gives back the container byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace YAML {
class Node;
}

namespace ks {
class LoadedSong;
}

namespace ks::authoring {

struct ResolveContext;
struct FormatPlan;
// Rewrites what one convenience of the text owns anywhere in the song.
using Convenience = void (*)(YAML::Node& root, ResolveContext& context);

// Loads a container as the player does, without sample sources, on a scratch
// arena of its own: the loader has the last word on what a song means.
// Returns false with the loader's problem in error.
bool LoadToCheck(std::span<const std::uint8_t> container, LoadedSong& song, std::string& error);

// Writes the YAML text of a container. Refuses (false, error set) whatever
// the loader refuses.
bool DumpSong(std::span<const std::uint8_t> container, std::string& text, std::string& error);

struct CompileOptions {
  // Where the files a song names (MIDI, audio, sound bank) are looked up
  // when their names are relative: the song file's folder.
  std::string baseDirectory;
  // The sound bank that bank samples are looked up in; empty: the default.
  std::string bankFile;
  // The voice that speaks samples made from text; empty: the default.
  std::string voice;
  // Run in order before compiling; without any, the text holds plain
  // commands only.
  std::span<const Convenience> conveniences;
  // Hears the share done of the smallest encoding's search, the one part of
  // a compile that may take seconds.
  std::function<void(double share)> progress;
  // Hears the path of every file the song names (MIDI, audio, sound bank)
  // as the compile looks it up: what the song is made of besides its text.
  std::function<void(const std::string& path)> fileUsed;
  // The smallest encoding's search up to the master gain, made earlier by
  // PlanSongFormats for the same song with any gain; null: searched here.
  const FormatPlan* plan = nullptr;
};

// Builds a container from YAML text. Errors read "file:line:column: problem"
// with the position of the offending node; fileName only names the source.
// Things compiled but worth knowing (messages a MIDI file had that the synth
// can't play, a running note past 127, say) are added to warnings when it is
// given, one whole line each: "file[:line:column]: warning: what".
bool CompileSong(const std::string& text, const std::string& fileName, std::vector<std::uint8_t>& container,
                 std::string& error, const CompileOptions& options = {},
                 std::vector<std::string>* warnings = nullptr);

// The first part of a "streams: smallest" compile, which does not depend on
// the song's master gain: a caller that learns the gain later (by rendering
// the song) runs it meanwhile and hands the plan to CompileSong. Does
// nothing for other texts.
bool PlanSongFormats(const std::string& text, const std::string& fileName, FormatPlan& plan, std::string& error,
                     const CompileOptions& options = {});

}  // namespace ks::authoring
