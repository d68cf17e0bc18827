// The sound device and the render thread: 44,100 Hz 16-bit stereo through
// SDL, fed from the one-second looping ring of audio_stream.h. The device
// callback only copies ring bytes and moves the play cursor; the render
// thread wakes on SignalRender (or after 250 ms) and refills behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_stream.h"

namespace ks {

// An auto-reset event: many sets between two waits count as one wake-up.
struct RenderEvent {
  std::mutex mutex;
  std::condition_variable wake;
  bool set = false;
};

void SetRenderEvent(RenderEvent& event);
// Returns when the event is set (and clears it) or after timeout.
void WaitRenderEvent(RenderEvent& event, std::chrono::milliseconds timeout);

// How far the render thread's priority request got.
enum class RenderPriority : int { kUnknown, kNormal, kNice, kRealtime };

struct AudioOutput {
  AudioStream stream;
  PlaybackSource source;
  std::unique_ptr<std::uint8_t[]> ring;
  std::mutex renderLock;
  RenderEvent renderEvent;
  std::thread renderThread;
  std::atomic<bool> stopping{false};
  std::atomic<RenderPriority> priority{RenderPriority::kUnknown};
  std::atomic<bool> devicePriorityAsked{false};
  std::uint32_t device = 0;  // SDL audio device id, 0 while closed
  std::string driver;        // the SDL audio driver that opened it
  std::uint32_t deviceFrames = 0;
};

// Opens the sound device (paused), creates the silent ring and starts the
// render thread. On failure returns false with SDL's reason in error; the
// library's own complaints on stderr are kept off the terminal.
bool StartAudio(AudioOutput& output, std::string& error);

// For live play: opens the sound device (paused) with a buffer of about
// deviceFrames, whose callback renders the published song straight into the
// device's buffer; no ring, no render thread. PublishSong, StartPlayback and
// StopAudio work on it as on the other.
bool StartDirectAudio(AudioOutput& output, std::uint16_t deviceFrames, std::string& error);

// Hands the renderer a loaded song; playback still waits for StartPlayback.
void PublishSong(AudioOutput& output, SongPlayer* player);

// Sets playing and starts the device looping over the ring; a second call
// does nothing.
void StartPlayback(AudioOutput& output);

// Wakes the render thread so that it refills what has been played.
void SignalRender(AudioOutput& output);

// Silences the device and stops the render thread; the song and the ring may
// be freed after. The device itself stays open until the process ends:
// closing it makes SDL wait two device periods for its buffer to drain,
// which would hold Escape up for most of a second.
void StopAudio(AudioOutput& output);

const char* RenderPriorityText(RenderPriority priority);

}  // namespace ks
