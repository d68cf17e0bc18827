#include "engine/synth/mix_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/dsp/constants.h"
#include "engine/song/playback.h"
#include "engine/song/sequence.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

// Channels that start, fall silent and start again (so their chains stop
// and their tails run on alone), each with another set of effects, and some
// that never play at all.
std::vector<std::uint8_t> StopAndGoSong() {
  // Each Begin call opens a part that needs its own End, innermost first. The synth has to be
  // closed before the events are written.
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  for (int ch = 0; ch < 6; ++ch) {
    ChannelSettings channel;
    channel.polyphony = 4;
    channel.pan = float(ch) / 5.0f;
    channel.volume = 0.3f;
    BeginChannel(w, ch, channel);
    // The conditions overlap: channel 0 gets chorus, vocoder and distortion, channel 1 no effect,
    // channel 3 vocoder, distortion, echo and reverb.
    if (ch % 2 == 0) {
      BeginChorus(w, 0.2f, 0.4f, 0.5f);
      w.End();
    }
    if (ch % 3 == 0) {
      BeginVocoder(w, 0.6f, 0.3f);
      w.End();
      BeginDistortion(w, ch % 4, 0.4f);
      w.End();
    }
    if (ch >= 2) {
      BeginEchoDelay(w, 0.05f, 0.5f, 0.4f);
      w.End();
      BeginReverb(w, 0.4f, 0.5f, 0.5f, 0.3f);
      w.End();
    }
    BeginPatch(w, 0);
    for (int layer = 0; layer < 2; ++layer) {
      LayerSettings s;
      s.type = (ch + 3 * layer) % 8;  // oscillators, samples without data, a plucked string
      s.oscOn[0] = s.oscOn[1] = 1;
      s.attack = 0.95f;
      s.release = 0.9f;
      s.sustain = 0.5f;
      s.vibratoOn = layer;
      s.vibratoDepth = 0.01f;
      s.filterMode = (ch + layer) % 3;
      BeginLayer(w, layer, s);
      w.End();
    }
    w.End();  // patch
    w.End();  // channel
  }
  w.End();  // synth
  std::vector<TimedEvent> events;
  for (int ch = 0; ch < 6; ++ch) {
    for (int phrase = 0; phrase < 3; ++phrase) {
      // Channel 2, for example, starts its phrases at ticks 6000, 26000 and 46000. Its notes end
      // 6000 ticks after each start, which leaves 14000 ticks to fall silent in.
      const std::uint32_t start = 3000 * ch + 20000 * phrase;
      for (int v = 0; v < 3; ++v) {
        const auto note = static_cast<std::uint8_t>(48 + 7 * v + ch);
        events.push_back({start + 500 * v, static_cast<std::uint8_t>(ch), 0x90, note, 90});
        events.push_back({start + 6000, static_cast<std::uint8_t>(ch), 0x80, note, 0});
      }
    }
  }
  // The events were made channel by channel and must be put in order of time. std::sort may swap
  // events of equal tick, which does no harm here, as all renders of a case load the same bytes.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
  std::string error;
  EXPECT_TRUE(WriteSequence(w, 1.0, events, &error)) << error;
  w.End();
  return test::FinishSong(w);
}

// RenderFrames on threads: blocks of 256 from sample 0, each preceded by the
// sequencer.
test::Stereo RenderOnThreads(LoadedSong& song, MixThreads& threads, std::uint32_t frames) {
  test::Stereo out;
  out.left.resize(frames);
  out.right.resize(frames);
  for (std::uint32_t done = 0; done < frames; done += kMaxBlock) {
    const std::uint32_t n = std::min(kMaxBlock, frames - done);
    // The sequencer moves on by exactly the frames mixed next. The last block may be short: 70077
    // frames are 273 blocks of 256 and one of 189.
    AdvanceSequence(*song.sequence, *song.synth, n);
    threads.Render(*song.synth, out.left.data() + done, out.right.data() + done, n);
  }
  return out;
}

// Comparing bytes tells 0 from -0 and accepts a NaN with the same bits, unlike == on floats.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MixThreadsTest, AnyNumberOfThreadsGivesTheBitsOfOne) {
  struct Case {
    const char* song;
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {"stop and go", StopAndGoSong(), 70000 + 77},
      {"dense, all effects", test::DenseSong(true), 12000},
  };
  for (const Case& c : cases) {
    LoadedSong one;
    ASSERT_TRUE(test::LoadOrFail(c.bytes, one)) << c.song;
    const test::Stereo reference = test::RenderFrames(one, c.frames);
    for (int threads : {2, 3, 16}) {
      for (const BlockClock clock : {BlockClock{nullptr}, BlockClock{SteadySeconds}}) {
        SCOPED_TRACE(std::string(c.song) + ", threads " + std::to_string(threads) + (clock ? ", timed" : ""));
        LoadedSong song;
        ASSERT_TRUE(test::LoadOrFail(c.bytes, song));
        MixThreads mix(threads, clock);
        EXPECT_EQ(mix.Threads(), threads);
        const test::Stereo out = RenderOnThreads(song, mix, c.frames);
        // Without a clock every block is shared. With one, the first trials
        // share blocks and then keep them on the caller, so both ways and
        // the changes between them are in the comparison.
        EXPECT_EQ(mix.Blocks(), (c.frames + kMaxBlock - 1) / kMaxBlock);
        if (clock == nullptr) {
          EXPECT_EQ(mix.SharedBlocks(), mix.Blocks());
        } else {
          EXPECT_GE(mix.SharedBlocks(), BlockSharing::kTrialBlocks);
          EXPECT_LE(mix.SharedBlocks(), mix.Blocks() - BlockSharing::kTrialBlocks);
        }
        EXPECT_TRUE(SameBits(out.left, reference.left));
        EXPECT_TRUE(SameBits(out.right, reference.right));
        // The song must sound for the comparison to mean anything.
        EXPECT_GT(*std::max_element(out.left.begin(), out.left.end()), 0.001f);
      }
    }
  }
}

// A worker may still be on its way out of the last block when the threads
// are stopped; however late it comes, it must see the stop and end, or the
// destructor waits for it forever. Many short renders make that likely.
TEST(MixThreadsTest, StopsHoweverLateAWorkerLeavesTheLastBlock) {
  auto song = std::make_shared<LoadedSong>();
  ASSERT_TRUE(test::LoadOrFail(test::DenseSong(false), *song));
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> allStopped = stopped->get_future();
  // Detached, so that a worker that never stops fails the test instead of
  // hanging it.
  std::thread([song, stopped] {
    float left[kMaxBlock], right[kMaxBlock];
    for (int i = 0; i < 2000; ++i) {
      MixThreads mix(kChannels);
      mix.Render(*song->synth, left, right, kMaxBlock);
    }
    stopped->set_value();
  }).detach();
  ASSERT_EQ(allStopped.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "a worker thread never saw the stop";
}

// The blocks go the way whose trial took less time a frame once warm,
// shared only where that saves a clear part of it; each round starts with
// new trials.
TEST(MixThreadsTest, BlocksGoTheWayWhoseTrialWasFaster) {
  constexpr std::uint32_t kTrials = BlockSharing::kTrialBlocks;
  struct Case {
    const char* what;
    std::uint32_t sharedFrames, aloneFrames;  // a trial block's
    double sharedSeconds, aloneSeconds;       // a trial block's once warm
    double warmingSeconds;                    // each trial's first blocks', or 0 for the same
    bool keepShared;
  };
  const Case cases[] = {
      {"shared a tenth faster", 256, 256, 0.9e-4, 1e-4, 0.0, true},
      {"as fast", 256, 256, 1e-4, 1e-4, 0.0, false},
      {"shared slightly faster", 256, 256, 0.97e-4, 1e-4, 0.0, false},
      {"shared slower", 256, 256, 1.5e-4, 1e-4, 0.0, false},
      {"shared slower a block, faster a frame", 256, 64, 0.3e-4, 0.1e-4, 0.0, true},
      {"shared faster a block, slower a frame", 64, 256, 0.5e-4, 1e-4, 0.0, false},
      {"shared faster once warm", 256, 256, 0.9e-4, 1e-4, 1e-3, true},
  };
  const auto trialSeconds = [](const Case& c, std::uint32_t b, double warm) {
    return b < BlockSharing::kWarmingBlocks && c.warmingSeconds > 0.0 ? c.warmingSeconds : warm;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockSharing sharing;
    for (int round = 0; round < 2; ++round) {
      for (std::uint32_t b = 0; b < kTrials; ++b) {
        ASSERT_TRUE(SharesNext(sharing) && TrialNext(sharing)) << "block " << b;
        ASSERT_EQ(TimesNext(sharing), b >= BlockSharing::kWarmingBlocks) << "block " << b;
        CountBlock(sharing, c.sharedFrames, trialSeconds(c, b, c.sharedSeconds));
      }
      for (std::uint32_t b = 0; b < kTrials; ++b) {
        ASSERT_TRUE(!SharesNext(sharing) && TrialNext(sharing)) << "block " << b;
        ASSERT_EQ(TimesNext(sharing), b >= BlockSharing::kWarmingBlocks) << "block " << b;
        CountBlock(sharing, c.aloneFrames, c.aloneSeconds);
      }
      const std::uint32_t kept = KeptBlocks(sharing);
      for (std::uint32_t b = 0; b < kept; ++b) {
        ASSERT_FALSE(TrialNext(sharing) || TimesNext(sharing));
        ASSERT_EQ(SharesNext(sharing), c.keepShared) << "block " << b;
        CountBlock(sharing, kMaxBlock, 1.0);  // kept blocks' times count for nothing
      }
    }
  }
}

// Trials lost in a row keep the caller alone twice as long each time, up to
// four times as long; a trial won keeps the shared way for the usual stretch
// and starts the count again.
TEST(MixThreadsTest, TrialsLostInARowKeepTheCallerAloneLongerUpToACap) {
  constexpr std::uint32_t kKept = BlockSharing::kKeptBlocks;
  const struct {
    bool sharedWins;
    std::uint32_t kept;
  } rounds[] = {{false, kKept},     {false, 2 * kKept}, {false, 4 * kKept}, {false, 4 * kKept},
                {true, kKept},      {false, kKept},     {false, 2 * kKept}};
  BlockSharing sharing;
  for (const auto& round : rounds) {
    for (std::uint32_t b = 0; b < 2 * BlockSharing::kTrialBlocks; ++b) {
      ASSERT_TRUE(TrialNext(sharing));
      const bool shared = SharesNext(sharing);
      CountBlock(sharing, kMaxBlock, shared == round.sharedWins ? 0.5e-4 : 1e-4);
    }
    EXPECT_EQ(KeptBlocks(sharing), round.kept);
    for (std::uint32_t b = 0; b < round.kept; ++b) {
      ASSERT_FALSE(TrialNext(sharing)) << "block " << b;
      ASSERT_EQ(SharesNext(sharing), round.sharedWins) << "block " << b;
      CountBlock(sharing, kMaxBlock, 1.0);
    }
    ASSERT_TRUE(TrialNext(sharing)) << "the round ends after its kept blocks";
  }
}

TEST(MixThreadsTest, OneThreadIsThePlainRenderAndTooManyAreCappedAtOnePerChannel) {
  // Counts below one are raised to one, so a caller may pass 0.
  EXPECT_EQ(MixThreads(1).Threads(), 1);
  EXPECT_EQ(MixThreads(0).Threads(), 1);
  EXPECT_EQ(MixThreads(100).Threads(), kChannels);
}

}  // namespace
}  // namespace ks
