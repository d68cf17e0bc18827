// Samples and record fields are stored as float, but everything computed from
// them is done in double and rounded once at the store. These two helpers name
// the load and the store so the pattern reads at a glance.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ks {

constexpr double D(float x) { return static_cast<double>(x); }
constexpr float F(double x) { return static_cast<float>(x); }

// A float's bits (the web build's standard library has no std::bit_cast).
inline std::uint32_t FloatBits(float x) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Added at fixed places of every recursive state to keep it out of the slow
// denormal range.
constexpr float kDenormalGuard = 1e-20f;

// Below this magnitude the guard can move a float value it is added to. From
// it on the guard lies far below half the spacing of floats, so the value
// plus the guard, rounded to float, is the value itself.
constexpr double kGuardMoves = 0x1p-30;

// Whether the guard moves none of the float values: one test where a step
// guards several states. (NaN fails it, and takes the guard's own path.)
template <class... X>
[[gnu::always_inline]] inline bool GuardMovesNone(float x, X... more) {
  return ((__builtin_fabsf(x) >= kGuardMoves) & ... & (__builtin_fabsf(more) >= kGuardMoves));
}

// F(D(x) + D(kDenormalGuard)) for a float value x. The rounding runs only
// where it can change x, and behind a branch, so that a recursion through x
// does not wait on it.
[[gnu::always_inline]] inline float WithGuard(float x) {
  if (GuardMovesNone(x)) [[likely]] return x;
  return F(D(x) + D(kDenormalGuard));
}

// a * b + c where a and b are float values, so that their product is exact
// in double: then a fused multiply-add, which rounds only once, gives the
// same bits as the product and the sum. Vector widths whose processors
// fuse give their own (octet_lanes.inc); this one is the written arithmetic.
template <class A, class B, class C>
[[gnu::always_inline]] inline auto MulAdd(A a, B b, C c) {
  return a * b + c;
}

// Two independent values side by side, one per lane, so that two chains of
// the same arithmetic (two layers' filters) run in one register. Each lane's
// operations and conversions round exactly as the scalar ones do.
typedef float FloatPair __attribute__((vector_size(8)));
typedef double DoublePair __attribute__((vector_size(16)));

inline DoublePair D(FloatPair x) {
#if defined(__SSE2__)
  // One widening of both lanes; the generic conversion widens lane by lane.
  double bits;
  __builtin_memcpy(&bits, &x, sizeof bits);
  return _mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(bits)));
#else
  return __builtin_convertvector(x, DoublePair);
#endif
}
inline FloatPair F(DoublePair x) { return __builtin_convertvector(x, FloatPair); }

// Lane states may also be held wide, each lane a float value in a double:
// loading them is then no conversion, and storing one rounds to float and
// widens again (in one register, where the processor allows).
inline DoublePair D(DoublePair x) { return x; }
inline DoublePair RoundToFloat(DoublePair x) {
#if defined(__SSE2__)
  return _mm_cvtps_pd(_mm_cvtpd_ps(x));
#else
  return D(F(x));
#endif
}

// GuardMovesNone for pairs held wide: in no lane of any of them.
[[gnu::always_inline]] inline bool GuardMovesNeither(DoublePair x) {
  return (__builtin_fabs(x[0]) >= kGuardMoves) & (__builtin_fabs(x[1]) >= kGuardMoves);
}
template <class... X>
[[gnu::always_inline]] inline bool GuardMovesNone(DoublePair x, X... more) {
  return (GuardMovesNeither(x) && ... && GuardMovesNeither(more));
}

// WithGuard in both lanes of a pair held wide.
[[gnu::always_inline]] inline DoublePair WithGuard(DoublePair x) {
  if (GuardMovesNone(x)) [[likely]] return x;
  return RoundToFloat(x + D(kDenormalGuard));
}

// WithGuard of each of several states, behind one test. The guard of each
// is a function of its value alone, so a step may guard its states together
// once none of its later stores reads them.
template <class T, class... X>
[[gnu::always_inline]] inline void GuardStates(T& first, X&... more) {
  if (GuardMovesNone(first, more...)) [[likely]] return;
  first = WithGuard(first);
  ((more = WithGuard(more)), ...);
}

// Stores a computed value into a field: rounded to float, in a float field
// or pair, or in a pair held wide.
inline void Store(float& field, double x) { field = F(x); }
inline void Store(FloatPair& field, DoublePair x) { field = F(x); }
inline void Store(DoublePair& field, DoublePair x) { field = RoundToFloat(x); }

}  // namespace ks
