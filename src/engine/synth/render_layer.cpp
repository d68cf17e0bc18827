#include "engine/synth/render_layer.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/lane_width.h"
#include "engine/dsp/lfo_sweep.h"
#include "engine/dsp/tables.h"
#include "engine/dsp/vector_target.h"
#include "engine/synth/voice_lane_kernels.h"
#include "engine/synth/voice_lanes.h"

namespace ks {

namespace {

constexpr float kInvCyclesPerMinute = 3.7792896e-07f;  // 1 / (44100 * 60)
constexpr float kDetuneSemitones = 0.15f;
constexpr float kGlideScale = 0.001f;
constexpr float kVibratoScale = 0.005f;
constexpr float kMinPluckFreq = 0.0001f;
constexpr float kTypeRandomSpeedup = 10.0f;

// The same code as the oscillator's smooth random shape, since a layer's type is also its
// oscillators' waveform.
constexpr int kSmoothRandomType = 3;

// With freq as a fraction of the sample rate, the result is a period in frames: 0.01 gives 100.
// The two kSampleRate factors cancel but each operation rounds, so shortening this to 1 / freq
// could change the last bits.
double PluckPeriod(double freq) { return D(kSampleRate) / (freq * D(kSampleRate)); }

// The string's period for the note's frequency f1 moved by the vibrato v.
float PluckTarget(double v, float f1) {
  double f = v + D(f1);
  // Deep vibrato can push the sum to zero or below. The floor keeps the period positive and
  // finite, at most about 10000 frames, which LoopLength then caps at the line's 2048.
  if (f < D(kMinPluckFreq)) f = D(kMinPluckFreq);
  return F(PluckPeriod(f));
}

// Sets targets and coefficients but leaves oscillator phases and current frequencies alone, so the
// waveform runs on across blocks. With legato off a step jumps straight to its target; with it on,
// each step closes the fraction g of the remaining gap.
void SetupGenerators(Layer& layer, const Voice& voice, float f1, float f2, float g) {
  const bool legato = voice.legato != 0;
  // The second oscillator is detuned upward, the third and fourth sit one
  // and two octaves above the first.
  const double targets[4] = {D(f1), D(f2), 2.0 * D(f1), 4.0 * D(f1)};
  // A target of 0.002 becomes 0.02, so the smooth random shape reaches a new value every 50 frames
  // instead of every 500.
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
  // For a pluck layer, GenerateFrames replaces this with PluckTarget's floored value before the
  // first step.
  layer.pluck.targetPeriod = F(PluckPeriod(D(f1)));

  // A rate of 120 advances the phase by 120 / 2646000 per frame, one wrap in 22050 frames. A wrap
  // is half a waveform period, so that is one full swing per second at 44100 Hz.
  layer.tremolo.targetFreq = F(static_cast<double>(layer.tremoloRate) * D(kInvCyclesPerMinute));
  layer.tremolo.waveform = layer.tremoloWave;
  layer.vibrato.waveform = layer.vibratoWave;
  layer.vibrato.targetFreq = F(static_cast<double>(layer.vibratoRate) * D(kInvCyclesPerMinute));
}

using LayerFrames = PendingLayers::Frames;

// How a frame loop's oscillators draw when they wrap, each in its slot of
// the frame (kLaneDrawSlots): at once from the source, or, where no drawn
// value shapes the sound (RunsInLanes), later in their order, from the
// marks they leave (SettleLaneDraws).
struct DrawAtOnce {
  RandomSource& random;
  [[gnu::always_inline]] auto At(int, std::uint32_t) const {
    return [this](Oscillator& osc) { DrawNextRandom(osc, random); };
  }
};
struct MarkDraws {
  std::uint8_t* wraps;  // per frame, a bit for each slot that wrapped
  [[gnu::always_inline]] auto At(int slot, std::uint32_t i) const {
    return [this, slot, i](Oscillator&) { wraps[i] |= static_cast<std::uint8_t>(1u << slot); };
  }
};
// A layer's frame loop into each frame's source value and amplitude, which
// draws as its oscillators wrap (FrameGenerator) or marks where they do.
using FrameGenerator = bool (*)(Layer&, const LayerBlock&, const DrawAtOnce&, std::uint32_t, double*, double*);
using MarkingGenerator = bool (*)(Layer&, const LayerBlock&, const MarkDraws&, std::uint32_t, double*, double*);

// The frame loops in each instruction set (layer_frames.inc), and the one
// the processor runs.
#define KS_LANE_KERNEL "engine/synth/layer_frames.inc"
#include "engine/dsp/lane_widths.inc"

// The layer's frame loop, for its type and LFO switches.
FrameGenerator GeneratorFor(const Layer& layer) {
  return KS_LANES(GeneratorFor)(layer.type, layer.vibratoOn != 0 ? 1 : 0, layer.tremoloOn != 0 ? 1 : 0);
}
MarkingGenerator MarkingGeneratorFor(const Layer& layer) {
  return KS_LANES(MarkingGeneratorFor)(layer.type, layer.vibratoOn != 0 ? 1 : 0, layer.tremoloOn != 0 ? 1 : 0);
}

// GenerateFrames binds players[block.player] for every source kind, so types without a player
// still need a valid index and get 0.
int PlayerOf(std::int32_t type) {
  if (type == kLayerBankSample) return 1;
  if (type == kLayerSpeech) return 2;
  return 0;
}

}  // namespace

LayerBlock PrepareLayer(Layer& layer, const Voice& voice) {
  LayerBlock block{};
  PitchMemo& pitch = layer.pitch;
  const PitchMemo key{voice.note, layer.transpose, layer.rootOffset, layer.type,
                      FloatBits(layer.fineTune), 0.0f, 0.0f, 1};
  if (pitch.known == 0 || pitch.note != key.note || pitch.transpose != key.transpose ||
      pitch.rootOffset != key.rootOffset || pitch.type != key.type || pitch.fineTune != key.fineTune) {
    pitch = key;
    pitch.f1 = F(NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type, layer.fineTune) *
                 D(kInvSampleRate));
    pitch.f2 = F(NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type,
                           F(D(layer.fineTune) + D(kDetuneSemitones))) *
                 D(kInvSampleRate));
  }
  block.f1 = pitch.f1;
  const float f2 = pitch.f2;
  const float g = F(Curve(layer.glideCurve, D(layer.glide)) * D(kGlideScale));
  SetupGenerators(layer, voice, block.f1, f2, g);
  block.vibDepth = F(D(layer.vibratoDepth) * D(kVibratoScale));
  block.velocity = D(voice.velocity);
  block.player = PlayerOf(layer.type);

  SetupEnvelope(layer.envelope, layer.envelopeCurves, layer.attack, layer.decay, layer.sustain, layer.release);
  // A note released before its first block goes straight from attack to release.
  if (voice.trigger != 0) layer.envelope.stage = kAttack;
  if (voice.released != 0) layer.envelope.stage = kRelease;
  SetupLayerFilter(layer.filter, layer.filterCurves, layer.filterResonance, layer.filterCutoff);
  return block;
}

namespace {

// Sets the layer up for the block and runs everything before its filter.
bool GenerateLayer(Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n, LayerFrames& frames) {
  const LayerBlock block = PrepareLayer(layer, voice);
  return GeneratorFor(layer)(layer, block, DrawAtOnce{random}, n, frames.source, frames.amplitude);
}

// Filters a generated layer frame by frame and adds it into out.
void FilterAndMix(Layer& layer, LayerFrames& frames, float* out, std::uint32_t n) {
  const double gain = D(layer.layerGain);
  if (layer.filterMode == 0) return AddGained(frames.source, frames.amplitude, gain, out, n);
  const double guard = D(kDenormalGuard);
  const bool follow = layer.filterFollow != 0;
  LayerFilter filter = layer.filter;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double a = frames.amplitude[i];
    StepFilterFrame(filter, frames.source[i], follow ? F(a) : 1.0f);
    const double y = layer.filterMode == 1 ? D(filter.low1) : D(filter.low2);
    frames.source[i] = ((y + guard) * gain) * a;
  }
  if (n > 0) GuardHighStates(filter);
  layer.filter = filter;
  AddMixed(frames.source, out, n);
}

}  // namespace

bool GenerateMarkedLayer(Layer& layer, const Voice& voice, std::uint8_t* wraps, std::uint32_t n, double* values,
                         double* amplitudes) {
  const LayerBlock block = PrepareLayer(layer, voice);
  std::memset(wraps, 0, n);
  return MarkingGeneratorFor(layer)(layer, block, MarkDraws{wraps}, n, values, amplitudes);
}

bool DeferLayer(PendingLayers& pending, int c, int bus, Layer& layer, const Voice& voice, RandomSource& random,
                std::uint32_t n) {
  LayerFrames& frames = pending.frames[pending.count];
  DeferFilter(pending, layer, frames.source, frames.amplitude);
  DeferAddition(pending, c, bus, frames.source);
  return GenerateLayer(layer, voice, random, n, frames);
}

void FilterPendingLayers(PendingLayers& pending, int first, int end, std::uint32_t n) {
  Layer* filtered[PendingLayers::kCapacity];
  double* values[PendingLayers::kCapacity];
  const double* amplitudes[PendingLayers::kCapacity];
  int count = 0;
  const double guard = D(kDenormalGuard);
  for (int j = first; j < end; ++j) {
    const PendingLayers::Waiting& waiting = pending.waiting[j];
    if (waiting.layer->filterMode != 0) {
      filtered[count] = waiting.layer;
      values[count] = waiting.values;
      amplitudes[count++] = waiting.amplitudes;
      continue;
    }
    // Without its filter a layer adds its source, gained.
    const double gain = D(waiting.layer->layerGain);
    double* source = waiting.values;
    for (std::uint32_t i = 0; i < n; ++i) source[i] = ((source[i] + guard) * gain) * waiting.amplitudes[i];
  }
  FilterLaneLayers(filtered, values, amplitudes, count, n);
}

// Adds in the order the layers were deferred. Float sums depend on order, so another one could
// change the last bits of the bus.
void AddPendingLayers(PendingLayers& pending, int c, float* layerBus, std::uint32_t n) {
  for (int a = 0; a < pending.addCount[c]; ++a) {
    const PendingLayers::Add& add = pending.adds[c][a];
    AddMixed(add.values, layerBus + add.bus * kMaxBlock, n);
  }
  // Empties this channel's list for the next block; pending.count is not touched here.
  pending.addCount[c] = 0;
}

// A disabled layer returns before anything steps: it draws no random values, its generators stand
// still and out keeps its contents. Otherwise the result is added to out, which the caller must
// have initialized.
bool RenderLayer(Layer& layer, const Voice& voice, RandomSource& random, std::uint32_t n, float* out) {
  if (layer.enabled == 0) return false;
  LayerFrames frames;
  const bool sounding = GenerateLayer(layer, voice, random, n, frames);
  FilterAndMix(layer, frames, out, n);
  return sounding;
}

bool RenderVoiceLayers(Voice& voice, RandomSource& random, std::uint32_t n, float* layerBus) {
  // Both layers always render: each one's generators must advance. The
  // first generates before the second, as the shared random source expects.
  bool sounding = false;
  for (int k = 0; k < 2; ++k) {
    // The second layer's bus starts kMaxBlock floats in, however short the block is.
    if (RenderLayer(voice.patch.layers[k], voice, random, n, layerBus + k * kMaxBlock)) sounding = true;
  }
  return sounding;
}

}  // namespace ks
