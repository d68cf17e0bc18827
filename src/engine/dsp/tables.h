// Note frequencies, the plucked-string excitation and note-to-pitch
// conversion. Both tables are the same for every synth, so they are computed
// by the compiler, with the same roundings the code would make at run time.
#pragma once

#include <array>

#include "engine/dsp/fp.h"
#include "engine/dsp/random.h"

namespace ks {

namespace tables_detail {

constexpr float kLowestNoteHz = 8.1758f;
constexpr float kSemitoneRatio = 1.0594631f;
constexpr float kNoiseGain = 10.0f;

constexpr std::array<float, 128> NoteFrequencies() {
  // The running product stays in double; rounding it at every step would
  // drift away from the stored entries within a few octaves.
  std::array<float, 128> table{};
  double x = D(kLowestNoteHz);
  for (float& entry : table) {
    entry = F(x);
    x = x * D(kSemitoneRatio);
  }
  return table;
}

struct Noise {
  std::array<float, 2048> table;
  RandomSource after;  // the source once it has drawn the table
};

// Drawn from a random source at state 0, scaled and clipped to [-1, 1].
constexpr Noise DrawNoise() {
  Noise noise{};
  noise.after.state = 0;
  for (float& entry : noise.table) {
    double v = RandomRange(noise.after, -1.0f, 1.0f) * D(kNoiseGain);
    if (v < -1.0) v = -1.0;
    if (v > 1.0) v = 1.0;
    entry = F(v);
  }
  return noise;
}

inline constexpr Noise kNoise = DrawNoise();

}  // namespace tables_detail

inline constexpr std::array<float, 128> NoteFrequencyTable = tables_detail::NoteFrequencies();
inline constexpr std::array<float, 2048> NoiseTable = tables_detail::kNoise.table;
// Every synth's random source starts where drawing the noise table left it.
inline constexpr RandomSource kRandomAfterNoiseTable = tables_detail::kNoise.after;

// Frequency in Hz (double) of a note with the layer's integer shifts and a
// fractional offset in semitones; rootOffset counts only for type 8.
double NotePitch(int note, int transpose, int rootOffset, int type, float fine);

}  // namespace ks
