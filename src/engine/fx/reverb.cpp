// Mono reverberator: eight damped feedback combs summed in parallel, clamped,
// then four all-passes in series, crossfaded with the dry input.
#include "engine/fx/reverb.h"

#include <algorithm>
#include <cstring>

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
    const auto run = LaneWidth() == octet_lanes::kLanes ? octet_lanes::RunReverbs : quad_lanes::RunReverbs;
    // Groups as even as groups of four at most make them: a reverb alone
    // waits on its recursions, so five run as three and two, not four and one.
    int left = 0;
    for (int k = 0; k < count; ++k) left += reverbs[k]->enabled != 0 ? 1 : 0;
    int groups = (left + kReverbGroup - 1) / kReverbGroup;
    Reverb* group[kReverbGroup];
    float* groupBlocks[kReverbGroup];
    int n = 0;
    for (int k = 0; k < count; ++k) {
      if (reverbs[k]->enabled == 0) continue;  // passes its block as it is
      RetuneReverb(*reverbs[k]);
      group[n] = reverbs[k];
      groupBlocks[n] = blocks[k];
      if (++n == (left + groups - 1) / groups) {
        run(group, groupBlocks, n, frames);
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
