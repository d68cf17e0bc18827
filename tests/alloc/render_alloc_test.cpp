// Rendering a loaded song must not allocate: every operator new and every
// malloc family call made while the render runs is counted here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine/song/playback.h"
#include "engine/synth/render_layer.h"
#include "support/song_fixture.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
bool counting = false;
long allocations = 0;

void* Counted(void* p) {
  if (counting) ++allocations;
  return p;
}
}  // namespace

extern "C" void* malloc(std::size_t n) { return Counted(__libc_malloc(n)); }
extern "C" void* calloc(std::size_t n, std::size_t m) { return Counted(__libc_calloc(n, m)); }
extern "C" void* realloc(void* p, std::size_t n) { return Counted(__libc_realloc(p, n)); }
extern "C" void* aligned_alloc(std::size_t a, std::size_t n) { return Counted(__libc_memalign(a, n)); }

void* operator new(std::size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ks {
namespace {

TEST(RenderAllocationTest, RenderingALoadedSongAllocatesNothing) {
  for (bool effects : {false, true}) {
    const auto bytes = test::DenseSong(effects);
    LoadedSong song;
    ASSERT_TRUE(test::LoadOrFail(bytes, song));
    float left[kMaxBlock], right[kMaxBlock];
    // The counter itself must see calls: one allocation outside the render.
    counting = true;
    allocations = 0;
    void* volatile probe = std::malloc(16);
    std::free(probe);
    ASSERT_EQ(allocations, 1);
    allocations = 0;
    for (int block = 0; block < 400; ++block) RenderSongFrames(*song.synth, *song.sequence, left, right, kMaxBlock);
    counting = false;
    EXPECT_EQ(allocations, 0) << (effects ? "with effects" : "without effects");
  }
}

}  // namespace
}  // namespace ks
