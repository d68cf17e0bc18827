// A loaded song played from its first frame in whole blocks of 256 frames,
// each preceded by the sequencer's events and then the live events sent
// since the last block. Frames left over from a block are handed out first
// by the next call, so the samples are the same however the caller cuts
// them. Everyone who plays a song goes through here: `render`, the
// real-time player, the library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/song/load.h"
#include "engine/song/playback.h"
#include "engine/synth/mix_threads.h"
#include "engine/synth/render_layer.h"

namespace ks {

struct LiveEvent {
  std::uint8_t status;  // 0x80, 0x90 or 0xB0 with the channel
  std::uint8_t data1;
  std::uint8_t data2;
};

// One thread sends, the rendering thread takes; nothing waits. Events beyond
// kCapacity waiting for one block are dropped.
class LiveEventQueue {
 public:
  static constexpr std::uint32_t kCapacity = 256;
  void Send(LiveEvent event);
  template <typename Apply>
  void TakeAll(Apply apply) {
    const std::uint32_t tail = tail_.load(std::memory_order_acquire);
    std::uint32_t head = head_.load(std::memory_order_relaxed);
    for (; head != tail; ++head) apply(events_[head % kCapacity]);
    head_.store(head, std::memory_order_release);
  }

 private:
  LiveEvent events_[kCapacity] = {};
  std::atomic<std::uint32_t> head_{0}, tail_{0};
};

class SongPlayer {
 public:
  // The song must outlive the player.
  explicit SongPlayer(LoadedSong& song);

  // Hands out the next frames, calling put(left, right, offset, n) for each
  // run of n frames taken from one block (offset counts from the call's first
  // frame).
  template <typename Put>
  void Render(std::size_t frames, Put put) {
    for (std::size_t done = 0; done < frames;) {
      if (used_ == kMaxBlock) RenderBlock();
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, kMaxBlock - used_));
      put(left_ + used_, right_ + used_, done, n);
      HandedOut(n);
      done += n;
    }
  }

  void Send(LiveEvent event) { live_.Send(event); }
  // Renders on these threads from the next block on (null: on the caller's
  // alone); they must outlive the player.
  void UseThreads(MixThreads* threads) { threads_ = threads; }
  std::uint64_t position() const { return position_; }
  // Time of the song's last event, in frames (0 without events).
  std::uint64_t lastEvent() const { return lastEvent_; }
  // The frames of 16-bit silence handed out since the last audible one; a
  // silence of kSilenceToStop frames that ends a block before the song's
  // last event is a rest inside the song, and the count starts again.
  std::uint64_t trailingSilence() const { return silentFrames_; }
  // The song's last event has passed and then kSilenceToStop frames of
  // silence, or kMaxTail frames have passed since the last event.
  bool Finished() const;
  bool SilenceEnded() const { return position_ > lastEvent_ && silentFrames_ >= kSilenceToStop; }

 private:
  void RenderBlock();
  void HandedOut(std::uint32_t n);

  LoadedSong& song_;
  MixThreads* threads_ = nullptr;
  Sequence noEvents_{};
  LiveEventQueue live_;
  float left_[kMaxBlock] = {};
  float right_[kMaxBlock] = {};
  std::uint32_t used_ = kMaxBlock;  // frames of the current block handed out
  std::uint64_t position_ = 0;
  std::uint64_t lastEvent_ = 0;
  std::uint64_t silentFrames_ = 0;
};

}  // namespace ks
