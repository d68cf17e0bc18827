// Mono reverberator: eight damped feedback combs summed in parallel, clamped,
// then four all-passes in series, crossfaded with the dry input.
#include "engine/fx/reverb.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/vector_target.h"
#include "engine/fx/effect.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ks {

namespace {

constexpr float kInputGain = 0.1f;
constexpr float kRoomScale = 0.28f;
constexpr float kRoomOffset = 0.7f;
constexpr float kDampScale = 0.4f;
constexpr float kAllPassFeedback = 0.5f;

constexpr std::int32_t kCombLengths[kReverbCombs] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::int32_t kAllPassLengths[kReverbAllPasses] = {556, 441, 341, 225};

inline double Clamp1(double x) {
  if (x > 1.0) return 1.0;
  if (x < -1.0) return -1.0;
  return x;
}

constexpr std::uint32_t kChunk = 256;

// Copies the next n taps of a comb's line out (and leaves its index) or the
// values written in their place back (and advances its index past them); at
// most one wrap, as n is shorter than the line.
void CopyTaps(CombFilter& comb, float* taps, std::uint32_t n, bool out) {
  const std::uint32_t index = static_cast<std::uint32_t>(comb.index);
  const std::uint32_t length = static_cast<std::uint32_t>(comb.length);
  const std::uint32_t first = std::min(n, length - index);
  float* line = comb.buffer;
  if (out) {
    std::memcpy(taps, line + index, first * sizeof(float));
    std::memcpy(taps + first, line, (n - first) * sizeof(float));
    return;
  }
  std::memcpy(line + index, taps, first * sizeof(float));
  std::memcpy(line, taps + first, (n - first) * sizeof(float));
  comb.index = static_cast<std::int32_t>(index + n >= length ? index + n - length : index + n);
}

}  // namespace

void ResetReverb(Reverb& reverb) {
  std::memset(&reverb, 0, sizeof reverb);
  reverb.roomSize = 0.5f;
  reverb.damping = 0.5f;
  reverb.mix = 0.7f;
  reverb.outputGain = 0.2f;
}

void RetuneReverb(Reverb& reverb) {
  const float feedback = F(D(reverb.roomSize) * D(kRoomScale) + D(kRoomOffset));
  const float damp1 = F(D(reverb.damping) * D(kDampScale));
  const float damp2 = F(1.0 - D(damp1));
  for (int c = 0; c < kReverbCombs; ++c) {
    CombFilter& comb = reverb.combs[c];
    comb.feedback = feedback;
    comb.damp1 = damp1;
    comb.damp2 = damp2;
    comb.length = kCombLengths[c];
  }
  for (int a = 0; a < kReverbAllPasses; ++a) {
    reverb.allPasses[a].feedback = kAllPassFeedback;
    reverb.allPasses[a].length = kAllPassLengths[a];
  }
}

#if defined(__x86_64__)
namespace {

// Several channels' reverbs side by side, one channel to a lane, four frames
// at a time. A reverb alone leaves the processor waiting on its comb
// recursions (each frame's store is rounded twice before the next can
// start); across channels every lane is independent, and each runs exactly
// the scalar steps: the comb sum in comb order, the all-passes in series.
//
// The kernel (reverb_lanes.inc) is compiled twice: for AVX with four
// channels to a register and for AVX-512 with eight; each runs where the
// processor has it, and elsewhere each reverb runs alone. What both share
// works on four floats and is compiled for any processor.

constexpr std::uint32_t kGroup = 4;  // frames; every line is longer

typedef float FloatQuad __attribute__((vector_size(16)));

// Rows (four lanes' frames) to columns (four frames' lanes), and back.
[[gnu::always_inline]] inline void Transpose(FloatQuad (&r)[kGroup]) {
  const FloatQuad t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  const FloatQuad t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  const FloatQuad t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  const FloatQuad t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// A lane's view of one line: where the group's taps start.
struct LaneLine {
  float* line;
  std::uint32_t length;
  std::uint32_t index;  // of the group's first tap
};

// The group's m taps of a line, wrapping at its end; the rest zeros.
[[gnu::always_inline]] inline FloatQuad LoadRow(const LaneLine& l, std::uint32_t m) {
  FloatQuad row{};
  if (m == kGroup && l.index + kGroup <= l.length) {
    std::memcpy(&row, l.line + l.index, sizeof row);
    return row;
  }
  std::uint32_t p = l.index;
  for (std::uint32_t j = 0; j < m; ++j, ++p) row[j] = l.line[p < l.length ? p : p - l.length];
  return row;
}

[[gnu::always_inline]] inline void StoreRow(const LaneLine& l, std::uint32_t m, FloatQuad row) {
  if (m == kGroup && l.index + kGroup <= l.length) {
    std::memcpy(l.line + l.index, &row, sizeof row);
    return;
  }
  std::uint32_t p = l.index;
  for (std::uint32_t j = 0; j < m; ++j, ++p) l.line[p < l.length ? p : p - l.length] = row[j];
}

// A lane without a reverb runs on zero input and zero coefficients over a
// scratch line as long as the frames of one call; what it writes stays
// within a few guard values and is never read back into a real lane.
constexpr std::uint32_t kLaneFrames = kMaxBlock;
struct SpareLane {
  float taps[kLaneFrames + kGroup] = {};
  float block[kLaneFrames + kGroup] = {};
};

template <class Filter>
[[gnu::always_inline]] inline LaneLine LineOf(Filter& filter) {
  return {filter.buffer, static_cast<std::uint32_t>(filter.length), static_cast<std::uint32_t>(filter.index)};
}

[[gnu::always_inline]] inline void Advance(LaneLine& l, std::uint32_t m) {
  l.index += m;
  if (l.index >= l.length) l.index -= l.length;
}

// The combs' lines, then the all-passes'.
constexpr int kLines = kReverbCombs + kReverbAllPasses;

}  // namespace

namespace quad_lanes {
KS_VECTOR_TARGET_BEGIN("avx")

#include "engine/dsp/quad_lanes.inc"

// A frame's lanes from the transposed quads of each four lanes, and back.
[[gnu::always_inline]] inline FloatLanes JoinQuads(const FloatQuad (&q)[1][kGroup], std::uint32_t j) {
  return q[0][j];
}
[[gnu::always_inline]] inline void SplitQuads(FloatLanes x, FloatQuad (&q)[1][kGroup], std::uint32_t j) {
  q[0][j] = x;
}

#include "engine/fx/reverb_lanes.inc"

KS_VECTOR_TARGET_END
}  // namespace quad_lanes

namespace octet_lanes {
KS_VECTOR_TARGET_BEGIN("avx512f")

#include "engine/dsp/octet_lanes.inc"

[[gnu::always_inline]] inline FloatLanes JoinQuads(const FloatQuad (&q)[2][kGroup], std::uint32_t j) {
  return __builtin_shufflevector(q[0][j], q[1][j], 0, 1, 2, 3, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline void SplitQuads(FloatLanes x, FloatQuad (&q)[2][kGroup], std::uint32_t j) {
  q[0][j] = __builtin_shufflevector(x, x, 0, 1, 2, 3);
  q[1][j] = __builtin_shufflevector(x, x, 4, 5, 6, 7);
}

#include "engine/fx/reverb_lanes.inc"

KS_VECTOR_TARGET_END
}  // namespace octet_lanes

namespace {

const bool kQuads = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
constexpr int kMostAlone = 2;
const bool kOctets = kQuads && __builtin_cpu_supports("avx512f");

}  // namespace
#endif

void ProcessReverbs(Reverb* const* reverbs, float* const* blocks, int count, std::uint32_t frames) {
#if defined(__x86_64__)
  if (kQuads) {
    // Eight to a register where the processor has them and more than four
    // are left; otherwise four. One or two left over run alone: a register
    // of mostly spare lanes costs more than they do apart.
    const int most = kOctets ? octet_lanes::kLanes : quad_lanes::kLanes;
    Reverb* lanes[octet_lanes::kLanes];
    float* laneBlocks[octet_lanes::kLanes];
    int n = 0;
    const auto run = [&] {
      for (std::uint32_t done = 0; done < frames; done += kLaneFrames) {
        float* at[octet_lanes::kLanes];
        for (int j = 0; j < n; ++j) at[j] = laneBlocks[j] + done;
        const std::uint32_t m = std::min(kLaneFrames, frames - done);
        if (n > quad_lanes::kLanes) {
          octet_lanes::RunReverbLanes(lanes, at, n, m);
        } else {
          quad_lanes::RunReverbLanes(lanes, at, n, m);
        }
      }
      n = 0;
    };
    for (int k = 0; k < count; ++k) {
      if (reverbs[k]->enabled == 0) continue;
      RetuneReverb(*reverbs[k]);
      lanes[n] = reverbs[k];
      laneBlocks[n] = blocks[k];
      if (++n == most) run();
    }
    if (n > kMostAlone) {
      run();
    } else {
      for (int j = 0; j < n; ++j) ProcessReverb(*lanes[j], laneBlocks[j], laneBlocks[j], frames);
    }
    return;
  }
#endif
  for (int k = 0; k < count; ++k) ProcessReverb(*reverbs[k], blocks[k], blocks[k], frames);
}

void ProcessReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames) {
  if (reverb.enabled == 0) return PassThrough(in, out, frames);
  RetuneReverb(reverb);
  const double guard = D(kDenormalGuard);
  const double outputGain = D(reverb.outputGain);
  const double mix = D(reverb.mix);
  const double dry = 1.0 - mix;

  // A comb's line is longer than a chunk, so within a chunk it reads only
  // values written before the chunk: its taps are copied out, the combs then
  // step side by side, two to a register, so that their feedback recursions
  // overlap, and the written values go back where the taps came from. The
  // comb sum still adds the combs in order for every frame, so the result is
  // the same as stepping all filters frame by frame.
  static_assert(kChunk < kCombLengths[0]);
  constexpr int kPairs = kReverbCombs / 2;
  double acc[kChunk];
  float taps[kReverbCombs][kChunk];
  for (std::uint32_t start = 0; start < frames; start += kChunk) {
    const std::uint32_t n = (frames - start < kChunk) ? frames - start : kChunk;
    const float* x = in + start;
    for (int c = 0; c < kReverbCombs; ++c) CopyTaps(reverb.combs[c], taps[c], n, true);

    DoublePair feedback[kPairs], damp1[kPairs], damp2[kPairs];
    DoublePair store[kPairs];  // float values held wide
    for (int p = 0; p < kPairs; ++p) {
      const CombFilter& a = reverb.combs[2 * p];
      const CombFilter& b = reverb.combs[2 * p + 1];
      feedback[p] = DoublePair{D(a.feedback), D(b.feedback)};
      damp1[p] = DoublePair{D(a.damp1), D(b.damp1)};
      damp2[p] = DoublePair{D(a.damp2), D(b.damp2)};
      store[p] = DoublePair{D(a.filterStore), D(b.filterStore)};
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      const double input = D(x[i]) * D(kInputGain);
      double sum = 0.0;
#pragma GCC unroll 4
      for (int p = 0; p < kPairs; ++p) {
        const FloatPair o{taps[2 * p][i], taps[2 * p + 1][i]};
        store[p] = RoundToFloat(D(o) * damp2[p] + store[p] * damp1[p] + guard);
        const FloatPair written = F(input + store[p] * feedback[p]);
        taps[2 * p][i] = written[0];
        taps[2 * p + 1][i] = written[1];
        sum += D(o[0]);
        sum += D(o[1]);
      }
      acc[i] = sum;
    }
    for (int p = 0; p < kPairs; ++p) {
      reverb.combs[2 * p].filterStore = F(store[p][0]);
      reverb.combs[2 * p + 1].filterStore = F(store[p][1]);
    }
    for (int c = 0; c < kReverbCombs; ++c) CopyTaps(reverb.combs[c], taps[c], n, false);

    // The all-passes in series, frame by frame: each keeps its own line, so
    // stepping them together changes no value, and the running value stays
    // in a register.
    double passFeedback[kReverbAllPasses];
    float* line[kReverbAllPasses];
    std::int32_t index[kReverbAllPasses], length[kReverbAllPasses];
    for (int a = 0; a < kReverbAllPasses; ++a) {
      passFeedback[a] = D(reverb.allPasses[a].feedback);
      line[a] = reverb.allPasses[a].buffer;
      index[a] = reverb.allPasses[a].index;
      length[a] = reverb.allPasses[a].length;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      double v = Clamp1(acc[i]);
#pragma GCC unroll 4
      for (int a = 0; a < kReverbAllPasses; ++a) {
        const double b = D(line[a][index[a]]) + guard;
        line[a][index[a]] = F(v + b * passFeedback[a]);
        if (++index[a] >= length[a]) index[a] = 0;
        v = b - v;
      }
      const double wet = Clamp1(v * outputGain);
      out[start + i] = F(D(x[i]) * dry + wet * mix);
    }
    for (int a = 0; a < kReverbAllPasses; ++a) reverb.allPasses[a].index = index[a];
  }
}

}  // namespace ks
