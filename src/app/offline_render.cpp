#include "app/offline_render.h"

#include <algorithm>
#include <vector>

#include "engine/song/playback.h"
#include "engine/synth/render_layer.h"

namespace ks::app {
namespace {

bool Silent(float left, float right) { return ToPcm16(left) == 0 && ToPcm16(right) == 0; }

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
    std::uint32_t loud = n;  // one past the last audible frame
    while (loud > 0 && Silent(left[loud - 1], right[loud - 1])) --loud;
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

std::uint64_t LastEventTime(const LoadedSong& song) {
  if (song.sequence == nullptr || song.sequence->count == 0) return 0;
  return song.sequence->events[song.sequence->count - 1].time;
}

std::uint64_t RenderOffline(LoadedSong& song, std::optional<std::uint64_t> frames, const FrameSink& sink,
                            const ProgressFn& progress) {
  Sequence noEvents{};
  Sequence& sequence = song.sequence != nullptr ? *song.sequence : noEvents;
  float left[kMaxBlock], right[kMaxBlock];
  auto renderBlock = [&](std::uint32_t c) {
    if (song.synth != nullptr) {
      RenderSongFrames(*song.synth, sequence, left, right, c);
    } else {
      std::fill(left, left + c, 0.0f);
      std::fill(right, right + c, 0.0f);
    }
  };
  constexpr std::uint64_t kProgressStep = kSampleRate / 2;

  std::uint64_t rendered = 0;
  if (frames) {
    while (rendered < *frames) {
      const auto c = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxBlock, *frames - rendered));
      renderBlock(c);
      sink(left, right, c);
      rendered += c;
      if (progress && rendered % kProgressStep < c) progress(rendered);
    }
    return rendered;
  }

  const std::uint64_t lastEvent = LastEventTime(song);
  const std::uint64_t cap = lastEvent + kMaxTail;
  SilenceHold hold(sink);
  while (rendered < cap) {
    renderBlock(kMaxBlock);
    hold.Push(left, right, kMaxBlock);
    rendered += kMaxBlock;
    if (progress && rendered % kProgressStep < kMaxBlock) progress(rendered);
    if (hold.held() >= kSilenceToStop) {
      if (rendered > lastEvent) return hold.emitted();
      hold.Flush();  // a long rest inside the song is part of it
    }
  }
  hold.Flush();
  return hold.emitted();
}

}  // namespace ks::app
