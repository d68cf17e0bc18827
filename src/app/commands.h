// The kilosynth subcommands. Each returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/song_input.h"
#include "app/source_options.h"

namespace ks::app {

struct RenderOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // "-": standard output
  std::optional<std::int64_t> frames;  // signed, so that a negative count is refused, not wrapped
  std::optional<double> seconds;
  std::optional<std::int64_t> threads;  // default: one per core
  bool asFloat = false;
  SourceOptions sources;
};
int RunRender(const RenderOptions& options);

struct InfoOptions {
  std::string song;
  SourceOptions sources;
};
int RunInfo(const InfoOptions& options);

struct PlayOptions {
  std::string song;  // empty: the embedded song
  bool noWindow = false;
  bool verbose = false;
  // End when the song has ended and its sound died away, not at Escape only.
  bool untilEnd = false;
  // Compile and load the song again whenever its file (or a file it names)
  // changes, and go on playing the new version from the same position.
  bool watch = false;
  SourceOptions sources;
};
int RunPlay(const PlayOptions& options);
// Plays a song already read.
int PlaySong(SongInput input, const PlayOptions& options);

// Renders a song already read; the frames and seconds are checked.
int RenderSong(SongInput input, const RenderOptions& options);

// The bundled instruments, one line each.
int RunInstruments();

struct PlotOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // the PNG file, "-": standard output
  SourceOptions sources;
};
// A picture of the song: piano roll per channel and spectrogram.
int RunPlot(const PlotOptions& options);

struct AuditionOptions {
  std::string name;    // a bundled instrument, or a sample of the sound bank
  std::string output;  // empty: play it; else the WAV file to render it to
  bool noWindow = false;
  SourceOptions sources;
};
// A short phrase on one instrument or bank sample.
int RunAudition(const AuditionOptions& options);

struct LiveOptions {
  std::string song;        // whose channels play; empty: bundled instruments
  std::string instrument;  // one bundled instrument on every channel
  bool withSong = false;   // also play the song's own sequence
  std::string midiPort;    // also take input from the ports whose names hold this
  SourceOptions sources;
};
// The synth played from MIDI input, to JACK or the sound card, until a signal.
int RunLive(const LiveOptions& options);

struct WebOptions {
  std::string song;    // empty: the embedded song
  std::string output;  // the page folder, made if missing
  SourceOptions sources;
};
// A static page folder that plays the song in a browser.
int RunWeb(const WebOptions& options);

}  // namespace ks::app
