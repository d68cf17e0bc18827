/*
 * Renders a stretch of any length by cutting it into blocks of at most kMaxBlock frames: with
 * 256-frame blocks, 600 frames go as 256, 256 and 88.
 */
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

}  // namespace ks
