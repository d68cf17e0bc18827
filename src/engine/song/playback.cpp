#include "engine/song/playback.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Four frames at a time where the processor has SSE2, in doubles as
// ToPcm16 computes: the clip (which makes a NaN 1), the scale, a NaN made
// 0, the truncation; then the rest one by one.
void ToPcm16Frames(const float* left, const float* right, std::uint32_t n, std::int16_t* out) {
  std::uint32_t i = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d minusOne = _mm_set1_pd(-1.0);
  const __m128d scale = _mm_set1_pd(32767.0);
  const auto convert = [&](__m128 pair) {  // two samples, in the low half
    const __m128d x = _mm_cvtps_pd(pair);
    const __m128d clipped = _mm_max_pd(_mm_min_pd(x, one), minusOne);
    return _mm_cvttpd_epi32(_mm_and_pd(_mm_mul_pd(clipped, scale), _mm_cmpord_pd(x, x)));
  };
  for (; i + 4 <= n; i += 4) {
    const __m128 l = _mm_loadu_ps(left + i);
    const __m128 r = _mm_loadu_ps(right + i);
    const __m128 low = _mm_unpacklo_ps(l, r);   // frames i, i + 1
    const __m128 high = _mm_unpackhi_ps(l, r);  // frames i + 2, i + 3
    const __m128i first = _mm_unpacklo_epi64(convert(low), convert(_mm_movehl_ps(low, low)));
    const __m128i second = _mm_unpacklo_epi64(convert(high), convert(_mm_movehl_ps(high, high)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(first, second));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = ToPcm16(left[i]);
    out[2 * i + 1] = ToPcm16(right[i]);
  }
}

}  // namespace ks
