// Songs are independent: each synth owns its random source, so two songs
// rendered side by side, block by block on one thread or each on its own
// thread, give the same samples as each rendered alone.
#include "engine/song/playback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "support/song_fixture.h"

namespace ks {
namespace {

constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kBlocks = 90;  // about half a second, many oscillator wraps

struct Rendered {
  std::vector<float> left = std::vector<float>(kBlock * kBlocks);
  std::vector<float> right = std::vector<float>(kBlock * kBlocks);
};

void RenderBlock(LoadedSong& song, Rendered& out, std::uint32_t block) {
  RenderSongFrames(*song.synth, *song.sequence, out.left.data() + block * kBlock, out.right.data() + block * kBlock,
                   kBlock);
}

Rendered Alone(const std::vector<std::uint8_t>& container) {
  LoadedSong song;
  EXPECT_TRUE(test::LoadOrFail(container, song));
  Rendered out;
  for (std::uint32_t b = 0; b < kBlocks; ++b) RenderBlock(song, out, b);
  return out;
}

void ExpectSame(const Rendered& a, const Rendered& b) {
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
}

TEST(IndependentSongsTest, TwoSongsRenderedSideBySideMatchEachAlone) {
  // Both draw from their random sources at every oscillator wrap.
  const std::vector<std::uint8_t> songs[2] = {test::DenseSong(true), test::DenseSong(false)};
  const Rendered alone[2] = {Alone(songs[0]), Alone(songs[1])};
  ASSERT_NE(alone[0].left, alone[1].left);

  LoadedSong loaded[2];
  for (int s = 0; s < 2; ++s) ASSERT_TRUE(test::LoadOrFail(songs[s], loaded[s]));
  Rendered interleaved[2];
  for (std::uint32_t b = 0; b < kBlocks; ++b)
    for (int s = 0; s < 2; ++s) RenderBlock(loaded[s], interleaved[s], b);
  for (int s = 0; s < 2; ++s) ExpectSame(interleaved[s], alone[s]);

  LoadedSong threaded[2];
  for (int s = 0; s < 2; ++s) ASSERT_TRUE(test::LoadOrFail(songs[s], threaded[s]));
  Rendered parallel[2];
  std::thread first([&] { for (std::uint32_t b = 0; b < kBlocks; ++b) RenderBlock(threaded[0], parallel[0], b); });
  for (std::uint32_t b = 0; b < kBlocks; ++b) RenderBlock(threaded[1], parallel[1], b);
  first.join();
  for (int s = 0; s < 2; ++s) ExpectSame(parallel[s], alone[s]);
}

// The conversion of a run of frames gives every sample ToPcm16's value,
// at the edges of the clip, for a NaN and an infinity, and in a run of odd
// length whose last frame goes alone.
TEST(Pcm16FramesTest, EverySampleConvertsAsAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> left = {0.0f, -0.0f, 1.0f, -1.0f, 1.0000001f, -1.0000001f, nan, inf, -inf,
                                   0.5f, -0.5f, 1.0f / 32767.0f, -1.0f / 32767.0f, 0.99999994f, 3e-39f};
  std::vector<float> right(left.rbegin(), left.rend());
  right[3] = -nan;
  for (std::uint32_t n : {15u, 14u, 1u}) {
    SCOPED_TRACE(n);
    std::vector<std::int16_t> out(2 * n, 12345);
    ToPcm16Frames(left.data(), right.data(), n, out.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[2 * i], ToPcm16(left[i])) << "left " << i;
      EXPECT_EQ(out[2 * i + 1], ToPcm16(right[i])) << "right " << i;
    }
  }
}

}  // namespace
}  // namespace ks
