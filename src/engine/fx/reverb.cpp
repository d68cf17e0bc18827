// Mono reverberator: eight damped feedback combs summed in parallel, clamped,
// then four all-passes in series, crossfaded with the dry input.
#include "engine/fx/reverb.h"

#include <cstring>

#include "engine/dsp/fp.h"
#include "engine/fx/effect.h"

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

void ProcessReverb(Reverb& reverb, const float* in, float* out, std::uint32_t frames) {
  if (reverb.enabled == 0) return PassThrough(in, out, frames);
  RetuneReverb(reverb);
  const double guard = D(kDenormalGuard);
  const double outputGain = D(reverb.outputGain);
  const double mix = D(reverb.mix);
  const double dry = 1.0 - mix;

  // Each filter runs over a whole chunk with its state in registers; the comb
  // sum still adds the combs in order for every frame, so the result is the
  // same as stepping all filters frame by frame.
  double acc[kChunk];
  for (std::uint32_t start = 0; start < frames; start += kChunk) {
    const std::uint32_t n = (frames - start < kChunk) ? frames - start : kChunk;
    const float* x = in + start;
    for (std::uint32_t i = 0; i < n; ++i) acc[i] = 0.0;

    for (CombFilter& comb : reverb.combs) {
      const double feedback = D(comb.feedback);
      const double damp1 = D(comb.damp1);
      const double damp2 = D(comb.damp2);
      float store = comb.filterStore;
      std::int32_t index = comb.index;
      for (std::uint32_t i = 0; i < n; ++i) {
        const float o = comb.buffer[index];
        store = F(D(o) * damp2 + D(store) * damp1 + guard);
        comb.buffer[index] = F(D(x[i]) * D(kInputGain) + D(store) * feedback);
        if (++index >= comb.length) index = 0;
        acc[i] += D(o);
      }
      comb.filterStore = store;
      comb.index = index;
    }

    // acc now carries the all-pass chain's running value v.
    for (std::uint32_t i = 0; i < n; ++i) acc[i] = Clamp1(acc[i]);
    for (AllPassFilter& pass : reverb.allPasses) {
      const double feedback = D(pass.feedback);
      std::int32_t index = pass.index;
      for (std::uint32_t i = 0; i < n; ++i) {
        const double v = acc[i];
        const double b = D(pass.buffer[index]) + guard;
        pass.buffer[index] = F(v + b * feedback);
        if (++index >= pass.length) index = 0;
        acc[i] = b - v;
      }
      pass.index = index;
    }

    for (std::uint32_t i = 0; i < n; ++i) {
      const double wet = Clamp1(acc[i] * outputGain);
      out[start + i] = F(D(x[i]) * dry + wet * mix);
    }
  }
}

}  // namespace ks
