// The song player: the same samples however the caller cuts them, live
// events from the next block, and the end of a song after its last event.
#include "engine/song/song_player.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "support/container_writer.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

std::vector<float> Play(SongPlayer& player, std::size_t frames, const std::vector<std::size_t>& pieces) {
  std::vector<float> out(2 * frames);
  const std::uint64_t start = player.position();
  for (std::size_t done = 0, k = 0; done < frames; ++k) {
    const std::size_t n = std::min(pieces[k % pieces.size()], frames - done);
    player.Render(n, [&](const float* left, const float* right, std::size_t at, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) {
        out[2 * (done + at + i)] = left[i];
        out[2 * (done + at + i) + 1] = right[i];
      }
    });
    done += n;
  }
  EXPECT_EQ(player.position(), start + frames);
  return out;
}

TEST(SongPlayerTest, AnyPiecesGiveTheSamplesOfWholeBlocks) {
  const std::vector<std::uint8_t> song = test::DenseSong(true);
  constexpr std::size_t kFrames = 40 * 256;
  LoadedSong blocks;
  ASSERT_TRUE(test::LoadOrFail(song, blocks));
  const test::Stereo expected = test::RenderFrames(blocks, kFrames);
  for (const std::vector<std::size_t>& pieces : std::vector<std::vector<std::size_t>>{{256}, {1}, {7, 300, 1, 2000}}) {
    LoadedSong loaded;
    ASSERT_TRUE(test::LoadOrFail(song, loaded));
    SongPlayer player(loaded);
    const std::vector<float> out = Play(player, kFrames, pieces);
    for (std::size_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ(out[2 * i], expected.left[i]) << i;
      ASSERT_EQ(out[2 * i + 1], expected.right[i]) << i;
    }
  }
}

// A song of one channel playing one layer (slow attack, long release), with
// these events.
std::vector<std::uint8_t> OneLayerSong(std::span<const TimedEvent> events) {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  BeginChannel(w, 0, ChannelSettings{});
  BeginPatch(w, 0);
  LayerSettings layer;
  layer.attack = 0.95f;
  layer.release = 0.9f;
  layer.layerGain = 0.5f;
  BeginLayer(w, 0, layer);
  w.End(), w.End(), w.End(), w.End();
  EXPECT_TRUE(WriteSequence(w, 441.0, events));
  w.End();
  return test::FinishSong(w);
}

// A short note, a rest of almost four seconds, then the last event (a
// controller): the rest is part of the song, and the end comes 1.5 s of
// silence after the last event at the latest.
TEST(SongPlayerTest, ASilenceBeforeTheLastEventIsARestAndTheEndFollowsTheLastEvent) {
  const TimedEvent events[] = {{0, 0, 0x90, 60, 100}, {10, 0, 0x80, 60, 0}, {400, 0, 0xB0, 20, 5}};
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(OneLayerSong(events), song));

  SongPlayer player(song);
  constexpr std::uint64_t kLastEvent = 400 * 441;
  ASSERT_EQ(player.lastEvent(), kLastEvent);
  bool sounded = false;
  while (!player.Finished()) {
    player.Render(256, [&](const float* left, const float*, std::size_t, std::uint32_t n) {
      for (std::uint32_t i = 0; i < n; ++i) sounded = sounded || left[i] != 0.0f;
    });
    ASSERT_LT(player.position(), kLastEvent + kMaxTail);
  }
  EXPECT_TRUE(sounded);
  EXPECT_TRUE(player.SilenceEnded());
  // The rest's silence restarted the count every 1.5 s, so the end does not
  // come right after the last event but once 1.5 s have passed since the
  // count's last start.
  EXPECT_GT(player.position(), kLastEvent + 256);
  EXPECT_LE(player.position(), kLastEvent + kSilenceToStop + 256);
  EXPECT_GE(player.trailingSilence(), kSilenceToStop);
}

// However the frames are taken, the count of trailing silence is the one
// kept frame by frame: a run of 16-bit silent frames, started again by an
// audible one and, at the end of a block before the last event, once it
// has reached kSilenceToStop.
TEST(SongPlayerTest, TrailingSilenceCountsTheSilentFramesSinceTheLastAudibleOneInPiecesOfAnySize) {
  const TimedEvent events[] = {{0, 0, 0x90, 60, 100}, {10, 0, 0x80, 60, 0}, {400, 0, 0xB0, 20, 5},
                               {420, 0, 0x90, 64, 90}, {430, 0, 0x80, 64, 0}};
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(OneLayerSong(events), song));

  SongPlayer player(song);
  const std::uint32_t pieces[] = {1, 100, 37, 256, 300, 5, 511};
  std::uint64_t expected = 0;
  std::uint64_t position = 0;
  bool restarted = false;  // the rest reached the count before the last event
  for (int call = 0; !player.Finished(); ++call) {
    player.Render(pieces[call % 7], [&](const float* left, const float* right, std::size_t, std::uint32_t n) {
      for (std::uint32_t i = 0; i < n; ++i) {
        expected = ToPcm16(left[i]) == 0 && ToPcm16(right[i]) == 0 ? expected + 1 : 0;
        ++position;
        if (position % kMaxBlock == 0 && expected >= kSilenceToStop && position <= player.lastEvent()) {
          expected = 0;
          restarted = true;
        }
      }
    });
    ASSERT_EQ(player.trailingSilence(), expected) << "after frame " << position;
  }
  EXPECT_TRUE(restarted);
  EXPECT_GE(expected, kSilenceToStop);
}

TEST(SongPlayerTest, LiveEventsPlayFromTheNextBlock) {
  const std::vector<std::uint8_t> song = test::DenseSong(false);
  LoadedSong a, b;
  ASSERT_TRUE(test::LoadOrFail(song, a));
  ASSERT_TRUE(test::LoadOrFail(song, b));
  SongPlayer plain(a), live(b);
  EXPECT_EQ(Play(plain, 100, {100}), Play(live, 100, {100}));
  live.Send({0x90, 30, 127});
  live.Send({0xB0 | 3, 13, 0});  // channel 3 silenced
  EXPECT_EQ(Play(plain, 156, {156}), Play(live, 156, {156}));
  EXPECT_NE(Play(plain, 256, {256}), Play(live, 256, {256}));
}

}  // namespace
}  // namespace ks
