// Mono reverberator: eight damped feedback combs summed in parallel, clamped,
// then four all-passes in series, crossfaded with the dry input.
#include "engine/fx/reverb.h"

#include <algorithm>
#include <cstring>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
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
// Compiled for AVX (four doubles to a register), and used where the
// processor has it; elsewhere each reverb runs alone.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif

constexpr int kLanes = kReverbLanes;
constexpr std::uint32_t kGroup = 4;  // frames; every line is longer
static_assert(kLanes == 4);

// The helpers on four doubles are always inlined: no such value crosses a
// call, whatever the calling convention says about passing one.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double DoubleQuad __attribute__((vector_size(32)));
typedef float FloatQuad __attribute__((vector_size(16)));

[[gnu::always_inline]] inline DoubleQuad Wide(FloatQuad x) { return _mm256_cvtps_pd(x); }
[[gnu::always_inline]] inline FloatQuad Narrow(DoubleQuad x) { return _mm256_cvtpd_ps(x); }

[[gnu::always_inline]] inline DoubleQuad Clamp1(DoubleQuad x) {
  const DoubleQuad one{1.0, 1.0, 1.0, 1.0};
  x = x > one ? one : x;
  return x < -one ? -one : x;
}

// Rows (a lane's frames) to columns (a frame's lanes), and back.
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

[[gnu::always_inline]] inline DoubleQuad Broadcast(double x) { return DoubleQuad{x, x, x, x}; }

[[gnu::always_inline]] inline DoubleQuad LanesOf(const float (&v)[kLanes]) {
  return DoubleQuad{D(v[0]), D(v[1]), D(v[2]), D(v[3])};
}

// The combs' lines, then the all-passes'.
constexpr int kLines = kReverbCombs + kReverbAllPasses;

// What the lanes keep from group to group.
struct LaneState {
  DoubleQuad store[kReverbCombs];
  DoubleQuad feedback, damp1, damp2, outputGain, mix, dry;
  DoubleQuad passFeedback[kReverbAllPasses];
};

// Four rows of four floats (lanes' frames) as columns (frames' lanes), and
// back into the rows.
[[gnu::always_inline]] inline void LoadColumns(float* const (&rows)[kLanes], std::uint32_t g,
                                               FloatQuad (&columns)[kGroup]) {
#pragma GCC unroll 4
  for (int k = 0; k < kLanes; ++k) std::memcpy(&columns[k], rows[k] + g, sizeof columns[k]);
  Transpose(columns);
}

[[gnu::always_inline]] inline void StoreColumns(FloatQuad (&columns)[kGroup], float* const (&rows)[kLanes],
                                                std::uint32_t g) {
  Transpose(columns);
#pragma GCC unroll 4
  for (int k = 0; k < kLanes; ++k) std::memcpy(rows[k] + g, &columns[k], sizeof columns[k]);
}

// One group of m frames from g on (the rest of the four are dropped by the
// caller): blocks point at each lane's input frames and get its output;
// lines at each lane's taps of every line, and get the values written in
// their place.
[[gnu::always_inline]] inline void RunGroup(LaneState& st, float* const (&blocks)[kLanes],
                                            float* const (&lines)[kLines][kLanes], std::uint32_t g,
                                            std::uint32_t m) {
  const DoubleQuad guard = Broadcast(D(kDenormalGuard));
  const DoubleQuad inputGain = Broadcast(D(kInputGain));
  FloatQuad x[kGroup];
  LoadColumns(blocks, g, x);
  DoubleQuad input[kGroup], v[kGroup] = {};
#pragma GCC unroll 4
  for (std::uint32_t j = 0; j < kGroup; ++j) input[j] = Wide(x[j]) * inputGain;
  FloatQuad taps[kLines][kGroup];
#pragma GCC unroll 12
  for (int l = 0; l < kLines; ++l) LoadColumns(lines[l], g, taps[l]);
  // The combs frame by frame, all eight chains overlapping.
  for (std::uint32_t j = 0; j < m; ++j) {
    DoubleQuad sum{};
#pragma GCC unroll 8
    for (int c = 0; c < kReverbCombs; ++c) {
      const DoubleQuad o = Wide(taps[c][j]);
      st.store[c] = Wide(Narrow(o * st.damp2 + st.store[c] * st.damp1 + guard));
      taps[c][j] = Narrow(input[j] + st.store[c] * st.feedback);
      sum += o;  // the comb sum, in comb order
    }
    v[j] = Clamp1(sum);
  }
#pragma GCC unroll 4
  for (int a = 0; a < kReverbAllPasses; ++a) {
    FloatQuad (&line)[kGroup] = taps[kReverbCombs + a];
#pragma GCC unroll 4
    for (std::uint32_t j = 0; j < kGroup; ++j) {
      const DoubleQuad b = Wide(line[j]) + guard;
      line[j] = Narrow(v[j] + b * st.passFeedback[a]);
      v[j] = b - v[j];
    }
  }
#pragma GCC unroll 4
  for (std::uint32_t j = 0; j < kGroup; ++j) {
    x[j] = Narrow(Wide(x[j]) * st.dry + Clamp1(v[j] * st.outputGain) * st.mix);
  }
  StoreColumns(x, blocks, g);
#pragma GCC unroll 12
  for (int l = 0; l < kLines; ++l) StoreColumns(taps[l], lines[l], g);
}

// count reverbs (1 to kLanes, all enabled and retuned) over the same frames
// (at most kLaneFrames), each in place on its block.
void RunReverbLanes(Reverb* const* reverbs, float* const* blocks, int count, std::uint32_t frames) {
  SpareLane spare;
  LaneLine lines[kLines][kLanes];
  float* in[kLanes];
  float feedbackOf[kLanes] = {}, damp1Of[kLanes] = {}, damp2Of[kLanes] = {}, storeOf[kReverbCombs][kLanes] = {};
  float passFeedbackOf[kReverbAllPasses][kLanes] = {};
  float gainOf[kLanes] = {}, mixOf[kLanes] = {};
  for (int k = 0; k < kLanes; ++k) {
    in[k] = spare.block;
    for (int l = 0; l < kLines; ++l) lines[l][k] = {spare.taps, kLaneFrames + kGroup, 0};
    if (k >= count) continue;
    Reverb& r = *reverbs[k];
    in[k] = blocks[k];
    feedbackOf[k] = r.combs[0].feedback;
    damp1Of[k] = r.combs[0].damp1;
    damp2Of[k] = r.combs[0].damp2;
    for (int c = 0; c < kReverbCombs; ++c) {
      lines[c][k] = LineOf(r.combs[c]);
      storeOf[c][k] = r.combs[c].filterStore;
    }
    for (int a = 0; a < kReverbAllPasses; ++a) {
      lines[kReverbCombs + a][k] = LineOf(r.allPasses[a]);
      passFeedbackOf[a][k] = r.allPasses[a].feedback;
    }
    gainOf[k] = r.outputGain;
    mixOf[k] = r.mix;
  }
  LaneState st;
  for (int c = 0; c < kReverbCombs; ++c) st.store[c] = LanesOf(storeOf[c]);
  for (int a = 0; a < kReverbAllPasses; ++a) st.passFeedback[a] = LanesOf(passFeedbackOf[a]);
  st.feedback = LanesOf(feedbackOf);
  st.damp1 = LanesOf(damp1Of);
  st.damp2 = LanesOf(damp2Of);
  st.outputGain = LanesOf(gainOf);
  st.mix = LanesOf(mixOf);
  st.dry = 1.0 - st.mix;

  float* x[kLanes];
  float* rows[kLines][kLanes];
  for (std::uint32_t start = 0; start < frames;) {
    // As many whole groups as no line wraps within: straight from the lines.
    std::uint32_t room = frames - start;
    for (int l = 0; l < kLines; ++l) {
      for (int k = 0; k < kLanes; ++k) room = std::min(room, lines[l][k].length - lines[l][k].index);
    }
    const std::uint32_t straight = room & ~(kGroup - 1);
    if (straight > 0) {
      for (int k = 0; k < kLanes; ++k) {
        x[k] = in[k] + start;
        for (int l = 0; l < kLines; ++l) rows[l][k] = lines[l][k].line + lines[l][k].index;
      }
      for (std::uint32_t g = 0; g < straight; g += kGroup) RunGroup(st, x, rows, g, kGroup);
      for (int l = 0; l < kLines; ++l) {
        for (int k = 0; k < kLanes; ++k) Advance(lines[l][k], straight);
      }
      start += straight;
      continue;
    }
    // A group where some line wraps, or the last frames: through copies.
    const std::uint32_t m = std::min(kGroup, frames - start);
    FloatQuad xCopy[kLanes], rowCopies[kLines][kLanes];
    for (int k = 0; k < kLanes; ++k) {
      xCopy[k] = LoadRow({in[k] + start, m, 0}, m);
      x[k] = reinterpret_cast<float*>(&xCopy[k]);
      for (int l = 0; l < kLines; ++l) {
        rowCopies[l][k] = LoadRow(lines[l][k], m);
        rows[l][k] = reinterpret_cast<float*>(&rowCopies[l][k]);
      }
    }
    RunGroup(st, x, rows, 0, m);
    for (int k = 0; k < kLanes; ++k) {
      StoreRow({in[k] + start, m, 0}, m, xCopy[k]);
      for (int l = 0; l < kLines; ++l) {
        StoreRow(lines[l][k], m, rowCopies[l][k]);
        Advance(lines[l][k], m);
      }
    }
    start += m;
  }

  for (int k = 0; k < count; ++k) {
    Reverb& r = *reverbs[k];
    for (int c = 0; c < kReverbCombs; ++c) {
      r.combs[c].filterStore = F(st.store[c][k]);
      r.combs[c].index = static_cast<std::int32_t>(lines[c][k].index);
    }
    for (int a = 0; a < kReverbAllPasses; ++a) {
      r.allPasses[a].index = static_cast<std::int32_t>(lines[kReverbCombs + a][k].index);
    }
  }
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));

}  // namespace
#endif

void ProcessReverbs(Reverb* const* reverbs, float* const* blocks, int count, std::uint32_t frames) {
#if defined(__x86_64__)
  if (kWide) {
    Reverb* lanes[kLanes];
    float* laneBlocks[kLanes];
    int n = 0;
    const auto run = [&] {
      for (std::uint32_t done = 0; done < frames; done += kLaneFrames) {
        float* at[kLanes];
        for (int j = 0; j < n; ++j) at[j] = laneBlocks[j] + done;
        RunReverbLanes(lanes, at, n, std::min(kLaneFrames, frames - done));
      }
      n = 0;
    };
    for (int k = 0; k < count; ++k) {
      if (reverbs[k]->enabled == 0) continue;
      RetuneReverb(*reverbs[k]);
      lanes[n] = reverbs[k];
      laneBlocks[n] = blocks[k];
      if (++n == kLanes) run();
    }
    if (n > 0) run();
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
