#include "engine/synth/mix_threads.h"

#include <algorithm>

namespace ks {

// What the calling thread leaves the threads for a block, and the channel
// blocks they give back.
struct MixThreads::BlockWork {
  Synth* synth = nullptr;
  std::uint32_t frames = 0;
  ChannelStarts starts;
  float blocks[kChannels][kMaxBlock];
  // The last block whose channel is started, and finished.
  std::atomic<std::uint32_t> ready[kChannels] = {};
  std::atomic<std::uint32_t> done[kChannels] = {};
};

namespace {

constexpr std::uint64_t kChannelMask = 0xFFFFFFFFu;
constexpr int kSpins = 4000;

// A short wait: the other thread is a few microseconds from done. Spinning
// keeps this core's caches warm and answers at once; past a while the other
// thread may have lost its core, and this one gives its own up in turn.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Ready>
void SpinUntil(Ready ready) {
  for (int i = 0; !ready(); ++i) {
    if (i < kSpins) {
      Pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void WaitFor(const std::atomic<std::uint32_t>& stage, std::uint32_t block) {
  SpinUntil([&] { return stage.load(std::memory_order_acquire) == block; });
}

}  // namespace

MixThreads::MixThreads(int threads) : work_(new BlockWork) {
  // More threads than channels would find nothing to do.
  const int workers = std::clamp(threads, 1, kChannels) - 1;
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

MixThreads::~MixThreads() {
  stop_.store(true, std::memory_order_release);
  block_.fetch_add(1, std::memory_order_acq_rel);
  block_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void MixThreads::Render(Synth& synth, float* left, float* right, std::uint32_t n) {
  if (workers_.empty()) return RenderSynth(synth, left, right, n);
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t frames = std::min(n - done, kMaxBlock);
    RenderBlock(synth, left + done, right + done, frames);
    done += frames;
  }
}

void MixThreads::RenderBlock(Synth& synth, float* left, float* right, std::uint32_t n) {
  BlockWork& work = *work_;
  work.synth = &synth;
  work.frames = n;
  const std::uint32_t block = block_.load(std::memory_order_relaxed) + 1;
  claim_.store(std::uint64_t{block} << 32, std::memory_order_relaxed);
  block_.store(block, std::memory_order_release);
  block_.notify_all();

  // Everything that draws from the random source, in RenderSynth's order.
  BeginChannels(synth, n);
  for (int c = 0; c < kChannels; ++c) {
    StartChannel(synth, c, n, work.starts);
    work.ready[c].store(block, std::memory_order_release);
  }

  RunClaimedChannels(block);
  for (int c = 0; c < kChannels; ++c) WaitFor(work.done[c], block);

  std::fill(left, left + n, 0.0f);
  std::fill(right, right + n, 0.0f);
  RenderContext ctx{n, left, right, &synth.random};
  for (int c = 0; c < kChannels; ++c) {
    if (synth.channels[c].active != 0) PanChannelBlock(synth.channels[c], ctx, work.blocks[c]);
  }
  ApplyMasterGain(synth, ctx);
}

void MixThreads::Work() {
  std::uint32_t seen = 0;
  for (;;) {
    // During a render the next block comes within a fraction of a
    // millisecond, sooner than a sleeping thread wakes: spin a while first.
    for (int i = 0; i < kSpins && block_.load(std::memory_order_acquire) == seen; ++i) Pause();
    block_.wait(seen, std::memory_order_acquire);
    if (stop_.load(std::memory_order_acquire)) return;
    seen = block_.load(std::memory_order_acquire);
    RunClaimedChannels(seen);
  }
}

// Takes the block's channels in index order, one at a time, until none is
// left; a claim made for an earlier block fails on the block number. Each
// channel finishes alone, right after it is started: the last channels end
// the block, and waiting to run them side by side would lengthen it.
void MixThreads::RunClaimedChannels(std::uint32_t block) {
  BlockWork& work = *work_;
  for (;;) {
    std::uint64_t claim = claim_.load(std::memory_order_acquire);
    do {
      if ((claim >> 32) != block || (claim & kChannelMask) >= kChannels) return;
    } while (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel));
    const int c = static_cast<int>(claim & kChannelMask);
    WaitFor(work.ready[c], block);
    FinishChannels(*work.synth, work.frames, work.starts, c, c + 1, work.blocks);
    work.done[c].store(block, std::memory_order_release);
  }
}

}  // namespace ks
