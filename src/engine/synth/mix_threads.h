// RenderSynth on several threads, with the same bits as on one. The shared
// random source fixes the order of the generators (channel, voice, layer,
// frame) and of the chorus sweeps, so those stay on the calling thread, in
// that order. What draws nothing runs on worker threads beside them: the
// layers in lanes (which only mark where they will draw) ahead of the
// caller, channel by channel, and the rest of a channel's block (its layer
// filters, bus additions and effect chain, which touch only that channel)
// in runs of started channels, while the caller starts the next ones. The
// channels are then panned into the mix in index order.
//
// Handing a block's work between cores costs time of its own (what one core
// writes the other must fetch), and in sparse blocks more than the workers
// win. Which way is faster depends on the machine and on the song as it
// goes, so blocks are timed now and then on the caller alone and shared,
// and the faster way renders the blocks in between (BlockSharing). Either
// way a block has the same bits. The clock comes from the caller: the
// engine reads none of its own, so that it needs none where it runs without
// threads (in a web page).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/synth/mix.h"
#include "engine/synth/synth.h"

namespace ks {

// Which way the blocks go: kTrialBlocks shared with the workers, then
// kTrialBlocks on the caller alone, each timed but for its first
// kWarmingBlocks (which pay for fetching what the other way left in another
// core's cache), then kKeptBlocks the way that took less time a frame, and
// round again. Each trial in a row that keeps the caller alone doubles the
// blocks it keeps, up to kMaxDoublings times: where sharing loses (cores
// slow to pass data between them), its trials then cost that much less.
struct BlockSharing {
  static constexpr std::uint32_t kTrialBlocks = 16;
  static constexpr std::uint32_t kWarmingBlocks = 4;
  static constexpr std::uint32_t kKeptBlocks = 1008;
  static constexpr int kMaxDoublings = 2;
  std::uint32_t block = 0;  // in the round
  // The trials' seconds and frames, alone and shared.
  double seconds[2] = {};
  double frames[2] = {};
  bool keepShared = false;
  int lostTrials = 0;  // in a row, up to this round's, counted to kMaxDoublings + 1
};

// Whether the round's next block is shared, and whether it is a timed trial.
inline bool SharesNext(const BlockSharing& sharing) {
  if (sharing.block < BlockSharing::kTrialBlocks) return true;
  if (sharing.block < 2 * BlockSharing::kTrialBlocks) return false;
  return sharing.keepShared;
}
inline bool TrialNext(const BlockSharing& sharing) { return sharing.block < 2 * BlockSharing::kTrialBlocks; }
inline bool TimesNext(const BlockSharing& sharing) {
  return TrialNext(sharing) && sharing.block % BlockSharing::kTrialBlocks >= BlockSharing::kWarmingBlocks;
}
// The blocks the round keeps its way for after its trials.
inline std::uint32_t KeptBlocks(const BlockSharing& sharing) {
  return BlockSharing::kKeptBlocks << (sharing.lostTrials > 0 ? sharing.lostTrials - 1 : 0);
}
// Counts a block of the round, with its time where it was timed.
void CountBlock(BlockSharing& sharing, std::uint32_t frames, double seconds);

// Seconds on a steady clock, for MixThreads to time blocks by.
using BlockClock = double (*)();
inline double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class MixThreads {
 public:
  // threads counts the calling thread; with 1 the render is RenderSynth's.
  // Without a clock every block is shared.
  explicit MixThreads(int threads, BlockClock clock = nullptr);
  ~MixThreads();
  MixThreads(const MixThreads&) = delete;
  MixThreads& operator=(const MixThreads&) = delete;

  int Threads() const { return static_cast<int>(workers_.size()) + 1; }
  // RenderSynth(synth, left, right, n).
  void Render(Synth& synth, float* left, float* right, std::uint32_t n);
  // Blocks rendered so far, and how many of them the workers shared.
  std::uint64_t Blocks() const { return blocks_; }
  std::uint64_t SharedBlocks() const { return sharedBlocks_; }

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
  BlockClock clock_;
  BlockSharing sharing_;
  std::uint64_t blocks_ = 0;
  std::uint64_t sharedBlocks_ = 0;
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
