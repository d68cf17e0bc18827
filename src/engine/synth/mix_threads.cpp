#include "engine/synth/mix_threads.h"

#include <algorithm>

namespace ks {

// Lane units: the groups across channels, then each channel's own.
constexpr int kLaneUnits = kChannels + 1;

// What the calling thread leaves the threads for a block, and the channel
// blocks they give back.
struct MixThreads::BlockWork {
  Synth* synth = nullptr;
  std::uint32_t frames = 0;
  ChannelStarts starts;
  float blocks[kChannels][kMaxBlock];
  // The last block whose lane unit is rendered.
  std::atomic<std::uint32_t> laneDone[kLaneUnits] = {};
};

namespace {

constexpr std::uint64_t kCountMask = 0xFFFFFFFFu;
// What a shared block must save of a frame's time alone to be kept.
constexpr double kSharedGain = 0.95;
constexpr int kSpins = 4000;
// A run of channels that a thread finishes holds this many that sound:
// their filters and reverbs run side by side, which alone would cost nearly
// twice as much.
constexpr int kBatchChannels = 4;

// A count tagged with its block, so that a count left from an earlier block
// reads as nothing.
std::uint64_t Tagged(std::uint32_t block, std::uint32_t count) { return (std::uint64_t{block} << 32) | count; }

std::uint32_t CountFor(std::uint64_t tagged, std::uint32_t block) {
  return (tagged >> 32) == block ? static_cast<std::uint32_t>(tagged & kCountMask) : 0;
}

// A short wait: the other thread is a few microseconds from done. Spinning
// keeps this core's caches warm and answers at once; past a while the other
// thread may have lost its core, and this one gives its own up in turn.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Where the run of channels from first ends: after the kBatchChannels-th
// that sounds among those started, or, once every channel is started,
// after the last; first while neither has come.
std::uint32_t RunEnd(const Channel* channels, std::uint32_t first, std::uint32_t started) {
  int sounding = 0;
  for (std::uint32_t c = first; c < started; ++c) {
    if (channels[c].active != 0 && ++sounding == kBatchChannels) return c + 1;
  }
  return started == kChannels ? started : first;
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

}  // namespace

MixThreads::MixThreads(int threads, BlockClock clock) : work_(new BlockWork), clock_(clock) {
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

void CountBlock(BlockSharing& sharing, std::uint32_t frames, double seconds) {
  if (TimesNext(sharing)) {
    const int way = SharesNext(sharing) ? 1 : 0;
    sharing.seconds[way] += seconds;
    sharing.frames[way] += frames;
  }
  if (++sharing.block == 2 * BlockSharing::kTrialBlocks) {
    // Shared blocks take more processor time in all, so they must be
    // clearly faster to be kept.
    sharing.keepShared = sharing.seconds[1] * sharing.frames[0] < kSharedGain * sharing.seconds[0] * sharing.frames[1];
    sharing.lostTrials = sharing.keepShared ? 0 : std::min(sharing.lostTrials + 1, BlockSharing::kMaxDoublings + 1);
  }
  if (sharing.block == 2 * BlockSharing::kTrialBlocks + KeptBlocks(sharing)) {
    const int lostTrials = sharing.lostTrials;
    sharing = BlockSharing{};
    sharing.lostTrials = lostTrials;
  }
}

void MixThreads::Render(Synth& synth, float* left, float* right, std::uint32_t n) {
  if (workers_.empty()) return RenderSynth(synth, left, right, n);
  for (std::uint32_t done = 0; done < n;) {
    const std::uint32_t frames = std::min(n - done, kMaxBlock);
    const bool shared = clock_ == nullptr || SharesNext(sharing_);
    const bool timed = clock_ != nullptr && TimesNext(sharing_);
    const double start = timed ? clock_() : 0.0;
    if (shared) {
      RenderBlock(synth, left + done, right + done, frames);
    } else {
      RenderSynth(synth, left + done, right + done, frames);
    }
    if (clock_ != nullptr) CountBlock(sharing_, frames, timed ? clock_() - start : 0.0);
    ++blocks_;
    sharedBlocks_ += shared ? 1 : 0;
    done += frames;
  }
}

void MixThreads::RenderBlock(Synth& synth, float* left, float* right, std::uint32_t n) {
  BlockWork& work = *work_;
  // The layers left alone render ahead too, where they draw nothing: the
  // caller's own part is what holds a shared block up.
  BeginChannels(synth, true);
  work.synth = &synth;
  work.frames = n;
  const std::uint32_t block = block_.load(std::memory_order_relaxed) + 1;
  laneClaimed_.store(Tagged(block, 0), std::memory_order_relaxed);
  started_.store(Tagged(block, 0), std::memory_order_relaxed);
  claimed_.store(Tagged(block, 0), std::memory_order_relaxed);
  finished_.store(Tagged(block, 0), std::memory_order_relaxed);
  block_.store(block, std::memory_order_release);
  block_.notify_all();

  // Everything that draws from the random source, in RenderSynth's order,
  // each channel once its lanes (and those across channels) are rendered;
  // while a worker renders them, the caller renders the next lanes.
  int lanesDone = 0;
  for (int c = 0; c < kChannels; ++c) {
    for (; lanesDone < c + 2; ++lanesDone) {
      while (work.laneDone[lanesDone].load(std::memory_order_acquire) != block) {
        if (!RenderLaneUnit(block, kLaneUnits)) Pause();
      }
    }
    StartChannel(synth, c, n, work.starts);
    started_.store(Tagged(block, static_cast<std::uint32_t>(c + 1)), std::memory_order_release);
  }

  FinishClaimedChannels(block);
  SpinUntil([&] { return CountFor(finished_.load(std::memory_order_acquire), block) == kChannels; });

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
    seen = block_.load(std::memory_order_acquire);
    // The stop is checked after the block is read: the destructor sets it
    // before it moves the block on, so a block read here either comes with
    // the stop or is followed by a move that wakes the next wait.
    if (stop_.load(std::memory_order_acquire)) return;
    // The lanes first: the caller needs them before it can start a channel.
    while (RenderLaneUnit(seen, kLaneUnits)) {
    }
    FinishClaimedChannels(seen);
  }
}

// Takes and renders the block's next lane unit if it is below limit;
// returns whether it did.
bool MixThreads::RenderLaneUnit(std::uint32_t block, int limit) {
  std::uint64_t claim = laneClaimed_.load(std::memory_order_acquire);
  do {
    if ((claim >> 32) != block || CountFor(claim, block) >= static_cast<std::uint32_t>(limit)) return false;
  } while (!laneClaimed_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel));
  BlockWork& work = *work_;
  const int unit = static_cast<int>(CountFor(claim, block));
  if (unit == 0) {
    RenderAcrossLanes(*work.synth, work.frames);
  } else {
    RenderChannelLanes(*work.synth, unit - 1, work.frames);
  }
  work.laneDone[unit].store(block, std::memory_order_release);
  return true;
}

// Takes the block's started channels in index order, a run at a time, until
// none is left; a claim made for an earlier block fails on the block
// number. A run holds kBatchChannels that sound, or once the last channel
// is started, what is left: the threads share the last runs.
void MixThreads::FinishClaimedChannels(std::uint32_t block) {
  BlockWork& work = *work_;
  const Channel* channels = work.synth->channels;
  for (int spins = 0;;) {
    std::uint64_t claim = claimed_.load(std::memory_order_acquire);
    if ((claim >> 32) != block) return;
    const std::uint32_t first = CountFor(claim, block);
    if (first == kChannels) return;
    const std::uint32_t end = RunEnd(channels, first, CountFor(started_.load(std::memory_order_acquire), block));
    if (end == first) {
      if (++spins < kSpins) {
        Pause();
      } else {
        std::this_thread::yield();
      }
      continue;
    }
    if (!claimed_.compare_exchange_weak(claim, Tagged(block, end), std::memory_order_acq_rel)) continue;
    FinishChannels(*work.synth, work.frames, work.starts, static_cast<int>(first), static_cast<int>(end),
                   work.blocks);
    finished_.fetch_add(end - first, std::memory_order_acq_rel);
    spins = 0;
  }
}

}  // namespace ks
