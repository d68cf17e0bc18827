#include "audio/audio_output.h"

#include <SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace ks {
namespace {

constexpr auto kRenderTimeout = std::chrono::milliseconds(250);
// Frames the device asks for per callback: the play cursor's step, and what
// the sound server buffers (372 ms, half of it in the server's sink). On a
// busy or virtual machine the whole system can stall for a tenth of a second
// and more, and the server then runs dry unless it holds more than that. The
// ring delays everything by a second anyway; this adds a little to the start.
constexpr Uint16 kDeviceFrames = 16384;
constexpr int kRealtimePriority = 10;
constexpr int kNiceValue = -10;

// Sound libraries print their probing failures (ALSA's "cannot find card")
// straight to stderr; the player reports one line of its own instead.
class QuietStderr {
 public:
  QuietStderr() {
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// The device thread outranks the render thread: it must never miss a period,
// while a late refill only eats into the second of audio the ring holds.
void RaiseDevicePriority() {
  sched_param param{};
  param.sched_priority = std::min(kRealtimePriority + 1, sched_get_priority_max(SCHED_FIFO));
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void PlayCallback(void* userdata, Uint8* out, int len) {
  auto* output = static_cast<AudioOutput*>(userdata);
  // Once, on the device thread SDL made: one system call, no waiting.
  if (!output->devicePriorityAsked.exchange(true, std::memory_order_relaxed)) RaiseDevicePriority();
  PlayStream(output->stream, out, static_cast<std::uint32_t>(std::max(len, 0)));
}

// Real-time scheduling first; where that is refused, the best nice value the
// process may take; else the thread carries on as it is.
RenderPriority RaiseRenderPriority() {
  sched_param param{};
  const int top = sched_get_priority_max(SCHED_FIFO);
  param.sched_priority = std::min(kRealtimePriority, top);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return RenderPriority::kRealtime;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t(param.sched_priority)));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return RenderPriority::kRealtime;
  }
  // RLIMIT_NICE allows nice values down to 20 - limit.
  int nice = kNiceValue;
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    nice = std::max(nice, 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40)));
  }
  for (; nice < 0; nice += 5) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) return RenderPriority::kNice;
  }
  return RenderPriority::kNormal;
}

void RenderThread(AudioOutput* output) {
  output->priority.store(RaiseRenderPriority(), std::memory_order_release);
  while (!output->stopping.load(std::memory_order_acquire)) {
    WaitRenderEvent(output->renderEvent, kRenderTimeout);
    std::lock_guard<std::mutex> lock(output->renderLock);
    RefillStream(output->stream, output->source);
  }
}

}  // namespace

void SetRenderEvent(RenderEvent& event) {
  {
    std::lock_guard<std::mutex> lock(event.mutex);
    event.set = true;
  }
  event.wake.notify_one();
}

void WaitRenderEvent(RenderEvent& event, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(event.mutex);
  event.wake.wait_for(lock, timeout, [&] { return event.set; });
  event.set = false;
}

namespace {

// Live play has no ring: the device callback renders its buffer itself, so
// that an event waits one device buffer and what is left of a block.
void DirectCallback(void* userdata, Uint8* out, int len) {
  auto* output = static_cast<AudioOutput*>(userdata);
  if (!output->devicePriorityAsked.exchange(true, std::memory_order_relaxed)) RaiseDevicePriority();
  RenderFrames(output->source, out, static_cast<std::uint32_t>(std::max(len, 0)) / kStreamFrameBytes);
}

bool OpenDevice(AudioOutput& output, Uint16 frames, SDL_AudioCallback callback, std::string& error) {
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "kilosynth");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "music");
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(kStreamRate);
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = frames;
  want.callback = callback;
  want.userdata = &output;
  SDL_AudioSpec have{};
  {
    QuietStderr quiet;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
      error = SDL_GetError();
      return false;
    }
    // No format changes allowed: SDL converts if the device differs, so the
    // callback always sees the ring's own format. The device starts paused.
    output.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  }
  if (output.device == 0) {
    error = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  output.driver = driver ? driver : "";
  output.deviceFrames = have.samples;
  return true;
}

}  // namespace

bool StartAudio(AudioOutput& output, std::string& error) {
  output.ring = std::make_unique<std::uint8_t[]>(kStreamBytes);
  CreateStreamBuffer(output.stream, output.ring.get());
  if (!OpenDevice(output, kDeviceFrames, PlayCallback, error)) return false;
  output.stopping.store(false);
  output.renderThread = std::thread(RenderThread, &output);
  return true;
}

bool StartDirectAudio(AudioOutput& output, std::uint16_t deviceFrames, std::string& error) {
  return OpenDevice(output, deviceFrames, DirectCallback, error);
}

void PublishSong(AudioOutput& output, SongPlayer* player) {
  output.source.player.store(player, std::memory_order_release);
}

void StartPlayback(AudioOutput& output) {
  if (!StartPlayback(output.source)) return;
  if (output.device != 0) SDL_PauseAudioDevice(output.device, 0);
}

void SignalRender(AudioOutput& output) { SetRenderEvent(output.renderEvent); }

void StopAudio(AudioOutput& output) {
  // Pausing waits for a running callback, and no further one reads the ring.
  if (output.device != 0) SDL_PauseAudioDevice(output.device, 1);
  if (output.renderThread.joinable()) {
    output.stopping.store(true, std::memory_order_release);
    SetRenderEvent(output.renderEvent);
    output.renderThread.join();
  }
  output.source.player.store(nullptr);
}

const char* RenderPriorityText(RenderPriority priority) {
  switch (priority) {
    case RenderPriority::kRealtime:
      return "real-time (SCHED_FIFO)";
    case RenderPriority::kNice:
      return "raised (nice)";
    case RenderPriority::kNormal:
      return "normal (real-time scheduling refused)";
    case RenderPriority::kUnknown:
      break;
  }
  return "not yet set";
}

}  // namespace ks
