// kilosynth play: the real-time player. Start-up runs in a fixed order —
// arena, window, sound device and render thread, song, playback — then the
// main loop wakes the renderer on every pass until Escape or a signal.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include <SDL.h>

#include "app/commands.h"
#include "app/player_window.h"
#include "app/song_input.h"
#include "app/stop_signals.h"
#include "app/song_watch.h"
#include "app/terminal_keys.h"
#include "audio/audio_output.h"
#include "engine/song/song_player.h"

namespace ks::app {
namespace {

// Each pass waits this long for window events or terminal input: short
// enough to keep the refills close behind the play cursor, long enough not
// to spin a whole core.
constexpr int kPassWaitMs = 5;

}  // namespace

int RunPlay(const PlayOptions& options) {
  if (options.watch && (options.song.empty() || options.song == "-")) {
    std::fprintf(stderr, "kilosynth: --watch needs a song file\n");
    return kExitUsage;
  }
  SongInput input;
  if (const int rc = ReadSongFile(options.song, input); rc != kExitOk) return rc;
  return PlaySong(std::move(input), options);
}

namespace {

// --watch: what the player swaps in when the song's files change.
class SongWatcher {
 public:
  SongWatcher(const PlayOptions& options, AudioOutput& output, Arena& arena)
      : options_(options), output_(output), arena_(arena) {}

  void Watch(const std::vector<std::string>& files) { files_.Watch(files); }

  // Called on every pass of the main loop with the song playing now; takes
  // a finished reload over, at the exact frame playback has reached.
  void Pass(std::unique_ptr<LoadedSong>& song, std::unique_ptr<SongPlayer>& player) {
    if (reload_ && reload_->Done()) {
      files_.Watch(reload_->files());
      if (reload_->player()) TakeOver(*reload_, song, player);
      reload_.reset();
    }
    if (files_.Changed(FileWatch::Clock::now())) pending_ = true;
    if (pending_ && !reload_) {
      pending_ = false;
      SongPlayer* playing = player.get();
      reload_ = std::make_unique<SongReload>(
          [this](std::unique_ptr<LoadedSong>& next, std::vector<std::string>& files) { return Make(next, files); },
          [this, playing] {
            std::lock_guard<std::mutex> lock(output_.renderLock);
            return playing->position();
          });
    }
  }

  // Waits for a reload under way, which may still read the arena.
  void Stop() { reload_.reset(); }

 private:
  std::unique_ptr<SongPlayer> Make(std::unique_ptr<LoadedSong>& song, std::vector<std::string>& files) {
    files.push_back(options_.song);
    SongInput input;
    if (ReadSongFile(options_.song, input) != kExitOk) return nullptr;
    const auto sources = MakeSampleSources(options_.sources);
    if (ToContainer(input, sources->settings(), &files) != kExitOk) return nullptr;
    song = std::make_unique<LoadedSong>();
    if (!LoadSongInput(input, arena_, *song, sources.get())) return nullptr;
    return std::make_unique<SongPlayer>(*song);
  }

  void TakeOver(SongReload& reload, std::unique_ptr<LoadedSong>& song, std::unique_ptr<SongPlayer>& player) {
    std::uint64_t at = 0;
    {
      // The renderer waits while the new song renders its last few blocks.
      std::lock_guard<std::mutex> lock(output_.renderLock);
      at = player->position();
      SkipTo(*reload.player(), at);
      PublishSong(output_, reload.player().get());
      output_.source.finished.store(false, std::memory_order_release);
    }
    player = std::move(reload.player());
    song = std::move(reload.song());
    const double seconds = static_cast<double>(at) / kSampleRate;
    std::fprintf(stderr, "kilosynth: reloaded %s, playing on from %d:%04.1f\n", options_.song.c_str(),
                 static_cast<int>(seconds) / 60, seconds - 60.0 * (static_cast<int>(seconds) / 60));
  }

  const PlayOptions& options_;
  AudioOutput& output_;
  Arena& arena_;
  FileWatch files_;
  std::unique_ptr<SongReload> reload_;
  bool pending_ = false;
};

}  // namespace

int PlaySong(SongInput input, const PlayOptions& options) {
  const auto sources = MakeSampleSources(options.sources);
  std::vector<std::string> songFiles = {options.song};
  if (const int rc = ToContainer(input, sources->settings(), &songFiles); rc != kExitOk) return rc;
  PreparePlayerSdl();

  Arena arena;
  if (!InitArena(arena)) {
    if (!options.noWindow) ShowStartupFailureBox("failed to init memory handler", "error");
    return kExitFailure;
  }
  // From here on a signal ends playback cleanly (before, it ends the process,
  // message box and all).
  CatchStopSignals();

  PlayerWindow window;
  std::string noDisplay;  // said once playback runs, so that a start-up failure stays one line
  if (!options.noWindow && !CreatePlayerWindow(window, noDisplay) && noDisplay.empty()) noDisplay = "unknown";

  AudioOutput output;
  std::string audioError;
  if (!StartAudio(output, audioError)) {
    DestroyPlayerWindow(window);
    ArenaFree(arena);
    SDL_Quit();
    std::fprintf(stderr, "kilosynth: no audio device (%s); use \"kilosynth render\" to get a WAV file\n",
                 audioError.c_str());
    return kExitUsage;
  }

  auto song = std::make_unique<LoadedSong>();
  if (!LoadSongInput(input, arena, *song, sources.get())) {
    StopAudio(output);
    DestroyPlayerWindow(window);
    ArenaFree(arena);
    return kExitUsage;
  }
  // Plays what `kilosynth render` writes: the player renders whole blocks
  // and keeps what a refill leaves over.
  auto player = std::make_unique<SongPlayer>(*song);
  PublishSong(output, player.get());
  StartPlayback(output);
  SongWatcher watcher(options, output, arena);
  watcher.Watch(songFiles);
  if (!noDisplay.empty()) {
    std::fprintf(stderr, "kilosynth: no display (%s); playing without a window\n", noDisplay.c_str());
  }
  if (options.verbose) {
    std::fprintf(stderr, "kilosynth: audio driver %s, %u-frame device buffer, render thread priority %s\n",
                 output.driver.c_str(), output.deviceFrames,
                 RenderPriorityText(output.priority.load()));
    std::fprintf(stderr, "kilosynth: playing %s\n", input.name.c_str());
  }

  TerminalKeys terminal;
  OpenTerminalKeys(terminal);
  using Clock = std::chrono::steady_clock;
  constexpr auto kRingTime = std::chrono::milliseconds(1100);
  Clock::time_point endSeen{};
  for (;;) {
    bool escape = false;
    if (window.video) {
      escape = PumpPlayerWindow(window, kPassWaitMs);
      escape = PollTerminalEscape(terminal) || escape;
    } else {
      escape = WaitTerminalEscape(terminal, kPassWaitMs);
    }
    if (StopRequested()) escape = true;
    SignalRender(output);
    if (escape) break;
    if (options.watch) watcher.Pass(song, player);
    if (options.untilEnd && output.source.finished.load(std::memory_order_acquire)) {
      // What is still in the ring plays out first.
      if (endSeen == Clock::time_point{}) endSeen = Clock::now();
      if (Clock::now() - endSeen >= kRingTime) break;
    }
  }
  CloseTerminalKeys(terminal);

  DestroyPlayerWindow(window);
  StopAudio(output);
  watcher.Stop();
  ArenaFree(arena);
  if (options.verbose) std::fprintf(stderr, "kilosynth: stopped\n");
  return kExitOk;
}

}  // namespace ks::app
