// Samples and record fields are stored as float, but everything computed from
// them is done in double and rounded once at the store. These two helpers name
// the load and the store so the pattern reads at a glance.
#pragma once

namespace ks {

inline double D(float x) { return static_cast<double>(x); }
inline float F(double x) { return static_cast<float>(x); }

}  // namespace ks
