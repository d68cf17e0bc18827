#include "app/offline_render.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "authoring/text/text_values.h"
#include "engine/song/playback.h"
#include "engine/song/song_player.h"
#include "engine/synth/render_layer.h"

namespace ks::app {
namespace {

// Silent frames are held back until something audible follows them, so that
// an open-ended render ends where the sound ends.
class SilenceHold {
 public:
  explicit SilenceHold(const FrameSink& sink) : sink_(sink) {
    left_.reserve(kSilenceToStop + kMaxBlock);
    right_.reserve(kSilenceToStop + kMaxBlock);
  }
  std::uint64_t emitted() const { return emitted_; }
  std::size_t held() const { return left_.size(); }

  void Push(const float* left, const float* right, std::uint32_t n) {
    const std::uint32_t loud = AudibleEnd(left, right, n);
    if (loud > 0) {
      Flush();
      Emit(left, right, loud);
    }
    left_.insert(left_.end(), left + loud, left + n);
    right_.insert(right_.end(), right + loud, right + n);
  }
  void Flush() {
    if (!left_.empty()) Emit(left_.data(), right_.data(), static_cast<std::uint32_t>(left_.size()));
    left_.clear();
    right_.clear();
  }

 private:
  void Emit(const float* left, const float* right, std::uint32_t n) {
    sink_(left, right, n);
    emitted_ += n;
  }
  const FrameSink& sink_;
  std::vector<float> left_, right_;
  std::uint64_t emitted_ = 0;
};

}  // namespace

int DefaultRenderThreads() {
  // The cores this process may run on (taskset narrows them), not all the
  // machine has: more threads than cores only take turns.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::uint64_t LastEventTime(const LoadedSong& song) {
  if (song.sequence == nullptr || song.sequence->count == 0) return 0;
  return song.sequence->events[song.sequence->count - 1].time;
}

std::uint64_t RenderOffline(LoadedSong& song, std::optional<std::uint64_t> frames, const FrameSink& sink,
                            const ProgressFn& progress, int threads) {
  SongPlayer player(song);
  MixThreads mixThreads(threads, SteadySeconds);
  player.UseThreads(&mixThreads);
  constexpr std::uint64_t kProgressStep = kSampleRate / 2;
  auto renderPiece = [&](std::uint32_t n, const FrameSink& to) {
    player.Render(n, [&](const float* left, const float* right, std::size_t, std::uint32_t count) {
      to(left, right, count);
    });
    if (progress && player.position() % kProgressStep < n) progress(player.position());
  };

  if (frames) {
    while (player.position() < *frames)
      renderPiece(static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxBlock, *frames - player.position())), sink);
    return player.position();
  }

  SilenceHold hold(sink);
  const FrameSink toHold = [&](const float* left, const float* right, std::uint32_t n) { hold.Push(left, right, n); };
  while (!player.Finished()) {
    renderPiece(kMaxBlock, toHold);
    if (hold.held() >= kSilenceToStop && !player.Finished()) hold.Flush();  // a long rest inside the song is part of it
  }
  // Stopped at the tail's end while still sounding: all of it is the song's.
  if (!player.SilenceEnded()) hold.Flush();
  return hold.emitted();
}

void OutputLevel::Add(const float* samples, std::uint32_t count) {
  // Four samples to a register (a maximum taken in any order is the same),
  // then the rest one by one. A NaN is no peak and no clip either way.
  typedef float Four __attribute__((vector_size(16)));
  typedef std::int32_t FourCounts __attribute__((vector_size(16)));
  Four top = {peak, peak, peak, peak};
  FourCounts over = {};
  std::uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    FourCounts bits;
    std::memcpy(&bits, samples + i, sizeof bits);
    bits &= 0x7FFFFFFF;
    Four magnitude;
    std::memcpy(&magnitude, &bits, sizeof magnitude);
    top = magnitude > top ? magnitude : top;
    over -= magnitude >= 1.0f;  // -1 where it holds
  }
  for (int k = 0; k < 4; ++k) {
    if (top[k] > peak) peak = top[k];
    overs += static_cast<std::uint32_t>(over[k]);
  }
  for (; i < count; ++i) {
    const float magnitude = std::fabs(samples[i]);
    if (magnitude > peak) peak = magnitude;
    if (magnitude >= 1.0f) ++overs;  // the synth's final clip holds every sample to full scale
  }
}

std::string LevelText(const OutputLevel& level) {
  if (level.peak == 0.0f) return "silent";
  char text[96];
  std::snprintf(text, sizeof text, "peak %.1f dBFS", 20.0 * std::log10(static_cast<double>(level.peak)));
  std::string line = text;
  if (level.overs > 0)
    line += ", " + authoring::Grouped(level.overs) + (level.overs == 1 ? " sample" : " samples") + " clipped";
  return line;
}

}  // namespace ks::app
