#include "engine/synth/render_layer.h"

#include <cmath>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"
#include "engine/synth/voice_lanes.h"

namespace ks {

namespace {

constexpr float kInvCyclesPerMinute = 3.7792896e-07f;  // 1 / (44100 * 60)
constexpr float kDetuneSemitones = 0.15f;
constexpr float kGlideScale = 0.001f;
constexpr float kVibratoScale = 0.005f;
constexpr float kMinPluckFreq = 0.0001f;
constexpr float kTypeRandomSpeedup = 10.0f;

constexpr int kSmoothRandomType = 3;

double PluckPeriod(double freq) { return D(kSampleRate) / (freq * D(kSampleRate)); }

// The string's period for the note's frequency f1 moved by the vibrato v.
float PluckTarget(double v, float f1) {
  double f = v + D(f1);
  if (f < D(kMinPluckFreq)) f = D(kMinPluckFreq);
  return F(PluckPeriod(f));
}

void SetupGenerators(Layer& layer, const Voice& voice, float f1, float f2, float g) {
  const bool legato = voice.legato != 0;
  // The second oscillator is detuned upward, the third and fourth sit one
  // and two octaves above the first.
  const double targets[4] = {D(f1), D(f2), 2.0 * D(f1), 4.0 * D(f1)};
  const double speedup = layer.type == kSmoothRandomType ? D(kTypeRandomSpeedup) : 1.0;
  for (int k = 0; k < 4; ++k) {
    Oscillator& osc = layer.oscillators[k];
    osc.glideCoef = g;
    osc.waveform = layer.type;
    osc.targetFreq = F(targets[k] * speedup);
    osc.pulseWidth = layer.shape;
    osc.glideOn = legato;
  }

  for (int k = 0; k < 2; ++k) {
    SamplePlayer& player = layer.players[k];
    player.glideOn = legato;
    player.targetStep = F(D(f1) * D(player.rateScale));
    player.glideCoef = g;
    UpdateLoopBounds(player);
  }
  // Speech plays at its own speed whatever the note.
  SamplePlayer& speech = layer.players[2];
  speech.glideCoef = g;
  speech.glideOn = legato;
  speech.targetStep = F((D(NoteFrequencyTable[60]) * D(kInvSampleRate)) * D(speech.rateScale));
  UpdateLoopBounds(speech);

  layer.pluck.glideCoef = g;
  layer.pluck.blend = layer.shape;
  layer.pluck.glideOn = legato;
  layer.pluck.targetPeriod = F(PluckPeriod(D(f1)));

  layer.tremolo.targetFreq = F(static_cast<double>(layer.tremoloRate) * D(kInvCyclesPerMinute));
  layer.tremolo.waveform = layer.tremoloWave;
  layer.vibrato.waveform = layer.vibratoWave;
  layer.vibrato.targetFreq = F(static_cast<double>(layer.vibratoRate) * D(kInvCyclesPerMinute));
}

using LayerFrames = LayerBatch::Frames;

enum class SourceKind { kOscillators, kPluck, kPlayer };

// One oscillator of the group: stepped only when switched on (switched-off
// ones stand still), its weighted output added to the sum.
template <std::int32_t kWaveform>
[[gnu::always_inline]] inline double AddGroupOscillator(Oscillator& osc, bool on, float phaseMod,
                                                        float weight, double s, RandomSource& random) {
  if (!on) return s;
  osc.phaseMod = phaseMod;
  StepOscillatorAs<kWaveform>(osc, random);
  return s + D(weight) * D(osc.output);
}

// Runs the generators, envelope and tremolo over the block. The generators
// work on local copies, written back at the end, so that their states stay
// in registers. Random values are drawn in frame order: vibrato, source, tremolo.
// kWaveform is the group oscillators' shape (they all carry the layer type).
template <SourceKind kSource, std::int32_t kWaveform, bool kVibrato, bool kTremolo>
bool GenerateFrames(Layer& layer, const LayerBlock& block, RandomSource& random, std::uint32_t n,
                    LayerFrames& frames) {
  Oscillator osc0 = layer.oscillators[0];
  Oscillator osc1 = layer.oscillators[1];
  Oscillator osc2 = layer.oscillators[2];
  Oscillator osc3 = layer.oscillators[3];
  const bool on0 = layer.oscOn[0] != 0;
  const bool on1 = layer.oscOn[1] != 0;
  const bool on2 = layer.oscOn[2] != 0;
  const bool on3 = layer.oscOn[3] != 0;
  Oscillator vibrato = layer.vibrato;
  Oscillator tremolo = layer.tremolo;
  Envelope envelope = layer.envelope;
  float tremoloSmooth = layer.tremoloSmooth;
  SamplePlayer& player = layer.players[block.player];
  PluckHead pluck = HeadOf(layer.pluck);
  if constexpr (kSource == SourceKind::kPluck && !kVibrato) {
    if (n > 0) pluck.targetPeriod = PluckTarget(0.0, block.f1);
  }

  bool sounding = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    double v = 0.0;
    if constexpr (kVibrato) {
      StepOscillator(vibrato, random);
      v = D(block.vibDepth) * D(vibrato.output);
    }

    double s = 0.0;
    if constexpr (kSource == SourceKind::kOscillators) {
      const float phaseMod = F(v);
      s = AddGroupOscillator<kWaveform>(osc0, on0, phaseMod, kOscWeights[0], s, random);
      s = AddGroupOscillator<kWaveform>(osc1, on1, phaseMod, kOscWeights[1], s, random);
      s = AddGroupOscillator<kWaveform>(osc2, on2, phaseMod, kOscWeights[2], s, random);
      s = AddGroupOscillator<kWaveform>(osc3, on3, phaseMod, kOscWeights[3], s, random);
    } else if constexpr (kSource == SourceKind::kPluck) {
      // Without vibrato the period's target is the same every frame.
      if constexpr (kVibrato) pluck.targetPeriod = PluckTarget(v, block.f1);
      StepPluckLine(pluck, layer.pluck.line, random);
      s = D(pluck.output);
    } else {
      StepSamplePlayer(player);
      s = D(player.output);
    }

    sounding = StepEnvelope(envelope);
    double a = block.velocity * D(envelope.level);
    if constexpr (kTremolo) {
      StepOscillator(tremolo, random);
      const double t = D(tremolo.output) * D(kTremoloHalf) + D(kTremoloHalf);
      tremoloSmooth = F(D(tremoloSmooth) + (t - D(tremoloSmooth)) * D(kTremoloSmoothing));
      a = D(tremoloSmooth) * a;
    }
    frames.source[i] = s;
    frames.amplitude[i] = a + D(kDenormalGuard);
  }

  layer.oscillators[0] = osc0;
  layer.oscillators[1] = osc1;
  layer.oscillators[2] = osc2;
  layer.oscillators[3] = osc3;
  layer.vibrato = vibrato;
  layer.tremolo = tremolo;
  layer.envelope = envelope;
  layer.tremoloSmooth = tremoloSmooth;
  if constexpr (kSource == SourceKind::kPluck) StoreHead(pluck, layer.pluck);
  return sounding;
}

using FrameGenerator = bool (*)(Layer&, const LayerBlock&, RandomSource&, std::uint32_t, LayerFrames&);

// Indexed by [vibratoOn][tremoloOn].
template <SourceKind kSource, std::int32_t kWaveform = kWaveHold>
constexpr FrameGenerator kGenerators[2][2] = {
    {GenerateFrames<kSource, kWaveform, false, false>, GenerateFrames<kSource, kWaveform, false, true>},
    {GenerateFrames<kSource, kWaveform, true, false>, GenerateFrames<kSource, kWaveform, true, true>},
};

// The frame loop for a layer type and its LFO switches.
FrameGenerator GeneratorFor(std::int32_t type, int vibrato, int tremolo) {
  switch (type) {
    case kLayerCompressedSample:
    case kLayerBankSample:
    case kLayerSpeech: return kGenerators<SourceKind::kPlayer>[vibrato][tremolo];
    case kLayerPluck:  return kGenerators<SourceKind::kPluck>[vibrato][tremolo];
    default:
      return WithWaveform(type, [&](auto w) { return kGenerators<SourceKind::kOscillators, w>[vibrato][tremolo]; });
  }
}

int PlayerOf(std::int32_t type) {
  if (type == kLayerBankSample) return 1;
  if (type == kLayerSpeech) return 2;
  return 0;
}

}  // namespace

LayerBlock PrepareLayer(Layer& layer, const Voice& voice) {
  LayerBlock block{};
  block.f1 = F(NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type, layer.fineTune) *
               D(kInvSampleRate));
  const float f2 = F(NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type,
                               F(D(layer.fineTune) + D(kDetuneSemitones))) *
                     D(kInvSampleRate));
  const float g = F((std::pow(2.0, D(layer.glide)) - 1.0) * D(kGlideScale));
  SetupGenerators(layer, voice, block.f1, f2, g);
  block.vibDepth = F(D(layer.vibratoDepth) * D(kVibratoScale));
  block.velocity = D(voice.velocity);
  block.player = PlayerOf(layer.type);

  SetupEnvelope(layer.envelope, layer.attack, layer.decay, layer.sustain, layer.release);
  // A note released before its first block goes straight from attack to release.
  if (voice.trigger != 0) layer.envelope.stage = kAttack;
  if (voice.released != 0) layer.envelope.stage = kRelease;
  SetupLayerFilter(layer.filter, layer.filterResonance, layer.filterCutoff);
  return block;
}

namespace {

// Sets the layer up for the block and runs everything before its filter.
bool GenerateLayer(Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n, LayerFrames& frames) {
  const LayerBlock block = PrepareLayer(layer, voice);
  const FrameGenerator generate =
      GeneratorFor(layer.type, layer.vibratoOn != 0 ? 1 : 0, layer.tremoloOn != 0 ? 1 : 0);
  return generate(layer, block, random, n, frames);
}

// Filters N generated layers side by side and adds them into their buses.
// Running independent filter chains in one loop lets the processor overlap
// them; each frame's contribution waits in the layer's source slot. Then the
// layers add into their buses one after another, a whole block at a time,
// which keeps every bus sum in render order. A layer with its filter off
// adds its source as it is. kAllFiltered: no layer has filter mode 0, so no
// per-frame branch is needed.
template <int N, bool kAllFiltered>
void FilterAndMix(LayerBatch& batch) {
  LayerFilter filter[N];
  std::int32_t mode[N];
  bool follow[N];
  double gain[N];
  double* source[N];
  const double* amplitude[N];
  bool anyFiltered = false;
  for (int j = 0; j < N; ++j) {
    const Layer& layer = *batch.pending[j].layer;
    filter[j] = layer.filter;
    mode[j] = layer.filterMode;
    follow[j] = layer.filterFollow != 0;
    gain[j] = D(layer.layerGain);
    source[j] = batch.frames[j].source;
    amplitude[j] = batch.frames[j].amplitude;
    anyFiltered = anyFiltered || mode[j] != 0;
  }
  const double guard = D(kDenormalGuard);

  for (std::uint32_t i = 0; anyFiltered && i < batch.n; ++i) {
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      if (kAllFiltered || mode[j] != 0) {
        const double a = amplitude[j][i];
        StepLayerFilter(filter[j], source[j][i], follow[j] ? F(a) : 1.0f);
        const double y = mode[j] == 1 ? D(filter[j].low1) : D(filter[j].low2);
        source[j][i] = ((y + guard) * gain[j]) * a;
      }
    }
  }

  for (int j = 0; j < N; ++j) {
    float* out = batch.pending[j].out;
    if (kAllFiltered || mode[j] != 0) {
      AddMixed(source[j], out, batch.n);
      batch.pending[j].layer->filter = filter[j];
    } else {
      AddGained(source[j], amplitude[j], gain[j], out, batch.n);
    }
  }
}

// Per-lane choices for the lanes of a DoublePair.
typedef std::int64_t LaneChoice __attribute__((vector_size(16)));

// FilterAndMix for 2 * kPairs layers that all have their filter on: the
// filters step two at a time in the lanes of a LayerFilterPair, which halves
// the instructions of the chains; the bus additions stay one by one, in order.
template <int kPairs>
void FilterPairsAndMix(LayerBatch& batch) {
  constexpr int N = 2 * kPairs;
  LayerFilterPair filter[kPairs];
  LaneChoice follows[kPairs];
  LaneChoice takesLow1[kPairs];
  DoublePair gain[kPairs];
  const double* source[N];
  const double* amplitude[N];
  float* out[N];
  for (int p = 0; p < kPairs; ++p) {
    const Layer& first = *batch.pending[2 * p].layer;
    const Layer& second = *batch.pending[2 * p + 1].layer;
    const LayerFilter* filters[2] = {&first.filter, &second.filter};
    GatherFilters(filters, filter[p]);
    follows[p] = LaneChoice{first.filterFollow != 0 ? -1 : 0, second.filterFollow != 0 ? -1 : 0};
    takesLow1[p] = LaneChoice{first.filterMode == 1, second.filterMode == 1};
    gain[p] = DoublePair{D(first.layerGain), D(second.layerGain)};
  }
  for (int j = 0; j < N; ++j) {
    source[j] = batch.frames[j].source;
    amplitude[j] = batch.frames[j].amplitude;
    out[j] = batch.pending[j].out;
  }
  const double guard = D(kDenormalGuard);
  const DoublePair noFollow{1.0, 1.0};

  for (std::uint32_t i = 0; i < batch.n; ++i) {
    DoublePair mixed[kPairs];
#pragma GCC unroll 2
    for (int p = 0; p < kPairs; ++p) {
      const DoublePair s{source[2 * p][i], source[2 * p + 1][i]};
      const DoublePair a{amplitude[2 * p][i], amplitude[2 * p + 1][i]};
      StepFilterLanes(filter[p], s, follows[p] ? RoundToFloat(a) : noFollow);
      const DoublePair y = takesLow1[p] ? D(filter[p].low1) : D(filter[p].low2);
      mixed[p] = ((y + guard) * gain[p]) * a;
    }
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) out[j][i] = F(D(out[j][i]) + mixed[j / 2][j % 2]);
  }

  for (int j = 0; j < N; ++j) batch.pending[j].layer->filter = FilterInLane(filter[j / 2], j % 2);
}

// Picks the way to filter a batch of N layers.
template <int N>
void FilterBatch(LayerBatch& batch) {
  bool allFiltered = true;
  for (int j = 0; j < N; ++j) allFiltered = allFiltered && batch.pending[j].layer->filterMode != 0;
  if constexpr (N % 2 == 0) {
    if (allFiltered) return FilterPairsAndMix<N / 2>(batch);
  }
  if (allFiltered) {
    FilterAndMix<N, true>(batch);
  } else {
    FilterAndMix<N, false>(batch);
  }
}

}  // namespace

void FlushLayerBatch(LayerBatch& batch) {
  static_assert(LayerBatch::kCapacity == 4);
  switch (batch.count) {
    case 1: FilterBatch<1>(batch); break;
    case 2: FilterBatch<2>(batch); break;
    case 3: FilterBatch<3>(batch); break;
    case 4: FilterBatch<4>(batch); break;
    default: break;
  }
  batch.count = 0;
}

bool AddLayer(LayerBatch& batch, Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n,
              float* out) {
  batch.n = n;
  const bool sounding = GenerateLayer(layer, voice, random, n, batch.frames[batch.count]);
  batch.pending[batch.count] = {&layer, out};
  ++batch.count;
  return sounding;
}

bool RenderLayer(Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n, float* out) {
  if (layer.enabled == 0) return false;
  LayerBatch batch;
  batch.n = n;
  const bool sounding = GenerateLayer(layer, voice, random, n, batch.frames[0]);
  batch.pending[0] = {&layer, out};
  batch.count = 1;
  FlushLayerBatch(batch);
  return sounding;
}

bool RenderVoiceLayers(Voice& voice, RandomSource& random, std::uint32_t n, float* layerBus) {
  // Both layers always render: each one's generators must advance. The
  // first generates before the second, as the shared random source expects.
  LayerBatch batch;
  bool sounding = false;
  for (int k = 0; k < 2; ++k) {
    Layer& layer = voice.patch.layers[k];
    if (layer.enabled == 0) continue;
    if (AddLayer(batch, layer, voice, random, n, layerBus + k * kMaxBlock)) sounding = true;
  }
  FlushLayerBatch(batch);
  return sounding;
}

}  // namespace ks
