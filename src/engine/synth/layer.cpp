#include "engine/synth/layer.h"

#include <cstring>
#include <initializer_list>

namespace ks {

void ResetLayer(Layer& layer) {
  std::memset(&layer, 0, sizeof(layer));
  SetLayerDefaults(layer);
}

void SetLayerDefaults(Layer& layer) {
  for (Oscillator& osc : layer.oscillators) ResetOscillator(osc);
  for (SamplePlayer& player : layer.players) ResetSamplePlayer(player);
  ResetOscillator(layer.tremolo);
  ResetOscillator(layer.vibrato);

  layer.glide = 0.2f;
  layer.decay = 0.2f;
  layer.filterResonance = 0.2f;
  layer.oscOn[0] = 1;
  layer.filterFollow = 1;
  layer.layerGain = 0.4f;
  layer.attack = 0.7f;
  layer.sustain = 0.3f;
  layer.release = 0.1f;
  layer.filterCutoff = 0.5f;
  layer.type = 4;
  layer.filterMode = 2;
  layer.tremoloRate = 480;
  layer.vibratoRate = 480;
  layer.vibratoWave = 7;
  layer.vibratoDepth = 0.01f;
}

// Clears what belongs to a single note only: a voice that keeps its patch for
// a new note carries the envelope level, filter state, frequencies and
// tremolo smoothing over from the note before.
void RestartLayer(Layer& layer) {
  for (Oscillator& osc : layer.oscillators) {
    osc.phase = 0.0f;
    osc.output = 0.0f;
    osc.squareSign = 1.0f;
  }
  for (SamplePlayer& player : layer.players) StartSamplePlayer(player);
  for (Oscillator* lfo : {&layer.tremolo, &layer.vibrato}) {
    lfo->squareSign = 1.0f;
    lfo->phase = 0.0f;
    lfo->output = 0.0f;
  }
  if (layer.type == kLayerPluck) FillPluckString(layer.pluck);
  if (layer.type == kLayerCompressedSample) layer.envelope.level = 0.0f;
}

}  // namespace ks
