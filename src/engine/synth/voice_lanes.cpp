#include "engine/synth/voice_lanes.h"

#include <cstring>

#include "engine/dsp/fp.h"
#include "engine/dsp/oscillator.h"
#include "engine/synth/render_layer.h"

namespace ks {

namespace {

// Lane choices for DoublePairs: -1 where a comparison holds.
typedef std::int64_t LaneMask __attribute__((vector_size(16)));

constexpr DoublePair kOnes{1.0, 1.0};
constexpr DoublePair kZeros{0.0, 0.0};

DoublePair Lanes(float a, float b) { return DoublePair{D(a), D(b)}; }
LaneMask LaneFlags(bool a, bool b) { return LaneMask{a ? -1 : 0, b ? -1 : 0}; }

// An Oscillator's fields, each lane a float value held wide.
struct OscillatorLanes {
  DoublePair targetFreq;
  DoublePair freq;
  DoublePair phase;
  DoublePair output;
  DoublePair squareSign;
  DoublePair pulse;
  DoublePair phaseMod;
  DoublePair pulseWidth;
  DoublePair glideCoef;
  LaneMask glideOn;
};

OscillatorLanes PairOscillators(const Oscillator& a, const Oscillator& b) {
  return OscillatorLanes{Lanes(a.targetFreq, b.targetFreq), Lanes(a.freq, b.freq),
                         Lanes(a.phase, b.phase),           Lanes(a.output, b.output),
                         Lanes(a.squareSign, b.squareSign), Lanes(a.pulse, b.pulse),
                         Lanes(a.phaseMod, b.phaseMod),     Lanes(a.pulseWidth, b.pulseWidth),
                         Lanes(a.glideCoef, b.glideCoef),   LaneFlags(a.glideOn != 0, b.glideOn != 0)};
}

// Writes a lane's state back; its random pair waits for SettleLaneDraws.
void StoreOscillatorLane(const OscillatorLanes& o, int lane, Oscillator& osc) {
  osc.freq = F(o.freq[lane]);
  osc.phase = F(o.phase[lane]);
  osc.output = F(o.output[lane]);
  osc.squareSign = F(o.squareSign[lane]);
  osc.pulse = F(o.pulse[lane]);
  osc.phaseMod = F(o.phaseMod[lane]);
}

// Where the two lanes note their wraps, one bit per slot.
struct WrapMarks {
  std::uint8_t* lane[2];
  std::uint8_t bit;
};

// AdvanceOscillator in both lanes, except that a wrap is marked for its draw
// instead of drawing. kGlide: some lane glides.
template <bool kGlide>
[[gnu::always_inline]] inline void AdvanceLanes(OscillatorLanes& o, DoublePair shaped, const WrapMarks& marks,
                                                std::uint32_t i) {
  const double guard = D(kDenormalGuard);
  o.output = RoundToFloat(shaped);
  o.output = RoundToFloat(o.output + guard);
  if constexpr (kGlide) {
    const DoublePair glided = RoundToFloat(o.freq + (o.targetFreq - o.freq) * o.glideCoef + guard);
    o.freq = o.glideOn ? glided : o.targetFreq;
  } else {
    o.freq = o.targetFreq;
  }
  o.phase = RoundToFloat(o.phaseMod + o.freq + o.phase + guard);

  const LaneMask wrap = o.phase >= kOnes;
  if ((wrap[0] | wrap[1]) != 0) [[unlikely]] {
    o.phase = wrap ? RoundToFloat(o.phase - 1.0) : o.phase;
    o.squareSign = wrap ? -o.squareSign : o.squareSign;
    o.pulse = wrap ? kOnes : o.pulse;
    marks.lane[0][i] |= static_cast<std::uint8_t>(wrap[0] & marks.bit);
    marks.lane[1][i] |= static_cast<std::uint8_t>(wrap[1] & marks.bit);
  }
  o.pulse = o.phase > o.pulseWidth ? o.squareSign : o.pulse;
}

// Steps P pairs of oscillators of shape kWaveform through the block side by
// side (their recursions are independent, so the processor overlaps them),
// each frame after setFrame(p, i, o) and before useOutput(p, i, o.output).
template <std::int32_t kWaveform, int P, bool kGlide, class SetFrame, class UseOutput>
[[gnu::always_inline]] inline void StepOscillators(OscillatorLanes (&osc)[P], std::uint32_t n,
                                                   const WrapMarks (&marks)[P], SetFrame setFrame,
                                                   UseOutput useOutput) {
  OscillatorLanes o[P];
  for (int p = 0; p < P; ++p) o[p] = osc[p];
  for (std::uint32_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      setFrame(p, i, o[p]);
      AdvanceLanes<kGlide>(o[p], OscillatorShape<kWaveform>(o[p]), marks[p], i);
      useOutput(p, i, o[p].output);
    }
  }
  for (int p = 0; p < P; ++p) osc[p] = o[p];
}

template <std::int32_t kWaveform, int P, class SetFrame, class UseOutput>
void RunOscillatorLanes(OscillatorLanes (&osc)[P], std::uint32_t n, const WrapMarks (&marks)[P], SetFrame setFrame,
                        UseOutput useOutput) {
  bool glides = false;
  for (int p = 0; p < P; ++p) glides = glides || osc[p].glideOn[0] != 0 || osc[p].glideOn[1] != 0;
  if (glides) {
    StepOscillators<kWaveform, P, true>(osc, n, marks, setFrame, useOutput);
  } else {
    StepOscillators<kWaveform, P, false>(osc, n, marks, setFrame, useOutput);
  }
}

// Lanes never hold a smooth-random shape (RunsInLanes keeps it out); its
// code stands in for nothing here.
template <std::int32_t kWaveform>
constexpr std::int32_t kLaneShape = kWaveform == kWaveSmoothRandom ? kWaveHold : kWaveform;

// The same for LFOs, whose shape code all lanes share.
template <int P, class UseOutput>
void RunLfoLanes(OscillatorLanes (&o)[P], std::int32_t waveform, std::uint32_t n, const WrapMarks (&marks)[P],
                 UseOutput useOutput) {
  const auto keep = [](int, std::uint32_t, OscillatorLanes&) {};
  WithWaveform(waveform, [&](auto w) { RunOscillatorLanes<kLaneShape<w>>(o, n, marks, keep, useOutput); });
}

struct EnvelopeLanes {
  DoublePair level;
  DoublePair attackMul;
  DoublePair attackAdd;
  DoublePair decayMul;
  DoublePair releaseMul;
  DoublePair sustainLevel;
  LaneMask stage;
};

// The release step's level, before the guard, and the lanes where it ends.
[[gnu::always_inline]] inline DoublePair Released(const EnvelopeLanes& env, LaneMask& ends) {
  const DoublePair released = RoundToFloat(env.releaseMul * env.level - D(kReleaseStep));
  ends = released <= D(kReleaseFloor);
  return ends ? kZeros : released;
}

// StepEnvelope in both lanes: each lane takes the result of its own stage.
// Returns the lanes that still sound.
[[gnu::always_inline]] inline LaneMask StepEnvelopeLanes(EnvelopeLanes& env) {
  const LaneMask inAttack = env.stage == LaneMask{kAttack, kAttack};
  const LaneMask inDecay = env.stage == LaneMask{kDecay, kDecay};
  const LaneMask inSustain = env.stage == LaneMask{kSustain, kSustain};
  const LaneMask inRelease = env.stage == LaneMask{kRelease, kRelease};

  DoublePair attacked = RoundToFloat(env.level * env.attackMul + env.attackAdd);
  const LaneMask attackEnds = attacked >= kOnes;
  attacked = attackEnds ? kOnes : attacked;
  DoublePair decayed = RoundToFloat(env.level * env.decayMul);
  const LaneMask decayEnds = decayed <= env.sustainLevel;
  decayed = decayEnds ? env.sustainLevel : decayed;
  LaneMask releaseEnds;
  const DoublePair released = Released(env, releaseEnds);

  DoublePair level = inRelease ? released : env.level;  // an unknown stage freezes the level
  level = inSustain ? env.sustainLevel : level;
  level = inDecay ? decayed : level;
  level = inAttack ? attacked : level;
  env.stage = (inDecay & decayEnds) ? LaneMask{kSustain, kSustain} : env.stage;
  env.stage = (inAttack & attackEnds) ? LaneMask{kDecay, kDecay} : env.stage;
  env.level = RoundToFloat(level + D(kDenormalGuard));
  return ~(inRelease & releaseEnds);
}

// StepEnvelopeLanes for lanes that are all in the release.
[[gnu::always_inline]] inline LaneMask StepReleaseLanes(EnvelopeLanes& env) {
  LaneMask releaseEnds;
  env.level = RoundToFloat(Released(env, releaseEnds) + D(kDenormalGuard));
  return ~releaseEnds;
}

// A pair of lane layers; a pair with one layer repeats it in the second lane,
// whose results are dropped.
struct LanePair {
  LaneLayer* lane[2];
  int lanes;
  LayerBlock block[2];
  Layer& layer(int i) const { return *lane[i]->layer; }
};

// What the passes over a pair's block hand each other, per frame.
struct PairFrames {
  DoublePair phaseMod[kMaxBlock];
  DoublePair source[kMaxBlock];
  DoublePair amplitude[kMaxBlock];
  // The marks and values of a repeated lane.
  std::uint8_t spareWraps[kMaxBlock];
  double spareMixed[kMaxBlock];
};

constexpr int kMaxPairs = 4;

// Renders P pairs, pass by pass: vibrato, each group oscillator, envelope,
// tremolo, filter; each pass steps the P pairs' states side by side. Within
// a frame every value is computed as the layer alone computes it.
// kWaveform is the group oscillators' shape.
template <std::int32_t kWaveform, int P>
void RenderPairs(LanePair* pairs, PairFrames* frames, std::uint32_t n) {
  const Layer& shape = pairs[0].layer(0);
  WrapMarks marks[kLaneDrawSlots][P];
  for (int p = 0; p < P; ++p) {
    LanePair& pair = pairs[p];
    std::uint8_t* lane0 = pair.lane[0]->wraps;
    std::uint8_t* lane1 = pair.lanes == 2 ? pair.lane[1]->wraps : frames[p].spareWraps;
    std::memset(lane0, 0, n);
    std::memset(lane1, 0, n);
    for (int slot = 0; slot < kLaneDrawSlots; ++slot) {
      marks[slot][p] = WrapMarks{{lane0, lane1}, static_cast<std::uint8_t>(1u << slot)};
    }
  }
  // Loads the oscillator of every pair that get() picks from a layer, and
  // stores it back into the real lanes.
  const auto load = [&](OscillatorLanes (&o)[P], auto get) {
    for (int p = 0; p < P; ++p) o[p] = PairOscillators(get(pairs[p].layer(0)), get(pairs[p].layer(1)));
  };
  const auto store = [&](const OscillatorLanes (&o)[P], auto get) {
    for (int p = 0; p < P; ++p) {
      for (int lane = 0; lane < pairs[p].lanes; ++lane) StoreOscillatorLane(o[p], lane, get(pairs[p].layer(lane)));
    }
  };

  // Vibrato: the phase offset of the group oscillators.
  if (shape.vibratoOn != 0) {
    const auto vibratoOf = [](Layer& layer) -> Oscillator& { return layer.vibrato; };
    OscillatorLanes vibrato[P];
    DoublePair depth[P];
    load(vibrato, vibratoOf);
    for (int p = 0; p < P; ++p) depth[p] = DoublePair{D(pairs[p].block[0].vibDepth), D(pairs[p].block[1].vibDepth)};
    RunLfoLanes(vibrato, shape.vibratoWave, n, marks[0], [&](int p, std::uint32_t i, DoublePair out) {
      frames[p].phaseMod[i] = RoundToFloat(depth[p] * out);
    });
    store(vibrato, vibratoOf);
  }

  // The group oscillators, summed in order with their weights (the sum
  // starts from 0.0, as the layer's own does).
  const bool vibrato = shape.vibratoOn != 0;
  bool first = true;
  for (int k = 0; k < 4; ++k) {
    if (shape.oscOn[k] == 0) continue;
    const auto oscillatorOf = [k](Layer& layer) -> Oscillator& { return layer.oscillators[k]; };
    OscillatorLanes osc[P];
    load(osc, oscillatorOf);
    const double weight = D(kOscWeights[k]);
    RunOscillatorLanes<kWaveform>(
        osc, n, marks[1 + k],
        [&](int p, std::uint32_t i, OscillatorLanes& o) { o.phaseMod = vibrato ? frames[p].phaseMod[i] : kZeros; },
        [&](int p, std::uint32_t i, DoublePair out) {
          frames[p].source[i] = (first ? kZeros : frames[p].source[i]) + weight * out;
        });
    store(osc, oscillatorOf);
    first = false;
  }
  if (first) {
    for (int p = 0; p < P; ++p) {
      for (std::uint32_t i = 0; i < n; ++i) frames[p].source[i] = kZeros;
    }
  }

  // Envelope, velocity and tremolo: the amplitude.
  EnvelopeLanes env[P];
  DoublePair velocity[P];
  LaneMask sounding[P];
  for (int p = 0; p < P; ++p) {
    const Envelope& a = pairs[p].layer(0).envelope;
    const Envelope& b = pairs[p].layer(1).envelope;
    env[p] = EnvelopeLanes{Lanes(a.level, b.level),           Lanes(a.attackMul, b.attackMul),
                           Lanes(a.attackAdd, b.attackAdd),   Lanes(a.decayMul, b.decayMul),
                           Lanes(a.releaseMul, b.releaseMul), Lanes(a.sustainLevel, b.sustainLevel),
                           LaneMask{a.stage, b.stage}};
    velocity[p] = DoublePair{pairs[p].block[0].velocity, pairs[p].block[1].velocity};
    sounding[p] = LaneMask{-1, -1};
  }
  // Sustain and release are stages no lane leaves: when every lane holds
  // one of them, only its own step needs computing.
  bool allSustain = true;
  bool allRelease = true;
  for (int p = 0; p < P; ++p) {
    for (int lane = 0; lane < 2; ++lane) {
      allSustain = allSustain && env[p].stage[lane] == kSustain;
      allRelease = allRelease && env[p].stage[lane] == kRelease;
    }
  }
  if (allSustain) {
    for (int p = 0; p < P; ++p) {
      env[p].level = RoundToFloat(env[p].sustainLevel + D(kDenormalGuard));
      for (std::uint32_t i = 0; i < n; ++i) frames[p].amplitude[i] = velocity[p] * env[p].level;
    }
  } else if (allRelease) {
    for (std::uint32_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        sounding[p] = StepReleaseLanes(env[p]);
        frames[p].amplitude[i] = velocity[p] * env[p].level;
      }
    }
  } else {
    for (std::uint32_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        sounding[p] = StepEnvelopeLanes(env[p]);
        frames[p].amplitude[i] = velocity[p] * env[p].level;
      }
    }
  }
  if (shape.tremoloOn != 0) {
    const auto tremoloOf = [](Layer& layer) -> Oscillator& { return layer.tremolo; };
    OscillatorLanes tremolo[P];
    DoublePair smooth[P];
    load(tremolo, tremoloOf);
    for (int p = 0; p < P; ++p) smooth[p] = Lanes(pairs[p].layer(0).tremoloSmooth, pairs[p].layer(1).tremoloSmooth);
    RunLfoLanes(tremolo, shape.tremoloWave, n, marks[5], [&](int p, std::uint32_t i, DoublePair out) {
      const DoublePair t = out * D(kTremoloHalf) + D(kTremoloHalf);
      smooth[p] = RoundToFloat(smooth[p] + (t - smooth[p]) * D(kTremoloSmoothing));
      frames[p].amplitude[i] = smooth[p] * frames[p].amplitude[i];
    });
    store(tremolo, tremoloOf);
    for (int p = 0; p < P; ++p) {
      for (int lane = 0; lane < pairs[p].lanes; ++lane) pairs[p].layer(lane).tremoloSmooth = F(smooth[p][lane]);
    }
  }

  // Filter and gain: what the layer adds to its bus.
  const double guard = D(kDenormalGuard);
  DoublePair gain[P];
  double* mixed[P][2];
  for (int p = 0; p < P; ++p) {
    gain[p] = Lanes(pairs[p].layer(0).layerGain, pairs[p].layer(1).layerGain);
    mixed[p][0] = pairs[p].lane[0]->mixed;
    // A repeated lane's values go where the first lane's are overwritten.
    mixed[p][1] = pairs[p].lanes == 2 ? pairs[p].lane[1]->mixed : frames[p].spareMixed;
  }
  const auto mix = [&](int p, std::uint32_t i, DoublePair m) {
    mixed[p][0][i] = m[0];
    mixed[p][1][i] = m[1];
  };
  if (shape.filterMode != 0) {
    LayerFilterPair filter[P];
    LaneMask follows[P];
    LaneMask takesLow1[P];
    for (int p = 0; p < P; ++p) {
      const Layer& a = pairs[p].layer(0);
      const Layer& b = pairs[p].layer(1);
      filter[p] = PairFilters(a.filter, b.filter);
      follows[p] = LaneFlags(a.filterFollow != 0, b.filterFollow != 0);
      takesLow1[p] = LaneFlags(a.filterMode == 1, b.filterMode == 1);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        const DoublePair amp = frames[p].amplitude[i] + guard;
        StepFilterLanes(filter[p], frames[p].source[i], follows[p] ? RoundToFloat(amp) : kOnes);
        const DoublePair y = takesLow1[p] ? D(filter[p].low1) : D(filter[p].low2);
        mix(p, i, ((y + guard) * gain[p]) * amp);
      }
    }
    for (int p = 0; p < P; ++p) {
      for (int lane = 0; lane < pairs[p].lanes; ++lane) pairs[p].layer(lane).filter = FilterInLane(filter[p], lane);
    }
  } else {
    for (int p = 0; p < P; ++p) {
      for (std::uint32_t i = 0; i < n; ++i) {
        mix(p, i, ((frames[p].source[i] + guard) * gain[p]) * (frames[p].amplitude[i] + guard));
      }
    }
  }

  for (int p = 0; p < P; ++p) {
    for (int lane = 0; lane < pairs[p].lanes; ++lane) {
      Layer& layer = pairs[p].layer(lane);
      layer.envelope.level = F(env[p].level[lane]);
      layer.envelope.stage = static_cast<std::int32_t>(env[p].stage[lane]);
      pairs[p].lane[lane]->sounding = sounding[p][lane] != 0;
    }
  }
}

using PairsRenderer = void (*)(LanePair*, PairFrames*, std::uint32_t);

// Indexed by the number of pairs less one.
template <std::int32_t kWaveform>
constexpr PairsRenderer kPairsRenderers[kMaxPairs] = {RenderPairs<kWaveform, 1>, RenderPairs<kWaveform, 2>,
                                                      RenderPairs<kWaveform, 3>, RenderPairs<kWaveform, 4>};

PairsRenderer PairsRendererFor(std::int32_t type, int pairs) {
  return WithWaveform(type, [&](auto w) { return kPairsRenderers<kLaneShape<w>>[pairs - 1]; });
}

bool IsSampleOrPluck(std::int32_t type) {
  return type == kLayerCompressedSample || type == kLayerPluck || type == kLayerBankSample ||
         type == kLayerSpeech;
}

}  // namespace

bool RunsInLanes(const Layer& layer) {
  if (layer.enabled == 0 || IsSampleOrPluck(layer.type) || layer.type == kWaveSmoothRandom) return false;
  if (layer.vibratoOn != 0 && layer.vibratoWave == kWaveSmoothRandom) return false;
  return layer.tremoloOn == 0 || layer.tremoloWave != kWaveSmoothRandom;
}

bool SameLaneShape(const Layer& a, const Layer& b) {
  const bool vibrato = a.vibratoOn != 0;
  const bool tremolo = a.tremoloOn != 0;
  for (int k = 0; k < 4; ++k) {
    if ((a.oscOn[k] != 0) != (b.oscOn[k] != 0)) return false;
  }
  return a.type == b.type && vibrato == (b.vibratoOn != 0) && tremolo == (b.tremoloOn != 0) &&
         (!vibrato || a.vibratoWave == b.vibratoWave) && (!tremolo || a.tremoloWave == b.tremoloWave) &&
         (a.filterMode != 0) == (b.filterMode != 0);
}

void RenderLaneLayers(LaneLayer* layers, int count, std::uint32_t n) {
  LanePair pairs[kMaxPairs];
  PairFrames frames[kMaxPairs];
  for (int first = 0; first < count;) {
    int used = 0;
    for (; used < kMaxPairs && first < count; ++used) {
      LanePair& pair = pairs[used];
      pair.lanes = count - first >= 2 ? 2 : 1;
      for (int lane = 0; lane < 2; ++lane) {
        LaneLayer& layer = layers[lane < pair.lanes ? first + lane : first];
        pair.lane[lane] = &layer;
        if (lane < pair.lanes) pair.block[lane] = PrepareLayer(*layer.layer, *layer.voice);
      }
      if (pair.lanes == 1) pair.block[1] = pair.block[0];
      first += pair.lanes;
    }
    PairsRendererFor(layers[0].layer->type, used)(pairs, frames, n);
  }
}

void SettleLaneDraws(LaneLayer& lane, std::uint32_t n, RandomSource& random) {
  Layer& layer = *lane.layer;
  Oscillator* slots[kLaneDrawSlots] = {&layer.vibrato,        &layer.oscillators[0], &layer.oscillators[1],
                                       &layer.oscillators[2], &layer.oscillators[3], &layer.tremolo};
  for (std::uint32_t i = 0; i < n; ++i) {
    for (unsigned wraps = lane.wraps[i]; wraps != 0; wraps &= wraps - 1) {
      Oscillator& osc = *slots[__builtin_ctz(wraps)];
      osc.prevRandom = osc.nextRandom;
      osc.nextRandom = F(RandomRange(random, -1.0f, 1.0f));
    }
  }
}

void AddMixed(const double* mixed, float* out, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) out[i] = F(D(out[i]) + mixed[i]);
}

}  // namespace ks
