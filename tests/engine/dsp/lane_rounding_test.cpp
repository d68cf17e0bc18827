// The eight-lane width's roundings by addition against the conversions and
// the guard they stand in for, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/vector_target.h"

namespace ks {
namespace {

#if defined(__x86_64__)
namespace octet_lanes {
KS_VECTOR_TARGET_BEGIN("avx512f")

#include "engine/dsp/octet_lanes.inc"

// The guard added after the rounding (RoundWithGuard) or before it
// (RoundGuarded).
void RoundEight(bool guardFirst, const double* in, double* out) {
  DoubleLanes x;
  std::memcpy(&x, in, sizeof x);
  x = guardFirst ? RoundGuarded(x) : RoundWithGuard(x);
  std::memcpy(out, &x, sizeof x);
}

KS_VECTOR_TARGET_END
}  // namespace octet_lanes

std::uint64_t Bits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double FromBits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

TEST(LaneRounding, ByAdditionGivesTheConversionsAndTheGuardBitForBit) {
  if (LaneWidth() < 8) GTEST_SKIP() << "the processor has no AVX-512";
  const double inf = std::numeric_limits<double>::infinity();
  const double flt = static_cast<double>(std::numeric_limits<float>::max());
  const double edges[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 0.95, -0.3,
      // Halfway between two floats: to the even one, up and down, either sign.
      1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24, -(1.0 + 0x1p-24), -(1.0 + 3 * 0x1p-24),
      // Up into the next binade.
      2.0 - 0x1p-25, -(2.0 - 0x1p-25), 0x1p-30 - 0x1p-56,
      // Where the guard moves the value, and around where it starts not to.
      1e-20, -1e-20, 3e-13, 0x1p-30, -0x1p-30, 0x1p-30 * (1 + 0x1p-40),
      // Below the normal floats, and below the normal doubles.
      0x1p-126, 0x1p-126 - 0x1p-160, 1e-40, -1e-45, 5e-324,
      // Where the guard added first starts to move the value, a tie included.
      0x1p-12, -0x1p-12, 0x1p-12 * (1 - 0x1p-53), 0x1p-14 * (1 + 0x1p-24), -0x1p-14 * (1 + 0x1p-24),
      // Up to overflow and past it.
      0x1p126, 0x1p126 * 1.999, 0x1p127, -0x1p127, flt, flt + 0x1p103, -(flt + 0x1p103), 1e300,
      inf, -inf, std::numeric_limits<double>::quiet_NaN(), FromBits(0x7FF4000000000001ull)};
  // Each on its own among values where the additions hold, so that it alone
  // decides the register's way.
  std::vector<double> values;
  int lane = 0;
  for (double edge : edges) {
    for (int k = 0; k < 8; ++k) values.push_back(k == lane ? edge : 0.25 + 0.01 * k);
    lane = (lane + 3) % 8;
  }
  // Registers of values where the additions hold (every lane from 2^-30 to
  // 2^127), and registers from every binade around a float's: mantissas that
  // round every way, ties included (the low 29 bits at exactly half).
  std::mt19937_64 random(7);
  for (int r = 0; r < 10000; ++r) {
    for (int k = 0; k < 8; ++k) {
      const std::uint64_t exponent = r % 2 == 0 ? 1023 - 30 + random() % 157 : 1023 - 160 + random() % 300;
      std::uint64_t mantissa = random() & ((std::uint64_t{1} << 52) - 1);
      if (k % 3 == 0) mantissa = (mantissa & ~((std::uint64_t{1} << 29) - 1)) | (std::uint64_t{1} << 28);
      values.push_back(FromBits((random() & 1) << 63 | exponent << 52 | mantissa));
    }
  }
  for (const bool guardFirst : {false, true}) {
    for (std::size_t i = 0; i < values.size(); i += 8) {
      double out[8];
      octet_lanes::RoundEight(guardFirst, &values[i], out);
      for (int k = 0; k < 8; ++k) {
        const double x = values[i + k];
        const double expect = guardFirst ? D(F(x + D(kDenormalGuard))) : D(WithGuard(F(x)));
        ASSERT_EQ(Bits(out[k]), Bits(expect))
            << (guardFirst ? "guard first" : "guard after") << ", x = " << x << " (bits " << std::hex << Bits(x) << ")";
      }
    }
  }
}
#endif

}  // namespace
}  // namespace ks
