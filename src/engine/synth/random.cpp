/*
 * Steps a 32-bit linear congruential generator, wrapping modulo 2^32, and scales the upper bits of
 * its state to a caller's range.
 */
#include "engine/synth/random.h"

#include "engine/synth/fp.h"

namespace ks {

namespace {
constexpr float kInv32767 = 3.0518509e-05f;
}  // namespace

std::uint32_t randomState = 1;

int NextRandom() {
  randomState = randomState * 214013u + 2531011u;
  return static_cast<int>((randomState >> 16) & 32767u);
}

double RandomRange(float a, float b) {
  const double r = NextRandom();
  return D(a) + (r * D(kInv32767)) * (D(b) - D(a));
}

}  // namespace ks
