#include "engine/dsp/tables.h"

#include <cstdint>

#include "engine/dsp/fp.h"

namespace ks {

namespace {
constexpr float kMinPitchHz = 0.001f;
}  // namespace

double NotePitch(int note, int transpose, int rootOffset, int type, float fine) {
  // Wide sum: transpose and rootOffset come straight from the song.
  std::int64_t n = std::int64_t{note} + transpose;
  if (type == 8) n += rootOffset;
  if (n < 0) n = 0;
  if (n > 127) n = 127;

  double p = static_cast<double>(n) + D(fine);
  if (!(p >= 0.0)) p = 0.0;  // also catches a NaN fine offset
  if (p > 127.0) p = 127.0;

  const int k = static_cast<int>(p);
  double result = D(NoteFrequencyTable[k]);
  if (k < 127) {
    const double t = p - k;
    result = (1.0 - t) * D(NoteFrequencyTable[k]) + t * D(NoteFrequencyTable[k + 1]);
  }
  if (result < D(kMinPitchHz)) return D(kMinPitchHz);
  return result;
}

}  // namespace ks
