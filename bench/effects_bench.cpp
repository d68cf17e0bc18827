// Cost of each channel effect per frame, on blocks of 256 frames of a
// steady signal, with the effect enabled.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/dsp/constants.h"
#include "engine/fx/channel_filter.h"
#include "engine/fx/chorus.h"
#include "engine/fx/distortion.h"
#include "engine/fx/echo_delay.h"
#include "engine/fx/reverb.h"
#include "engine/fx/vocoder.h"
#include "engine/synth/render_layer.h"

namespace {

using namespace ks;

// Two different test tones, so the vocoder has a carrier and a modulator.
struct Signal {
  float a[kMaxBlock], b[kMaxBlock], out[kMaxBlock];
  Signal() {
    for (std::uint32_t i = 0; i < kMaxBlock; ++i) {
      a[i] = float(0.5 * std::sin(0.05 * i));
      b[i] = float(0.5 * std::sin(0.013 * i) * std::sin(0.2 * i));
    }
  }
};

template <class Effect, class Process>
void RunEffect(benchmark::State& state, Effect& effect, Process process) {
  Signal s;
  for (auto _ : state) {
    process(effect, s);
    benchmark::DoNotOptimize(s.out[0]);
  }
  state.SetItemsProcessed(state.iterations() * kMaxBlock);  // frames
}

void BM_ChannelFilter(benchmark::State& state) {
  auto f = std::make_unique<ChannelFilter>();
  ResetChannelFilter(*f);
  f->enabled = 1;
  f->filterType = static_cast<std::int32_t>(state.range(0));
  RunEffect(state, *f, [](ChannelFilter& e, Signal& s) { ProcessChannelFilter(e, s.a, s.out, kMaxBlock); });
}

// Several channels' filters side by side (ProcessChannelFilters). Items are
// frames of one channel, to compare with BM_ChannelFilter.
void BM_ChannelFilters(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<ChannelFilter> f(count);
  std::vector<ChannelFilter*> filters(count);
  std::vector<std::vector<float>> blocks(count, std::vector<float>(kMaxBlock));
  std::vector<float*> out(count);
  for (int k = 0; k < count; ++k) {
    ResetChannelFilter(f[k]);
    f[k].enabled = 1;
    filters[k] = &f[k];
    out[k] = blocks[k].data();
  }
  Signal s;
  for (auto _ : state) {
    for (int k = 0; k < count; ++k) std::copy(s.a, s.a + kMaxBlock, blocks[k].begin());
    ProcessChannelFilters(filters.data(), out.data(), count, kMaxBlock);
    benchmark::DoNotOptimize(blocks[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * count * kMaxBlock);
}

void BM_Chorus(benchmark::State& state) {
  auto c = std::make_unique<Chorus>();
  ResetChorus(*c);
  c->enabled = 1;
  RandomSource random{0};
  RunEffect(state, *c, [&random](Chorus& e, Signal& s) { ProcessChorus(e, random, s.a, s.out, kMaxBlock); });
}

void BM_EchoDelay(benchmark::State& state) {
  auto d = std::make_unique<EchoDelay>();
  ResetEchoDelay(*d);
  d->enabled = 1;
  RunEffect(state, *d, [](EchoDelay& e, Signal& s) { ProcessEchoDelay(e, s.a, s.out, kMaxBlock); });
}

void BM_Distortion(benchmark::State& state) {
  Distortion d{};
  SetDistortionDefaults(d);
  d.enabled = 1;
  d.mode = static_cast<std::int32_t>(state.range(0));
  RunEffect(state, d, [](Distortion& e, Signal& s) {
    std::copy(s.a, s.a + kMaxBlock, s.out);
    ProcessDistortion(e, s.out, s.out, kMaxBlock);
  });
}

void BM_Vocoder(benchmark::State& state) {
  auto v = std::make_unique<Vocoder>();
  ResetVocoder(*v);
  v->enabled = 1;
  RunEffect(state, *v, [](Vocoder& e, Signal& s) { ProcessVocoder(e, s.a, s.b, s.out, kMaxBlock); });
}

void BM_Reverb(benchmark::State& state) {
  auto r = std::make_unique<Reverb>();
  ResetReverb(*r);
  r->enabled = 1;
  RunEffect(state, *r, [](Reverb& e, Signal& s) { ProcessReverb(e, s.a, s.out, kMaxBlock); });
}

// Several channels' reverbs side by side (ProcessReverbs), four at a time
// with their recursions overlapping. Items are frames of one channel, to
// compare with BM_Reverb.
void BM_Reverbs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  auto r = std::make_unique<Reverb[]>(count);
  std::vector<Reverb*> reverbs(count);
  std::vector<std::vector<float>> blocks(count, std::vector<float>(kMaxBlock));
  std::vector<float*> out(count);
  for (int k = 0; k < count; ++k) {
    ResetReverb(r[k]);
    r[k].enabled = 1;
    reverbs[k] = &r[k];
    out[k] = blocks[k].data();
  }
  Signal s;
  for (auto _ : state) {
    for (int k = 0; k < count; ++k) std::copy(s.a, s.a + kMaxBlock, blocks[k].begin());
    ProcessReverbs(reverbs.data(), out.data(), count, kMaxBlock);
    benchmark::DoNotOptimize(blocks[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * count * kMaxBlock);
}

// The tails an hour after the music stopped: echo and reverb fed one loud
// block and then silence. Their states decay towards the denormal range,
// where every recursion's guard holds them; a block must cost what it costs
// with music (compare BM_EchoDelay + BM_Reverb).
struct Tails {
  EchoDelay echo;
  Reverb reverb;
};

void BM_TailsAfterAnHourOfSilence(benchmark::State& state) {
  auto t = std::make_unique<Tails>();
  ResetEchoDelay(t->echo);
  ResetReverb(t->reverb);
  t->echo.enabled = 1;
  t->echo.feedback = 0.9f;
  t->reverb.enabled = 1;
  t->reverb.roomSize = 0.99f;
  float block[kMaxBlock];
  for (std::uint32_t i = 0; i < kMaxBlock; ++i) block[i] = float(std::sin(0.05 * i));
  constexpr std::uint64_t kHourOfBlocks = 3600ull * kSampleRate / kMaxBlock;
  for (std::uint64_t b = 0; b < kHourOfBlocks; ++b) {
    ProcessEchoDelay(t->echo, block, block, kMaxBlock);
    ProcessReverb(t->reverb, block, block, kMaxBlock);
    for (float& x : block) x = 0.0f;
  }
  for (auto _ : state) {
    for (float& x : block) x = 0.0f;
    ProcessEchoDelay(t->echo, block, block, kMaxBlock);
    ProcessReverb(t->reverb, block, block, kMaxBlock);
    benchmark::DoNotOptimize(block[0]);
  }
  state.SetItemsProcessed(state.iterations() * kMaxBlock);
}

BENCHMARK(BM_ChannelFilter)->DenseRange(0, 3);
BENCHMARK(BM_ChannelFilters)->DenseRange(1, 8);
BENCHMARK(BM_Chorus);
BENCHMARK(BM_EchoDelay);
BENCHMARK(BM_Distortion)->DenseRange(0, 3);
BENCHMARK(BM_Vocoder);
BENCHMARK(BM_Reverb);
BENCHMARK(BM_Reverbs)->DenseRange(1, 8);
BENCHMARK(BM_TailsAfterAnHourOfSilence);

}  // namespace

BENCHMARK_MAIN();
