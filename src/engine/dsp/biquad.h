// One biquad section in direct form I. The sum is taken in double, term by
// term in this order, so a filter that keeps its state as float fields and
// one that keeps it as double run the same arithmetic.
#pragma once

namespace ks {

struct Biquad {
  double b0, b1, b2, a1, a2;
};

// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2, with x1, x2 the last inputs and
// y1, y2 the last outputs.
inline double BiquadSum(const Biquad& c, double x, double x1, double x2, double y1, double y2) {
  return c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
}

// A section that keeps its own state in double.
struct BiquadSection {
  Biquad c;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  double Step(double x) {
    const double y = BiquadSum(c, x, x1, x2, y1, y2);
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

}  // namespace ks
