#include "engine/song/playback.h"

#include <algorithm>

#include "engine/synth/mix.h"
#include "engine/synth/render_layer.h"

namespace ks {

void RenderSongFrames(Synth& synth, Sequence& sequence, float* left, float* right, std::uint32_t n) {
  std::uint32_t done = 0;
  while (done < n) {
    const std::uint32_t c = std::min(n - done, kMaxBlock);
    AdvanceSequence(sequence, synth, c);
    RenderSynth(synth, left + done, right + done, c);
    done += c;
  }
}

}  // namespace ks
