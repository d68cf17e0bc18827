// How many doubles the lane kernels put in a register: two, which every
// processor runs, four where the processor has AVX2, or eight where it has
// AVX-512. Every width gives the same output.
#pragma once

namespace ks {

// The widest lanes the processor runs, unless LimitLaneWidth asks for fewer.
int LaneWidth();
// Keeps the kernels at most this wide (0 lifts the limit): tests use it to
// check each width on a processor that runs several.
void LimitLaneWidth(int lanes);

}  // namespace ks
