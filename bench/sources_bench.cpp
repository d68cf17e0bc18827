// Load time of a song that uses every sample source: a GSM 6.10 sample to
// decode, two bank ranges to cut out of the 4 MiB bank image and two texts
// to speak and resample. Each iteration reads the bank file again.
#include <benchmark/benchmark.h>

#include "sources/bank_file.h"
#include "sources/platform_sources.h"
#include "sources/sources_song.h"
#include "support/song_fixture.h"

namespace {

void BM_LoadSourcesSong(benchmark::State& state) {
  const auto bank = ks::test::FindBankSample(ks::sources::kDefaultBankPath);
  if (!bank) {
    state.SkipWithError("no bank sample found in the default bank");
    return;
  }
  const ks::test::SourcesSong song = ks::test::MakeSourcesSong(*bank);
  ks::Arena arena;
  ks::ArenaInit(arena, 1 << 22);
  for (auto _ : state) {
    ks::sources::PlatformSources sources({ks::sources::kDefaultBankPath, ks::sources::kDefaultVoice});
    ks::LoadOptions options;
    options.sources = &sources;
    ks::LoadedSong loaded;
    ks::LoadError error;
    if (!ks::LoadSong(song.container, arena, loaded, error, options)) {
      state.SkipWithError(error.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded.synth);
  }
  ks::ArenaFree(arena);
}

BENCHMARK(BM_LoadSourcesSong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
