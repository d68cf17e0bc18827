// A Layer is one sound-generating half of a Patch: its parameters and the
// running state of every generator it may use. Voices play copies of them.
#pragma once

#include <cstdint>

#include "engine/dsp/oscillator.h"
#include "engine/synth/envelope.h"
#include "engine/synth/layer_filter.h"
#include "engine/synth/pluck_string.h"
#include "engine/synth/sample_player.h"

namespace ks {

constexpr int kLayerTextSize = 16384;

enum LayerType : std::int32_t {
  kLayerCompressedSample = 5,
  kLayerPluck = 6,
  kLayerBankSample = 8,
  kLayerSpeech = 9,
};

// The two oscillator pitches of the last set-up and what they were computed
// from, the fine tune by its bits.
struct PitchMemo {
  std::int32_t note;
  std::int32_t transpose;
  std::int32_t rootOffset;
  std::int32_t type;
  std::uint32_t fineTune;
  float f1;
  float f2;
  std::int32_t known;  // zero-filled memory knows nothing yet
};

struct Layer {
  std::int32_t enabled;
  // The 22 song parameters, in the order command 56 reads them.
  std::int32_t type;
  float shape;
  float glide;
  float fineTune;
  float attack;
  float decay;
  float sustain;
  float release;
  float layerGain;
  std::int32_t tremoloOn;
  std::int32_t tremoloWave;
  std::uint32_t tremoloRate;
  std::int32_t vibratoOn;
  std::int32_t vibratoWave;
  std::uint32_t vibratoRate;
  float vibratoDepth;
  float filterResonance;
  float filterCutoff;
  std::int32_t filterMode;
  std::int32_t filterFollow;
  std::int32_t transpose;
  std::int32_t rootOffset;
  std::int32_t oscOn[4];
  SamplePlayer players[3];  // compressed sample, bank sample, speech
  std::uint8_t text[kLayerTextSize];
  Oscillator oscillators[4];
  Envelope envelope;
  LayerFilter filter;
  Oscillator tremolo;
  Oscillator vibrato;
  PluckString pluck;
  float tremoloSmooth;
  // What the per-block set-up remembers of its pitches and curves (derived,
  // not state of the sound: a layer with none computes the same values).
  PitchMemo pitch;
  CurveMemo glideCurve;
  EnvelopeCurves envelopeCurves;
  LayerFilterCurves filterCurves;
};

struct Patch {
  Layer layers[2];
};

// Clears the layer, then SetLayerDefaults.
void ResetLayer(Layer& layer);
// The defaults of a zero-filled layer, without writing its zeros.
void SetLayerDefaults(Layer& layer);
void RestartLayer(Layer& layer);

}  // namespace ks
