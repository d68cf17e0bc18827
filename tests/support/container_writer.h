// Builds song containers for tests: any command tree, any reader kinds and
// element types, and event lists.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "engine/song/commands.h"

namespace ks {

class ContainerWriter {
 public:
  // Every song stream starts with its default reader kind and element type.
  ContainerWriter();

  void SetFormat(int stream, std::uint8_t readerKind, std::uint8_t elementType);
  StreamFormat Format(int stream) const { return formats_[stream]; }

  // A command; its nested list follows and is closed by End().
  void Begin(std::uint8_t code, std::uint32_t argument = 0);
  // Closes the current list (code 0, argument 0). The top-level list needs one too.
  void End();

  // Appends one element to a stream, encoded by the stream's element type:
  // integers as their low bytes, floats scaled and rounded to the nearest
  // step (types 7..12), as their high three bytes (13) or as IEEE bits (14).
  void Int(int stream, std::int64_t value);
  void Float(int stream, double value);
  void Ref(int stream, std::uint16_t reference);
  void Raw(int stream, std::span<const std::uint8_t> bytes);

  std::size_t StreamSize(int stream) const { return streams_[stream].size(); }
  // Header and streams. Fails (returns false) when a stream exceeds 65,535 bytes.
  bool Finish(std::vector<std::uint8_t>& out, std::string* error = nullptr) const;

 private:
  StreamFormat formats_[kStreamCount];
  std::vector<std::uint8_t> streams_[kStreamCount];
};

// --- schema-level helpers: each writes one command and its values ----------

// One value per parameter of the table's row, in its order: integers and
// references as integers, floats rounded to their element type.
void WriteParams(ContainerWriter& w, std::span<const ParamInfo> params, std::initializer_list<double> values);

struct ChannelSettings {
  std::uint32_t polyphony = 1;
  float pan = 0.5f;
  float volume = 0.5f;
  std::uint32_t keymap[12] = {};
};

struct LayerSettings {
  std::int32_t type = 4;
  float shape = 0.0f;
  float glide = 0.2f;
  float fineTune = 0.0f;
  float attack = 0.7f;
  float decay = 0.2f;
  float sustain = 0.3f;
  float release = 0.1f;
  float layerGain = 0.4f;
  std::int32_t tremoloOn = 0;
  std::int32_t tremoloWave = 0;
  std::uint32_t tremoloRate = 480;
  std::int32_t vibratoOn = 0;
  std::int32_t vibratoWave = 7;
  std::uint32_t vibratoRate = 480;
  float vibratoDepth = 0.01f;
  float filterResonance = 0.2f;
  float filterCutoff = 0.5f;
  std::int32_t filterMode = 2;
  std::int32_t filterFollow = 1;
  std::int32_t transpose = 0;
  std::int32_t rootOffset = 0;
  std::int32_t oscOn[3] = {0, 0, 0};  // oscillators 2..4; the first is always on
  std::string text;                   // speech text (type 9), padded to whole words
  std::uint32_t bankOffset = 0;
  std::uint32_t bankLength = 0;
};

struct SamplePlayerSettings {
  float rateScale = 168.56099f;
  std::uint32_t loopStart = 0;
  std::uint32_t loopEnd = 0;
  std::uint32_t loopMode = 0;
  std::uint16_t source = 0;
};

void BeginSynth(ContainerWriter& w, float masterGain);
void BeginChannel(ContainerWriter& w, int index, const ChannelSettings& settings);
void BeginChannelFilter(ContainerWriter& w, float cutoff, float resonance, std::int32_t filterType);
void BeginChorus(ContainerWriter& w, float delayLow, float delayHigh, float wet);
void BeginEchoDelay(ContainerWriter& w, float echoTime, float feedback, float wet);
void BeginDistortion(ContainerWriter& w, std::int32_t mode, float amount);
void BeginVocoder(ContainerWriter& w, float outputGain, float follow);
void BeginReverb(ContainerWriter& w, float mix, float roomSize, float damping, float outputGain);
void BeginPatch(ContainerWriter& w, int index);
void BeginLayer(ContainerWriter& w, int index, const LayerSettings& settings);
void BeginSamplePlayer(ContainerWriter& w, int index, const SamplePlayerSettings& settings);
void BeginCompressedSample(ContainerWriter& w, std::span<const std::uint8_t> format,
                           std::span<const std::uint8_t> data);

// --- events ------------------------------------------------------------------

struct TimedEvent {
  std::uint32_t tick;
  std::uint8_t channel;  // 0..15
  std::uint8_t kind;     // 0x80, 0x90 or 0xB0
  std::uint8_t data1;    // note, or controller number
  std::uint8_t data2;    // velocity (ignored for note-off), or controller value
};

// Writes a whole CmdSequence: the delta table and, per channel, a note-on
// list, a note-off list and the controller lists. Events may come in any
// order. Fails when more than 256 distinct tick deltas are needed with the
// default one-byte delta indices (widen streams 320, 323 and 325 for more).
bool WriteSequence(ContainerWriter& w, double samplesPerTick, std::span<const TimedEvent> events,
                   std::string* error = nullptr);

}  // namespace ks
