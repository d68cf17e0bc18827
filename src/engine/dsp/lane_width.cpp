/*
 * Finds the widest lanes the processor runs and caps them by a settable limit.
 */
#include "engine/dsp/lane_width.h"

namespace ks {

namespace {

#if defined(__x86_64__)
const bool kQuadLanes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
const bool kOctetLanes = kQuadLanes && __builtin_cpu_supports("avx512f");
#else
constexpr bool kQuadLanes = false;
constexpr bool kOctetLanes = false;
#endif

int limit = 0;

}  // namespace

int LaneWidth() {
  const int widest = kOctetLanes ? 8 : kQuadLanes ? 4 : 2;
  // A limit beyond the processor's reach has no effect: 8 gives 4 with AVX2 alone.
  return limit == 0 || limit > widest ? widest : limit;
}

void LimitLaneWidth(int lanes) { limit = lanes; }

}  // namespace ks
