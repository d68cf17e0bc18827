#include "engine/synth/render_layer.h"

#include <cmath>

#include "engine/synth/fp.h"
#include "engine/synth/tables.h"

namespace ks {

namespace {

constexpr float kDenormalGuard = 1e-20f;
constexpr float kInvSampleRate = 2.2675737e-05f;   // 1 / 44100
constexpr float kInvCyclesPerMinute = 3.7792896e-07f;  // 1 / (44100 * 60)
constexpr float kSampleRate = 44100.0f;
constexpr float kDetuneSemitones = 0.15f;
constexpr float kGlideScale = 0.001f;
constexpr float kVibratoScale = 0.005f;
constexpr float kMinPluckFreq = 0.0001f;
constexpr float kTremoloHalf = 0.5f;
constexpr float kTremoloSmoothing = 0.3f;
constexpr float kTypeRandomSpeedup = 10.0f;

constexpr int kSmoothRandomType = 3;

// Weights of the four oscillators in the group's sum.
constexpr float kOscWeights[4] = {1.0f, 1.0f, 0.5f, 0.3f};

double PluckPeriod(double freq) { return D(kSampleRate) / (freq * D(kSampleRate)); }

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

// One frame of the layer's source; v is the vibrato's phase offset.
double StepSource(Layer& layer, double v, float f1) {
  switch (layer.type) {
    case kLayerCompressedSample:
      StepSamplePlayer(layer.players[0]);
      return D(layer.players[0].output);
    case kLayerBankSample:
      StepSamplePlayer(layer.players[1]);
      return D(layer.players[1].output);
    case kLayerSpeech:
      StepSamplePlayer(layer.players[2]);
      return D(layer.players[2].output);
    case kLayerPluck: {
      double f = v + D(f1);
      if (f < D(kMinPluckFreq)) f = D(kMinPluckFreq);
      layer.pluck.targetPeriod = F(PluckPeriod(f));
      StepPluckString(layer.pluck);
      return D(layer.pluck.output);
    }
    default: {
      double s = 0.0;
      const float phaseMod = F(v);
      for (int k = 0; k < 4; ++k) {
        if (layer.oscOn[k] == 0) continue;  // switched-off oscillators stand still
        Oscillator& osc = layer.oscillators[k];
        osc.phaseMod = phaseMod;
        StepOscillator(osc);
        s = s + D(kOscWeights[k]) * D(osc.output);
      }
      return s;
    }
  }
}

}  // namespace

bool RenderLayer(Layer& layer, const Voice& voice, std::uint32_t n, float* out) {
  if (layer.enabled == 0) return false;

  const float f1 = F(
      NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type, layer.fineTune) *
      D(kInvSampleRate));
  const float f2 = F(NotePitch(voice.note, layer.transpose, layer.rootOffset, layer.type,
                                        F(D(layer.fineTune) + D(kDetuneSemitones))) *
                              D(kInvSampleRate));
  const float g = F((std::pow(2.0, D(layer.glide)) - 1.0) * D(kGlideScale));
  SetupGenerators(layer, voice, f1, f2, g);
  const float vibDepth = F(D(layer.vibratoDepth) * D(kVibratoScale));

  SetupEnvelope(layer.envelope, layer.attack, layer.decay, layer.sustain, layer.release);
  // A note released before its first block goes straight from attack to release.
  if (voice.trigger != 0) layer.envelope.stage = kAttack;
  if (voice.released != 0) layer.envelope.stage = kRelease;
  SetupLayerFilter(layer.filter, layer.filterResonance, layer.filterCutoff);

  const double velocity = D(voice.velocity);
  const double gain = D(layer.layerGain);
  const double guard = D(kDenormalGuard);
  const bool vibratoOn = layer.vibratoOn != 0;
  const bool tremoloOn = layer.tremoloOn != 0;
  const bool follow = layer.filterFollow != 0;
  const std::int32_t filterMode = layer.filterMode;

  bool sounding = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    double v = 0.0;
    if (vibratoOn) {
      StepOscillator(layer.vibrato);
      v = D(vibDepth) * D(layer.vibrato.output);
    }
    const double s = StepSource(layer, v, f1);

    sounding = StepEnvelope(layer.envelope);
    double a = velocity * D(layer.envelope.level);
    if (tremoloOn) {
      StepOscillator(layer.tremolo);
      const double t = D(layer.tremolo.output) * D(kTremoloHalf) + D(kTremoloHalf);
      layer.tremoloSmooth =
          F(D(layer.tremoloSmooth) + (t - D(layer.tremoloSmooth)) * D(kTremoloSmoothing));
      a = D(layer.tremoloSmooth) * a;
    }
    a = a + guard;

    double y = s;
    if (filterMode != 0) {
      StepLayerFilter(layer.filter, s, follow ? F(a) : 1.0f);
      y = filterMode == 1 ? D(layer.filter.low1) : D(layer.filter.low2);
    }
    out[i] = F(D(out[i]) + ((y + guard) * gain) * a);
  }
  return sounding;
}

bool RenderVoiceLayers(Voice& voice, std::uint32_t n, float* layerBus) {
  // Both layers always render: each one's generators must advance.
  const bool first = RenderLayer(voice.patch.layers[0], voice, n, layerBus);
  const bool second = RenderLayer(voice.patch.layers[1], voice, n, layerBus + kMaxBlock);
  return first || second;
}

}  // namespace ks
