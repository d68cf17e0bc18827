// Chorus: the dry signal plus a delayed copy whose delay a slow triangle LFO
// sweeps between delayLow and delayHigh.
#include "engine/fx/chorus.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/lfo_sweep.h"
#include "engine/dsp/vector_target.h"
#include "engine/fx/effect.h"

namespace ks {

namespace {

constexpr float kLfoFrequency = 4.5351476e-06f;  // 0.2 phase cycles per second
constexpr float kMinDelay = 0.00036281178f;      // 16 frames, in units of the line
constexpr float kHalf = 0.5f;

// Delay in frames for a sweep position t (in units of the line). Parameters
// outside the usable range would read beyond the line, so D is kept to
// 1..kChorusLength; in-range values truncate exactly as they would unclamped.
int DelayFrames(double t) {
  const double frames = t * double(kChorusLength);
  if (!(frames >= 1.0)) return 1;  // also catches NaN
  if (frames >= double(kChorusLength)) return kChorusLength;
  return static_cast<int>(frames);
}

// The sweep without a wrap (chorus_lanes.inc), two, four or eight frames to
// a register.
#define KS_LANE_KERNEL "engine/fx/chorus_lanes.inc"
#include "engine/dsp/lane_widths.inc"

// SweepChorus where its LFO cannot draw: a shape of the phase alone, no
// glide, and no wrap in the block (the lanes find out). Returns false, with
// the LFO as it was, where those do not hold.
bool SweepWithoutWrap(Oscillator& lfo, double low, double high, std::int32_t* delays, std::uint32_t frames) {
  const double step = LfoSweepStep(lfo);
  if (frames == 0 || step == 0.0) return false;
  float output = lfo.output;
  const auto sweep = [&](auto w) -> bool {
    constexpr std::int32_t kWaveform = decltype(w)::value;
    if constexpr (kSweptShape<kWaveform>) {
      return KS_LANES(SweepLanes<kWaveform>)(lfo, step, low, high, delays, frames, output);
    } else {
      return false;  // the output follows its own last value
    }
  };
  if (!WithWaveform(lfo.waveform, sweep)) return false;
  FinishLfoSweep(lfo, step, frames, output);
  return true;
}

}  // namespace

void ResetChorus(Chorus& chorus) {
  for (float& v : chorus.buffer) v = 0.0f;
  SetChorusDefaults(chorus);
}

void SetChorusDefaults(Chorus& chorus) {
  chorus.delayLow = 0.3f;
  chorus.wet = 0.5f;
  chorus.delayHigh = 0.5f;
  chorus.writeIndex = 0;
  ResetOscillator(chorus.lfo);
  chorus.lfo.targetFreq = kLfoFrequency;
}

void SweepChorus(Chorus& chorus, RandomSource& random, std::int32_t* delays, std::uint32_t frames) {
  if (SweepWithoutWrap(chorus.lfo, D(chorus.delayLow), D(chorus.delayHigh), delays, frames)) return;
  SweepChorusFrameByFrame(chorus, random, delays, frames);
}

void SweepChorusFrameByFrame(Chorus& chorus, RandomSource& random, std::int32_t* delays, std::uint32_t frames) {
  const double low = D(chorus.delayLow);
  const double high = D(chorus.delayHigh);
  // The LFO steps on a local copy, its shape fixed for the block, so that
  // its state stays in registers.
  Oscillator lfo = chorus.lfo;
  WithWaveform(lfo.waveform, [&](auto w) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      StepOscillatorAs<w>(lfo, random);
      const double m = D(kHalf) + D(kHalf) * D(lfo.output);
      const double t = (1.0 - m) * low + m * high + D(kMinDelay);
      delays[i] = DelayFrames(t);
    }
  });
  chorus.lfo = lfo;
}

void ApplyChorus(Chorus& chorus, const std::int32_t* delays, const float* in, float* out, std::uint32_t frames) {
  const double wet = D(chorus.wet);
  std::int32_t w = chorus.writeIndex;
  for (std::uint32_t i = 0; i < frames;) {
    if (w >= kChorusLength || w < 0) w = 0;
    // Whole registers up to the line's end, then a frame alone.
    const std::uint32_t before = std::min(frames - i, static_cast<std::uint32_t>(kChorusLength - w));
    const std::uint32_t done = KS_LANES(ApplyLanes)(chorus.buffer, delays + i, in + i, out + i, before, w, wet);
    i += done;
    w += static_cast<std::int32_t>(done);
    if (i == frames) break;
    if (w >= kChorusLength) w = 0;
    std::int32_t r = w - delays[i];
    if (r < 0) r += kChorusLength;
    // Store before reading: a delay of a whole line reads the frame just written.
    const float x = in[i];
    chorus.buffer[w] = x;
    out[i] = F(D(x) + wet * D(chorus.buffer[r]));
    ++w;
    ++i;
  }
  chorus.writeIndex = w;
}

void ProcessChorus(Chorus& chorus, RandomSource& random, const float* in, float* out, std::uint32_t frames) {
  if (chorus.enabled == 0) return PassThrough(in, out, frames);
  constexpr std::uint32_t kChunk = 256;
  std::int32_t delays[kChunk];
  for (std::uint32_t start = 0; start < frames; start += kChunk) {
    const std::uint32_t n = std::min(kChunk, frames - start);
    SweepChorus(chorus, random, delays, n);
    ApplyChorus(chorus, delays, in + start, out + start, n);
  }
}

}  // namespace ks
