#include "engine/song/playback.h"

#include <algorithm>

#include "engine/synth/mix.h"
#include "engine/synth/mix_threads.h"
#include "engine/synth/render_layer.h"

namespace ks {

void RenderSongFrames(Synth& synth, Sequence& sequence, float* left, float* right, std::uint32_t n,
                      MixThreads* threads) {
  std::uint32_t done = 0;
  while (done < n) {
    const std::uint32_t c = std::min(n - done, kMaxBlock);
    AdvanceSequence(sequence, synth, c);
    RenderSynthOn(threads, synth, left + done, right + done, c);
    done += c;
  }
}

// Two frames at a time, in doubles as ToPcm16 computes (a NaN gives 0 there
// too), then the last alone.
void ToPcm16Frames(const float* left, const float* right, std::uint32_t n, std::int16_t* out) {
  typedef double Four __attribute__((vector_size(32)));
  typedef std::int64_t FourMask __attribute__((vector_size(32)));
  typedef std::int32_t FourInts __attribute__((vector_size(16)));
  std::uint32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    Four x = {left[i], right[i], left[i + 1], right[i + 1]};
    const FourMask number = x == x;
    x = x > 1.0 ? 1.0 : x;
    x = x < -1.0 ? -1.0 : x;
    const FourInts pcm = __builtin_convertvector(number ? x * 32767.0 : 0.0, FourInts);
    for (int k = 0; k < 4; ++k) out[2 * i + k] = static_cast<std::int16_t>(pcm[k]);
  }
  for (; i < n; ++i) {
    out[2 * i] = ToPcm16(left[i]);
    out[2 * i + 1] = ToPcm16(right[i]);
  }
}

}  // namespace ks
