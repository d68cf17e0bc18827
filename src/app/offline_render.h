// Offline rendering of a loaded song, exactly as the real-time player's
// unbroken refills would render it: blocks of at most 256 frames counted from
// sample 0, each preceded by the sequencer's dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/dsp/constants.h"
#include "engine/song/load.h"
#include "engine/song/playback.h"

namespace ks::app {


using FrameSink = std::function<void(const float* left, const float* right, std::uint32_t frames)>;
using ProgressFn = std::function<void(std::uint64_t framesRendered)>;

// With frames set, renders exactly that many frames. Without, renders until
// the last event has passed and the output has fallen silent (trailing
// silence is not passed on), or until kMaxTail after the last event.
// Returns the number of frames handed to sink. More than one thread gives
// the same frames, sooner.
std::uint64_t RenderOffline(LoadedSong& song, std::optional<std::uint64_t> frames, const FrameSink& sink,
                            const ProgressFn& progress = {}, int threads = 1);

// The threads a render uses when not told: one per core.
int DefaultRenderThreads();

// The loudest sample of a render and how many samples the synth's final clip
// held at full scale.
struct OutputLevel {
  float peak = 0.0f;
  std::uint64_t overs = 0;
  void Add(const float* samples, std::uint32_t count);
};
// "peak -3.2 dBFS", "peak 2.1 dBFS, 1,234 samples clipped" or "silent".
std::string LevelText(const OutputLevel& level);

// Time in samples of the song's last event (0 without events).
std::uint64_t LastEventTime(const LoadedSong& song);

}  // namespace ks::app
