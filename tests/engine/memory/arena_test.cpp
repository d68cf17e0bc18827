/*
 * Checks the arena's bump allocation, the aligned heap blocks and TouchPages. Arena tests start
 * from a fresh 4096-byte arena and follow its top pointer through allocations and releases. Memory
 * is dirtied before it is handed back, so the zero-fill checks can't pass by luck.
 */
#include "engine/memory/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ks {
namespace {

bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

class ArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ArenaInit(arena, 4096)); }
  void TearDown() override { ArenaFree(arena); }
  Arena arena;
};

TEST_F(ArenaTest, ZeroSizeYieldsNullAndChangesNothing) {
  EXPECT_EQ(ArenaAlloc(arena, 0), nullptr);
  EXPECT_EQ(ArenaMark(arena), arena.base);
  EXPECT_EQ(AllocAligned(0), nullptr);
}

TEST_F(ArenaTest, BlocksAfterTheFirstStartOnSixteenByteBoundaries) {
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(arena.base) % 16, 0u);
  EXPECT_EQ(ArenaAlloc(arena, 1), arena.base);
  EXPECT_EQ(arena.top, arena.base + 16);
  EXPECT_EQ(ArenaAlloc(arena, 20), arena.base + 16);
  // The 20 bytes start at 16 and end at 36, which rounds up to 48.
  EXPECT_EQ(arena.top, arena.base + 48);
}

TEST_F(ArenaTest, RequestEndingExactlyAtTheLimitFailsAndLeavesTopAtFourRoundedEnd) {
  // The 16-rounded end reaching the limit counts as exhausted.
  EXPECT_EQ(ArenaAlloc(arena, 4096 - 3), nullptr);
  // 4093 bytes round up to 4096 by fours and by sixteens alike. The request is refused, yet top
  // has moved, so the arena must be released before it can serve again.
  EXPECT_EQ(arena.top, arena.base + 4096);
  ArenaRelease(arena, arena.base);
  EXPECT_EQ(ArenaAlloc(arena, 4096 - 32), arena.base);
}

TEST_F(ArenaTest, ReleaseHandsTheSameBytesBackZeroFilled) {
  std::uint8_t* mark = ArenaMark(arena);
  auto* first = static_cast<std::uint8_t*>(ArenaAlloc(arena, 64));
  // Leaves non-zero bytes behind, so the zeros read later must come from the second allocation.
  for (int i = 0; i < 64; ++i) first[i] = 0xAB;
  ArenaRelease(arena, mark);
  auto* again = static_cast<std::uint8_t*>(ArenaAlloc(arena, 64));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(AllZero(again, 64));
}

TEST(AlignedBlockTest, IsSixteenByteAlignedZeroFilledAndFreeable) {
  // Each size twice: the second block may reuse the first one's bytes,
  // written all over before it was freed.
  for (std::size_t size : {1u, 15u, 16u, 17u, 1000u, 65536u, 1u << 20}) {
    for (int round = 0; round < 2; ++round) {
      auto* p = static_cast<std::uint8_t*>(AllocAligned(size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << size;
      EXPECT_TRUE(AllZero(p, size)) << size << " round " << round;
      std::memset(p, 0xA5, size);
      FreeAligned(p);
    }
  }
  FreeAligned(nullptr);
}

TEST(TouchPagesTest, KeepsEveryByteOfBlocksOnAndOffPageBoundaries) {
  constexpr std::size_t kSpan = 5 * 4096;
  std::vector<std::uint8_t> bytes(kSpan + 4096);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a changed or shifted byte
  // shows.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::vector<std::uint8_t> before = bytes;
  // The largest case ends at 4095 + 20479 = 24574, inside the 24576-byte buffer.
  const std::size_t sizes[] = {0, 1, 4096, 4097, kSpan - 1};
  for (std::size_t start : {0u, 1u, 4095u}) {
    for (std::size_t size : sizes) {
      TouchPages(bytes.data() + start, size);
      ASSERT_EQ(bytes, before) << start << " " << size;
    }
  }
}

}  // namespace
}  // namespace ks
