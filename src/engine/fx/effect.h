// What the six channel effects share. Each is a plain record with
// Reset<Effect>(effect) and Process<Effect>(effect, [random,] in..., out,
// frames): parameters first, then buffers, then the count. in and out may be
// the same buffer, and a disabled effect passes its input through. Where a
// reset clears buffers, Set<Effect>Defaults(effect) gives a zero-filled
// record its defaults without writing them.
#pragma once

#include <cstdint>
#include <cstring>

namespace ks {

inline void PassThrough(const float* in, float* out, std::uint32_t frames) {
  if (in != out) std::memmove(out, in, sizeof(float) * frames);
}

}  // namespace ks
