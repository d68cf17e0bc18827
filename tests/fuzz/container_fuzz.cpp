// A song container as `render` and `dump` take it: loaded with sample
// sources, dumped as text, and rendered through its events (at most five
// seconds).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/offline_render.h"
#include "authoring/text/song_text.h"
#include "engine/memory/arena.h"
#include "engine/song/load.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::uint64_t kMaxFrames = 5 * ks::kSampleRate;

ks::Arena& SharedArena() {
  static ks::Arena arena = [] {
    ks::Arena a;
    if (!ks::ArenaInit(a)) std::abort();
    return a;
  }();
  return arena;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  static ks::fuzz::FuzzSources sources;
  ks::LoadedSong song;
  ks::LoadError error;
  ks::LoadOptions options;
  options.sources = &sources;
  if (!ks::LoadSong(bytes, SharedArena(), song, error, options)) {
    if (error.Text().empty()) std::abort();  // a refusal always says why
    return 0;
  }

  std::string text;
  std::string problem;
  if (!ks::authoring::DumpSong(bytes, text, problem)) std::abort();  // dump takes what the loader takes

  const std::uint64_t frames = std::min(ks::app::LastEventTime(song) + ks::kSampleRate, kMaxFrames);
  ks::app::RenderOffline(song, frames, [](const float*, const float*, std::uint32_t) {});
  return 0;
}
