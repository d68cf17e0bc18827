// The whole synthesizer in one record: 16 channels, each with eight patches,
// eight voices, an effect chain and the tables that map notes to patches and
// voices. Everything is fixed-size and lives in one block.
#pragma once

#include <cstdint>

#include "engine/fx/channel_filter.h"
#include "engine/fx/chorus.h"
#include "engine/fx/distortion.h"
#include "engine/fx/echo_delay.h"
#include "engine/fx/reverb.h"
#include "engine/fx/vocoder.h"
#include "engine/synth/layer.h"
#include "engine/synth/voice_lanes.h"

namespace ks {

constexpr int kChannels = 16;
constexpr int kPatches = 8;
constexpr int kVoices = 8;
constexpr int kNotes = 128;
constexpr int kKeymapEntries = 12;

struct Voice {
  Voice* next;  // next older voice; null for the tail
  Voice* prev;  // next newer voice; null for the head
  std::int32_t note;
  float velocity;
  std::uint8_t trigger;
  std::uint8_t released;
  std::uint8_t active;
  std::uint8_t legato;
  Patch patch;  // the voice's own copy
};

// The pan law's two powers, kept for the pan they were computed for (derived,
// not state of the sound: zero-filled memory knows nothing yet).
struct PanPowers {
  double pan;
  double left;   // (1 - pan)^0.7
  double right;  // pan^0.7
  std::int32_t known;
};

struct Channel {
  std::uint32_t keymap[kKeymapEntries];
  std::uint32_t polyphony;
  float pan;
  float volume;
  float channelGain;
  std::int32_t active;
  std::int32_t wasActive;
  Vocoder vocoder;
  ChannelFilter channelFilter;
  EchoDelay echoDelay;
  Chorus chorus;
  Distortion distortion;
  Reverb reverb;
  Patch patches[kPatches];
  Patch* notePatch[kNotes];
  Voice voices[kVoices];
  Voice* voiceHead;
  Voice* voiceTail;
  Voice* noteVoice[kNotes];
  std::int32_t monoMode;
  float controllerValues[kNotes];
  PanPowers panPowers;
};

// How a block's oscillator layers run in lanes (PlanLanes): in groups of a
// shape within their channel, or, where a channel has too few of a shape,
// in groups across channels. The across groups render before any channel
// generates (RenderAcrossLanes), a channel's own before it
// (RenderChannelLanes). Scratch of the render, not state: nothing reads it
// from one block to the next.
struct LanesAhead {
  static constexpr int kCapacity = kChannels * kVoices * 2;
  LaneLayer lanes[kCapacity];
  double mixed[kCapacity][kMaxBlock];
  double amplitudes[kCapacity][kMaxBlock];
  // The layer's index in lanes, or -1 where it renders alone.
  std::int16_t laneOf[kChannels][kVoices][2];
  // Each channel's own groups, one after the other in lanes from
  // channelFirst on.
  std::int16_t channelFirst[kChannels];
  std::int8_t groupSizes[kChannels][kVoices * 2];
  std::int8_t groupCount[kChannels];
  // The groups across channels, one after the other in lanes from
  // acrossFirst on.
  std::int16_t acrossFirst;
  std::int16_t acrossCount;
  std::int16_t acrossSizes[kCapacity];
  // Channel c's layers that run in lanes but fit no group, each on its own
  // (GenerateMarkedLayer), from singleFirst[c] to singleFirst[c + 1].
  std::int16_t singleFirst[kChannels + 1];
};

// The layers a block generates apart from the lanes, and the lane layers
// with a filter, waiting for their filters and bus additions: a filter draws
// nothing and is one long chain of dependent roundings, so the filters of
// many layers, of several channels, run side by side in lanes
// (FilterPendingLayers); then each channel's buses take their additions in
// the order its voices made them, the lane layers' among them
// (AddPendingLayers). There is room for every layer of a block, in channel
// order. Scratch of the render, like LanesAhead.
struct PendingLayers {
  // What the generators hand to the filter, per frame; kept unrounded.
  struct Frames {
    double source[kMaxBlock];
    double amplitude[kMaxBlock];
  };
  // An addition into one half of a channel's layer bus.
  struct Add {
    const double* values;
    std::int32_t bus;
  };
  // A layer whose filter waits, and its frames: source values, which become
  // what it adds, and amplitudes. A layer generated alone keeps them in its
  // own frames, a lane layer with its lane.
  struct Waiting {
    Layer* layer;
    double* values;
    const double* amplitudes;
  };
  static constexpr int kCapacity = kChannels * kVoices * 2;
  Frames frames[kCapacity];
  Waiting waiting[kCapacity];
  int count;
  Add adds[kChannels][kVoices * 2];
  int addCount[kChannels];
};

struct Synth {
  Channel channels[kChannels];
  float masterGain;
  RandomSource random;
  LanesAhead lanesAhead;
  PendingLayers pendingLayers;
};

// Clears the synth, then SetSynthDefaults.
void ResetSynth(Synth& synth);
// The defaults of a zero-filled synth (an AlignedBlock is one), written
// without its zeros, so that the pages of what a song never uses (channels,
// voices, delay lines) stay untouched.
void SetSynthDefaults(Synth& synth);
void ResetChannel(Channel& channel);
void SetChannelDefaults(Channel& channel);
void LinkVoices(Channel& channel);
void MapNotesToPatches(Channel& channel);
void ResetVoices(Synth& synth);
void ResetPatch(Patch& patch);
void StartPatchNote(Patch& patch);

}  // namespace ks
