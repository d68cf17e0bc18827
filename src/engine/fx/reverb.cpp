// Mono reverberator: eight damped feedback combs summed in parallel, clamped,
// then four all-passes in series, crossfaded with the dry input.
#include "engine/fx/reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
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

// Copies the next n taps of a comb's or an all-pass's line out (and leaves
// its index) or the values written in their place back (and advances its
// index past them); at most one wrap, as n is shorter than the line.
template <class Filter>
void CopyTaps(Filter& filter, float* taps, std::uint32_t n, bool out) {
  const std::uint32_t index = static_cast<std::uint32_t>(filter.index);
  const std::uint32_t length = static_cast<std::uint32_t>(filter.length);
  const std::uint32_t first = std::min(n, length - index);
  float* line = filter.buffer;
  if (out) {
    std::memcpy(taps, line + index, first * sizeof(float));
    std::memcpy(taps + first, line, (n - first) * sizeof(float));
    return;
  }
  std::memcpy(line + index, taps, first * sizeof(float));
  std::memcpy(line, taps + first, (n - first) * sizeof(float));
  filter.index = static_cast<std::int32_t>(index + n >= length ? index + n - length : index + n);
}

// A reverb that has heard silence for this many blocks in a row is looked
// at for having settled, and again as many blocks later.
constexpr std::int32_t kSettleCheckBlocks = 4;
// Reverb::settled: the combs only, or the all-passes too.
constexpr std::int32_t kCombsSettled = 1;
constexpr std::int32_t kAllSettled = 2;

// Whether every value is +0 (a -0 would change the sign of a silent sum).
bool AllPositiveZero(const float* x, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    std::uint64_t pair;
    std::memcpy(&pair, x + i, sizeof pair);
    if (pair != 0) return false;
  }
  return i == n || FloatBits(x[i]) == 0;
}

// Whether the first length values of a line all have its first one's bits.
template <class Filter>
bool IsFlat(const Filter& filter) {
  const std::uint32_t first = FloatBits(filter.buffer[0]);
  const auto length = static_cast<std::uint32_t>(std::clamp(filter.length, 1, kReverbLineLength));
  for (std::uint32_t i = 1; i < length; ++i) {
    if (FloatBits(filter.buffer[i]) != first) return false;
  }
  return true;
}

// Whether the retuned reverb's combs have settled: one frame of +0, stepped
// as ProcessReverb steps it from each comb line's first value, writes every
// value back and keeps every store, all of them finite, and every comb line
// holds its first value throughout, so that every silent frame steps the
// combs the same.
bool CombsSettle(const Reverb& reverb) {
  const double guard = D(kDenormalGuard);
  const double input = D(0.0f) * D(kInputGain);
  for (const CombFilter& comb : reverb.combs) {
    const float o = comb.buffer[0];
    const float store = F(D(o) * D(comb.damp2) + D(comb.filterStore) * D(comb.damp1) + guard);
    if (!std::isfinite(o) || FloatBits(store) != FloatBits(comb.filterStore) ||
        FloatBits(F(input + D(store) * D(comb.feedback))) != FloatBits(o)) {
      return false;
    }
  }
  return std::all_of(std::begin(reverb.combs), std::end(reverb.combs), IsFlat<CombFilter>);
}

// Every silent frame's comb sum once the combs have settled: their lines'
// one value each, added in comb order.
double SettledCombSum(const Reverb& reverb) {
  double sum = 0.0;
  for (const CombFilter& comb : reverb.combs) sum += D(comb.buffer[0]);
  return sum;
}

// The same for the all-passes of a reverb whose combs have settled: one
// frame from the settled comb sum writes every all-pass value back, and every
// line holds its first value throughout; then every silent frame puts out
// the same value, output.
bool AllPassesSettle(const Reverb& reverb, float& output) {
  const double guard = D(kDenormalGuard);
  double v = Clamp1(SettledCombSum(reverb));
  for (const AllPassFilter& pass : reverb.allPasses) {
    const float line = pass.buffer[0];
    const double b = D(line) + guard;
    if (!std::isfinite(line) || FloatBits(F(v + b * D(pass.feedback))) != FloatBits(line)) return false;
    v = b - v;
  }
  const double mix = D(reverb.mix);
  output = F(D(0.0f) * (1.0 - mix) + Clamp1(v * D(reverb.outputGain)) * mix);
  return std::isfinite(output) &&
         std::all_of(std::begin(reverb.allPasses), std::end(reverb.allPasses), IsFlat<AllPassFilter>);
}

template <class Filter>
void MoveOn(Filter& filter, std::uint32_t n) {
  const auto length = static_cast<std::uint64_t>(std::max(filter.length, 1));
  filter.index = static_cast<std::int32_t>((static_cast<std::uint64_t>(filter.index) + n) % length);
}

// After a block the reverb ran (or its settled combs stood), silent if it
// came in silent: counts the silent blocks in a row and, every few of them,
// looks whether the combs, and then the all-passes, have settled.
void NoteRun(Reverb& reverb, bool silent) {
  if (!silent) {
    reverb.silentBlocks = 0;
    return;
  }
  if (++reverb.silentBlocks % kSettleCheckBlocks != 0) return;
  if (reverb.settled == 0) {
    if (!CombsSettle(reverb)) return;
    reverb.settled = kCombsSettled;
    std::memcpy(reverb.settledUnder, &reverb.mix, sizeof reverb.settledUnder);
  }
  if (AllPassesSettle(reverb, reverb.settledOutput)) reverb.settled = kAllSettled;
}

// A settled reverb in place on a block: the all-passes and the mix, every
// frame's comb sum given.
using SettledRun = void (*)(Reverb& reverb, float* block, std::uint32_t frames, double wet);

// Before an enabled reverb's block, silent if it comes in silent: where the
// reverb has settled under its present parameters and the block is silent,
// puts out the settled value or runs what has not settled (run), and moves
// the settled lines on (returns true).
bool RunIfSettled(Reverb& reverb, bool silent, const float* in, float* out, std::uint32_t n, SettledRun run) {
  if (reverb.settled == 0) return false;
  if (!silent || std::memcmp(&reverb.mix, reverb.settledUnder, sizeof reverb.settledUnder) != 0) {
    reverb.settled = 0;
    return false;
  }
  RetuneReverb(reverb);
  for (CombFilter& comb : reverb.combs) MoveOn(comb, n);
  if (reverb.settled == kAllSettled) {
    std::fill(out, out + n, reverb.settledOutput);
    for (AllPassFilter& pass : reverb.allPasses) MoveOn(pass, n);
    return true;
  }
  std::copy(in, in + n, out);
  run(reverb, out, n, SettledCombSum(reverb));
  NoteRun(reverb, true);
  return true;
}

void RunReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames);
void RunSettledReverb(Reverb& reverb, float* block, std::uint32_t frames, double wet);
void MixAllPasses(Reverb& reverb, const float* x, float* out, const double* acc, std::uint32_t n);

#if defined(__x86_64__)
// Side by side (reverb_lanes.inc): frames to a chunk, within which no line
// gives back what the chunk writes, and reverbs whose recursions overlap.
constexpr std::uint32_t kChunkFrames = 64;
static_assert(kChunkFrames % 8 == 0 && kChunkFrames < kAllPassLengths[kReverbAllPasses - 1]);
constexpr int kReverbGroup = 4;

namespace quad_lanes {
KS_VECTOR_TARGET_BEGIN("avx2")

#include "engine/dsp/quad_lanes.inc"
#include "engine/fx/reverb_lanes.inc"

KS_VECTOR_TARGET_END
}  // namespace quad_lanes

namespace octet_lanes {
KS_VECTOR_TARGET_BEGIN("avx512f")

#include "engine/dsp/octet_lanes.inc"
#include "engine/fx/reverb_lanes.inc"

KS_VECTOR_TARGET_END
}  // namespace octet_lanes
#endif

}  // namespace

void ResetReverb(Reverb& reverb) {
  std::memset(&reverb, 0, sizeof reverb);
  SetReverbDefaults(reverb);
}

void SetReverbDefaults(Reverb& reverb) {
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

void ProcessReverbs(Reverb* const* reverbs, float* const* blocks, int count, std::uint32_t frames) {
#if defined(__x86_64__)
  if (LaneWidth() >= quad_lanes::kLanes) {
    const bool octet = LaneWidth() == octet_lanes::kLanes;
    const auto run = octet ? octet_lanes::RunReverbs : quad_lanes::RunReverbs;
    const SettledRun settled = octet ? octet_lanes::RunSettledReverb : quad_lanes::RunSettledReverb;
    // Groups as even as groups of four at most make them: a reverb alone
    // waits on its recursions, so five run as three and two, not four and one.
    // A disabled reverb passes its block as it is, a settled one its value;
    // the rest run, noted in a mask of 64 at a time.
    constexpr int kMasked = 64;
    if (count > kMasked) {
      ProcessReverbs(reverbs, blocks, kMasked, frames);
      return ProcessReverbs(reverbs + kMasked, blocks + kMasked, count - kMasked, frames);
    }
    std::uint64_t running = 0;
    std::uint64_t silent = 0;  // of the running ones, those that come in silent
    int left = 0;
    for (int k = 0; k < count; ++k) {
      if (reverbs[k]->enabled == 0) continue;
      const bool quiet = AllPositiveZero(blocks[k], frames);
      if (RunIfSettled(*reverbs[k], quiet, blocks[k], blocks[k], frames, settled)) continue;
      running |= std::uint64_t{1} << k;
      silent |= std::uint64_t{quiet} << k;
      ++left;
    }
    int groups = (left + kReverbGroup - 1) / kReverbGroup;
    Reverb* group[kReverbGroup];
    float* groupBlocks[kReverbGroup];
    bool groupSilent[kReverbGroup];
    int n = 0;
    for (int k = 0; k < count; ++k) {
      if ((running >> k & 1) == 0) continue;
      RetuneReverb(*reverbs[k]);
      group[n] = reverbs[k];
      groupBlocks[n] = blocks[k];
      groupSilent[n] = (silent >> k & 1) != 0;
      if (++n == (left + groups - 1) / groups) {
        run(group, groupBlocks, n, frames);
        for (int r = 0; r < n; ++r) NoteRun(*group[r], groupSilent[r]);
        left -= n;
        --groups;
        n = 0;
      }
    }
    return;
  }
#endif
  for (int k = 0; k < count; ++k) ProcessReverb(*reverbs[k], blocks[k], blocks[k], frames);
}

void ProcessReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames) {
  if (reverb.enabled == 0) return PassThrough(in, out, frames);
  const bool silent = AllPositiveZero(in, frames);
  if (RunIfSettled(reverb, silent, in, out, frames, RunSettledReverb)) return;
  RunReverb(reverb, in, out, frames);
  NoteRun(reverb, silent);
}

namespace {

void RunReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames) {
  RetuneReverb(reverb);
  const double guard = D(kDenormalGuard);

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

    MixAllPasses(reverb, x, out + start, acc, n);
  }
}

// The all-passes and the dry/wet mix of n frames of x into out, from each
// frame's comb sum.
void MixAllPasses(Reverb& reverb, const float* x, float* out, const double* acc, std::uint32_t n) {
  const double guard = D(kDenormalGuard);
  const double outputGain = D(reverb.outputGain);
  const double mix = D(reverb.mix);
  const double dry = 1.0 - mix;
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
    out[i] = F(D(x[i]) * dry + wet * mix);
  }
  for (int a = 0; a < kReverbAllPasses; ++a) reverb.allPasses[a].index = index[a];
}

void RunSettledReverb(Reverb& reverb, float* block, std::uint32_t frames, double wet) {
  double acc[kChunk];
  std::fill(acc, acc + kChunk, wet);
  for (std::uint32_t start = 0; start < frames; start += kChunk) {
    MixAllPasses(reverb, block + start, block + start, acc, std::min(kChunk, frames - start));
  }
}

}  // namespace

}  // namespace ks
