// Rendering a loaded song must not allocate: every operator new and every
// malloc family call made while the render runs is counted here.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/song/playback.h"
#include "engine/synth/render_layer.h"
#include "support/allocation_counter.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

TEST(RenderAllocationTest, RenderingALoadedSongAllocatesNothing) {
  for (bool effects : {false, true}) {
    const auto bytes = test::DenseSong(effects);
    LoadedSong song;
    ASSERT_TRUE(test::LoadOrFail(bytes, song));
    float left[kMaxBlock], right[kMaxBlock];
    // The counter itself must see calls: one allocation outside the render.
    test::countingAllocations = true;
    test::allocations = 0;
    void* volatile probe = std::malloc(16);
    std::free(probe);
    ASSERT_EQ(test::allocations, 1);
    test::allocations = 0;
    for (int block = 0; block < 400; ++block) RenderSongFrames(*song.synth, *song.sequence, left, right, kMaxBlock);
    test::countingAllocations = false;
    EXPECT_EQ(test::allocations, 0) << (effects ? "with effects" : "without effects");
  }
}

}  // namespace
}  // namespace ks
