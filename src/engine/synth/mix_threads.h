// RenderSynth on several threads, with the same bits as on one. The shared
// random source fixes the order of the generators (channel, voice, layer,
// frame) and of the chorus sweeps, so those stay on the calling thread, in
// that order. What draws nothing runs on worker threads beside them: the
// layers in lanes (which only mark where they will draw) ahead of the
// caller, channel by channel, and the rest of a channel's block (its layer
// filters, bus additions and effect chain, which touch only that channel)
// in runs of started channels, while the caller starts the next ones. The channels are then panned into the mix
// in index order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/synth/mix.h"
#include "engine/synth/synth.h"

namespace ks {

class MixThreads {
 public:
  // threads counts the calling thread; with 1 the render is RenderSynth's.
  explicit MixThreads(int threads);
  ~MixThreads();
  MixThreads(const MixThreads&) = delete;
  MixThreads& operator=(const MixThreads&) = delete;

  int Threads() const { return static_cast<int>(workers_.size()) + 1; }
  // RenderSynth(synth, left, right, n).
  void Render(Synth& synth, float* left, float* right, std::uint32_t n);

 private:
  struct BlockWork;
  void RenderBlock(Synth& synth, float* left, float* right, std::uint32_t n);
  void Work();
  bool RenderLaneUnit(std::uint32_t block, int limit);
  void FinishClaimedChannels(std::uint32_t block);

  std::unique_ptr<BlockWork> work_;
  std::vector<std::thread> workers_;
  // The block being rendered, counted from 1; workers sleep on it.
  std::atomic<std::uint32_t> block_{0};
  // The block in the high half; in the low half how many lane units are
  // claimed by a thread, and how many channels are started, claimed by a
  // thread and finished.
  std::atomic<std::uint64_t> laneClaimed_{0};
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<bool> stop_{false};
};

// threads->Render, or RenderSynth without threads.
inline void RenderSynthOn(MixThreads* threads, Synth& synth, float* left, float* right, std::uint32_t n) {
  if (threads != nullptr) {
    threads->Render(synth, left, right, n);
  } else {
    RenderSynth(synth, left, right, n);
  }
}

}  // namespace ks
