// Rendering cost of the dense song (16 channels x 8 voices, two layers of
// four oscillators, layer filters and both LFOs on), reported as the
// real-time factor: seconds of audio rendered per second of CPU time.
#include <benchmark/benchmark.h>

#include "engine/dsp/lane_width.h"
#include "engine/song/playback.h"
#include "engine/synth/mix_threads.h"
#include "engine/synth/render_layer.h"
#include "support/song_fixture.h"

namespace {

void RenderDense(benchmark::State& state, bool effects, int threads = 1) {
  const auto bytes = ks::test::DenseSong(effects);
  ks::Arena arena;
  ks::ArenaInit(arena, 1 << 22);
  ks::LoadedSong song;
  ks::LoadError error;
  if (!ks::LoadSong(bytes, arena, song, error)) {
    state.SkipWithError(error.Text().c_str());
    return;
  }
  ks::MixThreads mix(threads, ks::SteadySeconds);
  float left[ks::kMaxBlock], right[ks::kMaxBlock];
  constexpr std::uint32_t kFrames = 44100;  // one second per iteration
  for (auto _ : state) {
    for (std::uint32_t done = 0; done < kFrames; done += ks::kMaxBlock) {
      const std::uint32_t c = std::min(ks::kMaxBlock, kFrames - done);
      ks::RenderSongFrames(*song.synth, *song.sequence, left, right, c, &mix);
      benchmark::DoNotOptimize(left[0]);
    }
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  ks::ArenaFree(arena);
}

void BM_DenseSong(benchmark::State& state) { RenderDense(state, false); }
void BM_DenseSongAllEffects(benchmark::State& state) { RenderDense(state, true); }

// The same on two threads; wall time is what shrinks.
void BM_DenseSongAllEffectsTwoThreads(benchmark::State& state) { RenderDense(state, true, 2); }

// At each lane width the processor runs, to see which pays on this one.
void BM_DenseSongAllEffectsLanes(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  if (lanes > ks::LaneWidth()) {
    state.SkipWithError("the processor runs narrower lanes");
    return;
  }
  ks::LimitLaneWidth(lanes);
  RenderDense(state, true);
  ks::LimitLaneWidth(0);
}

BENCHMARK(BM_DenseSong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseSongAllEffects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseSongAllEffectsTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DenseSongAllEffectsLanes)->Unit(benchmark::kMillisecond)->Arg(2)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
