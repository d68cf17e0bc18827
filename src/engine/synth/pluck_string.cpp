/*
 * Refills the string's whole delay line from the noise table and rewinds its index.
 */
#include "engine/synth/pluck_string.h"

#include <cstring>

#include "engine/dsp/tables.h"

namespace ks {

void FillPluckString(PluckString& pluck) {
  static_assert(sizeof(pluck.line) == sizeof(NoiseTable));
  std::memcpy(pluck.line, NoiseTable.data(), sizeof(pluck.line));
  pluck.index = 0;
}

}  // namespace ks
