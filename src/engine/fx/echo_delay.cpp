// One-second feedback delay. The line stores the dry input plus the fed-back
// echo, so the output is the dry signal plus wet times the fed-back part.
#include "engine/fx/echo_delay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/vector_target.h"
#include "engine/fx/effect.h"

namespace ks {

namespace {

constexpr float kFramesPerSecond = 44100.0f;

// An echoTime outside 0..1 would start reading outside the line, so the delay
// is kept to 0..kEchoLength frames; in-range times truncate as usual.
std::int32_t DelayFrames(float echoTime) {
  const double frames = D(echoTime) * D(kFramesPerSecond);
  if (!(frames >= 0.0)) return 0;  // also catches NaN
  if (frames >= double(kEchoLength)) return kEchoLength;
  return static_cast<std::int32_t>(frames);
}

// The frame loop (echo_lanes.inc), two, four or eight frames to a register.
#define KS_LANE_KERNEL "engine/fx/echo_lanes.inc"
#include "engine/dsp/lane_widths.inc"

}  // namespace

void ResetEchoDelay(EchoDelay& echo) {
  for (float& v : echo.buffer) v = 0.0f;
  SetEchoDelayDefaults(echo);
}

void SetEchoDelayDefaults(EchoDelay& echo) {
  echo.writeIndex = 0;
  echo.echoTime = 0.4f;
  echo.feedback = 0.6f;
  echo.wet = 0.7f;
}

void ProcessEchoDelay(EchoDelay& echo, const float* in, float* out, std::uint32_t frames) {
  if (echo.enabled == 0) return PassThrough(in, out, frames);
  std::int32_t w = echo.writeIndex;
  if (w >= kEchoLength || w < 0) w = 0;
  std::int32_t r = w - DelayFrames(echo.echoTime);
  if (r < 0) r += kEchoLength;
  const double feedback = D(echo.feedback);
  const double wet = D(echo.wet);
  const double dry = 1.0 - wet;
  float* line = echo.buffer;
  // Registers of frames need a delay of a register or more, and one short of
  // a whole line by as much.
  const std::int32_t delay = w - r < 0 ? w - r + kEchoLength : w - r;
  const bool lanes = delay >= LaneWidth() && delay <= kEchoLength - LaneWidth();
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (w == kEchoLength) w = 0;
    if (r >= kEchoLength) r = 0;
    if (lanes) {
      const auto before = static_cast<std::uint32_t>(kEchoLength - std::max(w, r));
      const std::uint32_t done =
          KS_LANES(EchoLanes)(line, in + i, out + i, std::min(frames - i, before), w, r, feedback, wet, dry);
      i += done;
      w += static_cast<std::int32_t>(done);
      r += static_cast<std::int32_t>(done);
      if (i == frames) break;
      if (w == kEchoLength) w = 0;
      if (r >= kEchoLength) r = 0;
    }
    const double x = D(in[i]);
    const double d = feedback * D(line[r]) + x;
    line[w] = F(d);
    out[i] = F(d * wet + x * dry);
    // After the write: with a delay of 0 or a whole second r == w, and the
    // value just written takes the offset.
    line[r] = WithGuard(line[r]);
    ++w;
    ++r;
  }
  echo.writeIndex = (w == kEchoLength) ? 0 : w;
}

}  // namespace ks
