// Playing a loaded song: blocks of at most 256 frames, each preceded by the
// sequencer's dispatch of the events due in it, and the 16-bit conversion the
// output stream uses.
#pragma once

#include <cstdint>

#include "engine/song/sequence.h"
#include "engine/synth/synth.h"

namespace ks {

// A song has ended once its last event has passed and its output has been
// silent (0 in 16 bits) for kSilenceToStop frames, or kMaxTail frames after
// its last event whatever it sounds like.
constexpr std::uint32_t kSilenceToStop = 66150;  // 1.5 s: longer than the echo's one-second line
constexpr std::uint64_t kMaxTail = 60ull * 44100;

class MixThreads;

// Renders n frames into left and right (n may exceed one block), on threads
// when given.
void RenderSongFrames(Synth& synth, Sequence& sequence, float* left, float* right, std::uint32_t n,
                      MixThreads* threads = nullptr);

// Clip to [-1, 1], scale by 32767 and truncate toward zero.
inline std::int16_t ToPcm16(float sample) {
  double x = sample;
  if (x != x) return 0;  // keeps the conversion defined whatever a song does
  if (x > 1.0) x = 1.0;
  if (x < -1.0) x = -1.0;
  return static_cast<std::int16_t>(x * 32767.0);
}

// ToPcm16 of n frames, interleaved into out.
void ToPcm16Frames(const float* left, const float* right, std::uint32_t n, std::int16_t* out);

// A frame that is silence in 16-bit output.
inline bool SilentFrame(float left, float right) { return ToPcm16(left) == 0 && ToPcm16(right) == 0; }

// One past the last of n frames that is not silent (0 when all are), searched
// from the end, so that it stops at once while music plays.
inline std::uint32_t AudibleEnd(const float* left, const float* right, std::uint32_t n) {
  while (n > 0 && SilentFrame(left[n - 1], right[n - 1])) --n;
  return n;
}

}  // namespace ks
