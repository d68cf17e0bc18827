#include "engine/dsp/fp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

namespace ks {
namespace {

std::uint32_t Bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// WithGuard skips the guard's rounding where it cannot move the value: its
// result has the bits of the rounding itself for every float tried, all
// those of both signs in the powers of two around the threshold, a spread
// of all the others, and the zeros, denormals, infinities and NaN.
TEST(WithGuardTest, GivesTheBitsOfTheGuardedRounding) {
  const auto check = [](std::uint32_t bits) {
    const float x = std::bit_cast<float>(bits);
    const float guarded = F(D(x) + D(kDenormalGuard));
    ASSERT_EQ(Bits(WithGuard(x)), Bits(guarded)) << "bits " << std::hex << bits;
  };
  // Floats of magnitude 2^-32 up to 2^-28: exponents 95 to 98, both signs.
  for (std::uint32_t sign : {0u, 0x80000000u}) {
    for (std::uint32_t bits = 95u << 23; bits < 99u << 23; ++bits) check(sign | bits);
  }
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4093) check(static_cast<std::uint32_t>(bits));
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            kDenormalGuard,
                            -kDenormalGuard,
                            static_cast<float>(kGuardMoves)};
  for (float x : specials) check(Bits(x));
  // Below the threshold the guard does move values: the rounding still runs.
  EXPECT_EQ(WithGuard(0.0f), kDenormalGuard);
  EXPECT_NE(WithGuard(-kDenormalGuard), -kDenormalGuard);
}

}  // namespace
}  // namespace ks
