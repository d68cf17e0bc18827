// The curve 2^x - 1 that maps song parameters in 0..1 onto rates and
// coefficients, and a memo of its last value: the per-block set-ups take it
// for every sounding layer, and a layer's parameters seldom move between
// blocks.
#pragma once

#include <cmath>
#include <cstdint>

namespace ks {

inline double Curve(double x) { return std::pow(2.0, x) - 1.0; }

struct CurveMemo {
  double x;
  double value;
  std::int32_t known;  // zero-filled memory knows nothing yet
};

// Curve(x), from the memo when it holds x. Equal doubles give equal curves:
// the only equal pair with different bits is +0 and -0, and 2^+0 == 2^-0. A
// NaN equals nothing, so it is computed every time.
inline double Curve(CurveMemo& memo, double x) {
  if (memo.known == 0 || !(memo.x == x)) {
    memo.x = x;
    memo.value = Curve(x);
    memo.known = 1;
  }
  return memo.value;
}

}  // namespace ks
