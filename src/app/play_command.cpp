// kilosynth play: the real-time player. Start-up runs in a fixed order —
// arena, window, sound device and render thread, song, playback — then the
// main loop wakes the renderer on every pass until Escape or a signal.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>

#include <SDL.h>

#include "app/commands.h"
#include "app/player_window.h"
#include "app/song_input.h"
#include "app/terminal_keys.h"
#include "audio/audio_output.h"
#include "engine/song/song_player.h"

namespace ks::app {
namespace {

// Each pass waits this long for window events or terminal input: short
// enough to keep the refills close behind the play cursor, long enough not
// to spin a whole core.
constexpr int kPassWaitMs = 5;

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

int RunPlay(const PlayOptions& options) {
  SongInput input;
  if (const int rc = ReadSongFile(options.song, input); rc != kExitOk) return rc;
  return PlaySong(std::move(input), options);
}

int PlaySong(SongInput input, const PlayOptions& options) {
  const auto sources = MakeSampleSources(options.sources);
  if (const int rc = ToContainer(input, sources->settings()); rc != kExitOk) return rc;
  PreparePlayerSdl();

  Arena arena;
  if (!InitArena(arena)) {
    if (!options.noWindow) ShowStartupFailureBox("failed to init memory handler", "error");
    return kExitFailure;
  }
  // From here on a signal ends playback cleanly (before, it ends the process,
  // message box and all).
  stopRequested = 0;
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

  LoadedSong song;
  if (!LoadSongInput(input, arena, song, sources.get())) {
    StopAudio(output);
    DestroyPlayerWindow(window);
    ArenaFree(arena);
    return kExitUsage;
  }
  // Plays what `kilosynth render` writes: the player renders whole blocks
  // and keeps what a refill leaves over.
  SongPlayer player(song);
  PublishSong(output, &player);
  StartPlayback(output);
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
    if (stopRequested) escape = true;
    SignalRender(output);
    if (escape) break;
    if (options.untilEnd && output.source.finished.load(std::memory_order_acquire)) {
      // What is still in the ring plays out first.
      if (endSeen == Clock::time_point{}) endSeen = Clock::now();
      if (Clock::now() - endSeen >= kRingTime) break;
    }
  }
  CloseTerminalKeys(terminal);

  DestroyPlayerWindow(window);
  StopAudio(output);
  ArenaFree(arena);
  if (options.verbose) std::fprintf(stderr, "kilosynth: stopped\n");
  return kExitOk;
}

}  // namespace ks::app
