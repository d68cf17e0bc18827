// The song format's commands, described once: where each may appear, what
// its argument means, and the parameters it reads first, in reading order,
// with their names in the song text, their defaults and their limits. The
// loader, the song text's compiler and dumper and the README's parameter
// reference all read this table; adding a parameter is one row here (and a
// field in the record it fills).
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "engine/song/schema.h"

namespace ks {

// The kind of object a handler hands to its nested list. Pass-through
// commands hand on whatever they got, so the kind travels with the pointer.
enum class ContextKind : std::uint8_t { kNone, kSynth, kChannel, kPatch, kLayer, kSamplePlayer, kSequence };

// A name the song text may give an integer value by.
struct NamedValue {
  const char* name;
  std::int64_t value;
};

// One record field filled from one stream.
struct ParamInfo {
  const char* name;
  int stream;
  // What the song text writes when the parameter is left out.
  double defaultValue;
  const char* about;
  // Inclusive limits on an unsigned integer field, checked by the loader
  // and the compiler; none when min > max.
  std::int64_t min = 1;
  std::int64_t max = 0;
  // Names for values, which `dump` writes instead of the numbers.
  std::span<const NamedValue> names = {};
};

// The name of a value, or null; the value of a name, or nothing.
const char* NameOfValue(std::span<const NamedValue> names, std::int64_t value);
std::optional<std::int64_t> ValueOfName(std::span<const NamedValue> names, std::string_view name);

// How a command's argument appears in the text.
enum class ArgumentRole : std::uint8_t {
  kIgnored,  // "argument", left out when 0
  kIndex,    // an index or channel under its own name
  kCount,    // the number of rows of its list
};
struct ArgumentInfo {
  ArgumentRole role;
  const char* name;  // for kIndex
  std::int64_t max;  // for kIndex and kCount: the largest allowed, or -1 for no limit
};

struct CommandInfo {
  const char* name;  // "CmdLayer"
  const char* key;   // "layer", its key in the song text
  bool anyContext;   // the context is ignored or handed on unread
  ContextKind takes;
  ArgumentInfo argument;
  std::span<const ParamInfo> params;
  const char* about;
  // The song text's keys for the values read after the parameters, and
  // what they hold.
  std::span<const char* const> moreKeys;
  const char* more;
};

// Limits a song may not pass: the records hold this many.
constexpr std::int64_t kMaxChannelIndex = 15;
constexpr std::int64_t kMaxPatchIndex = 7;
constexpr std::int64_t kMaxLayerIndex = 1;
constexpr std::int64_t kMaxPolyphony = 8;
constexpr std::int64_t kMaxDeltaTable = 1024;
// One word fewer than a layer's text holds, so the text always ends with a zero.
constexpr std::int64_t kMaxTextWords = 4095;

// Layer types: the oscillator group's waveforms, and the other sources.
inline constexpr NamedValue kLayerTypeNames[] = {
    {"triangle", 0}, {"square", 1}, {"saw", 2},   {"random", 3}, {"pulse", 4},
    {"sample", 5},   {"pluck", 6},  {"ramp", 7},  {"bank", 8},   {"speech", 9},
};

// Channel filter responses; any other code passes the sound unchanged.
inline constexpr NamedValue kFilterTypeNames[] = {{"lowPass", 0}, {"highPass", 1}, {"bandPass", 2}, {"notch", 3}};

inline constexpr ParamInfo kSynthParams[] = {
    {"masterGain", sMasterGain, 1.0, "gain of the sum of all channels before the final clip"},
};
inline constexpr ParamInfo kChannelParams[] = {
    {"polyphony", sPolyphony, 1, "voices the channel plays at once", 1, kMaxPolyphony},
    {"pan", sPan, 0.5, "stereo position: 0 left, 1 right; pulled back into 0 to 1"},
    {"volume", sVolume, 0.5, "channel volume"},
};
inline constexpr ParamInfo kChannelFilterParams[] = {
    {"cutoff", sFilterCutoff, 0, "cutoff on an exponential scale, 0 to 1"},
    {"resonance", sFilterResonance, 0, "resonance on an exponential scale, 0 to 1"},
    {"filterType", sFilterType, 0, "the response: lowPass, highPass, bandPass, notch", 1, 0, kFilterTypeNames},
};
inline constexpr ParamInfo kChorusParams[] = {
    {"delayLow", sChorusDelayLow, 0, "delay at the bottom of the sweep, in units of 4096 frames (1: 93 ms)"},
    {"delayHigh", sChorusDelayHigh, 0, "delay at the top of the sweep, in units of 4096 frames (1: 93 ms)"},
    {"wet", sChorusWet, 0, "gain of the delayed signal added to the dry one"},
};
inline constexpr ParamInfo kEchoDelayParams[] = {
    {"echoTime", sEchoTime, 0, "delay in seconds, 0 to 1"},
    {"feedback", sEchoFeedback, 0, "share of the echo fed back into the line"},
    {"wet", sEchoWet, 0, "share of the echo in the output"},
};
inline constexpr ParamInfo kDistortionParams[] = {
    {"mode", sDistortionMode, 0, "curve: 0 power-arctangent, 1 hard clip, 2 soft knee, 3 cubic, others none"},
    {"amount", sDistortionAmount, 0, "shape of the curve"},
};
inline constexpr ParamInfo kVocoderParams[] = {
    {"outputGain", sVocoderOutputGain, 0, "gain of the band sum (times 30)"},
    {"follow", sVocoderFollow, 0, "speed of the band envelope followers"},
};
inline constexpr ParamInfo kReverbParams[] = {
    {"mix", sReverbMix, 0, "wet share of the output"},
    {"roomSize", sReverbRoomSize, 0, "comb feedback: the length of the tail"},
    {"damping", sReverbDamping, 0, "low-pass damping inside the combs"},
    {"outputGain", sReverbOutputGain, 0, "gain of the wet signal"},
};
// In the order of the layer record's fields from type to rootOffset.
inline constexpr ParamInfo kLayerParams[] = {
    {"type", sLayerType, 4,
     "what sounds: the oscillators' waveform (triangle, square, saw, smooth random, pulse, falling ramp; they "
     "sound an octave below the note, note 69 at 220 Hz), the compressed sample, a plucked string, the bank "
     "sample or speech",
     1, 0, kLayerTypeNames},
    {"shape", sLayerShape, 0, "pulse width, or the plucked string's blend"},
    {"glide", sLayerGlide, 0.2, "portamento speed"},
    {"fineTune", sLayerFineTune, 0, "pitch offset in semitones"},
    {"attack", sLayerAttack, 0.7,
     "how fast the note rises from silence: 0.01 takes 3 s, 0.1 0.29 s, 0.5 0.05 s, above 0.9 at once; 0 never "
     "rises (silent)"},
    {"decay", sLayerDecay, 0.2,
     "how fast it then falls toward the sustain level: the gap shrinks by e in 0.63 s at 0.1, 0.11 s at 0.5; 0 "
     "holds full level"},
    {"sustain", sLayerSustain, 0.3, "the level held while the key is down, 0 to 1 of full"},
    {"release", sLayerRelease, 0.1,
     "how fast it fades after the note-off, from full level: 1.35 s at 0.1, 0.33 s at 0.5; 0 takes 23 s"},
    {"layerGain", sLayerGain, 0.4, "output gain of the layer"},
    {"tremoloOn", sTremoloOn, 0, "nonzero switches the tremolo on"},
    {"tremoloWave", sTremoloWave, 0, "tremolo waveform (as type 0 to 7)"},
    {"tremoloRate", sTremoloRate, 480, "tremolo rate in cycles per minute (480: 8 Hz)"},
    {"vibratoOn", sVibratoOn, 0, "nonzero switches the vibrato on"},
    {"vibratoWave", sVibratoWave, 7, "vibrato waveform (as type 0 to 7)"},
    {"vibratoRate", sVibratoRate, 480, "vibrato rate in cycles per minute (480: 8 Hz)"},
    {"vibratoDepth", sVibratoDepth, 0.01, "vibrato depth"},
    {"filterResonance", sLayerFilterResonance, 0.2, "resonance of the layer filter"},
    {"filterCutoff", sLayerFilterCutoff, 0.5, "cutoff of the layer filter"},
    {"filterMode", sLayerFilterMode, 2, "low-pass: 0 off, 1 one stage, others two stages (the default)"},
    {"filterFollow", sLayerFilterFollow, 1, "nonzero: the cutoff follows the layer's loudness"},
    {"transpose", sTranspose, 0, "semitones added to the note"},
    {"rootOffset", sRootOffset, 0, "further semitones, for bank samples (type 8)"},
};
// In the order of the sample player record's fields.
inline constexpr ParamInfo kSamplePlayerParams[] = {
    {"rateScale", sRateScale, 168.56099, "samples per cycle of the recorded pitch (168.561: note 60 at 44,100 Hz)"},
    {"loopStart", sLoopStart, 0, "first sample of the loop"},
    {"loopEnd", sLoopEnd, 0, "end of the loop"},
    {"loopMode", sLoopMode, 0, "0 none, 1 forward, 2 ping-pong"},
    {"source", sSource, 0, "the compressed sample player 0 plays: 1 for the first one made, 0 none"},
};

inline constexpr const char* kChannelKeys[] = {"keymap"};
inline constexpr const char* kLayerKeys[] = {"oscOn", "text", "textWords", "bankOffset", "bankLength"};
inline constexpr const char* kCompressedSampleKeys[] = {"format", "data"};
inline constexpr const char* kSequenceKeys[] = {"samplesPerTick", "samplesPerTickWords"};
inline constexpr const char* kDeltaTableKeys[] = {"deltas", "deltaBytes"};
inline constexpr const char* kEventListKeys[] = {"events"};

namespace command_rows {
constexpr ArgumentInfo kIgnored{ArgumentRole::kIgnored, "argument", -1};
constexpr ArgumentInfo Index(const char* name, std::int64_t max) { return {ArgumentRole::kIndex, name, max}; }
constexpr ArgumentInfo Count(std::int64_t max) { return {ArgumentRole::kCount, "", max}; }
constexpr ContextKind kAnywhere = ContextKind::kNone;
}  // namespace command_rows

// Codes 47 to 65; every other code has no handler.
inline constexpr CommandInfo kCommandTable[] = {
    {"CmdSynth", "synth", true, command_rows::kAnywhere, command_rows::kIgnored, kSynthParams,
     "builds a new synth and replaces the song's; its list configures the synth", {}, ""},
    {"CmdChannel", "channel", false, ContextKind::kSynth, command_rows::Index("index", kMaxChannelIndex),
     kChannelParams, "configures one of the 16 channels", kChannelKeys, "`keymap`: 12 patch indices (0 to 7), one per octave"},
    {"CmdChannelFilter", "channelFilter", false, ContextKind::kChannel, command_rows::kIgnored,
     kChannelFilterParams, "switches the channel's filter on", {}, ""},
    {"CmdChorus", "chorus", false, ContextKind::kChannel, command_rows::kIgnored, kChorusParams,
     "switches the channel's chorus on", {}, ""},
    {"CmdEchoDelay", "echoDelay", false, ContextKind::kChannel, command_rows::kIgnored, kEchoDelayParams,
     "switches the channel's echo on", {}, ""},
    {"CmdDistortion", "distortion", false, ContextKind::kChannel, command_rows::kIgnored, kDistortionParams,
     "switches the channel's waveshaper on", {}, ""},
    {"CmdVocoder", "vocoder", false, ContextKind::kChannel, command_rows::kIgnored, kVocoderParams,
     "switches the channel's vocoder on: the second layer's sound shapes the first's", {}, ""},
    {"CmdReverb", "reverb", false, ContextKind::kChannel, command_rows::kIgnored, kReverbParams,
     "switches the channel's reverb on", {}, ""},
    {"CmdPatch", "patch", false, ContextKind::kChannel, command_rows::Index("index", kMaxPatchIndex), {},
     "one of the channel's 8 instruments; only the layers its list configures sound", {}, ""},
    {"CmdLayer", "layer", false, ContextKind::kPatch, command_rows::Index("index", kMaxLayerIndex), kLayerParams,
     "configures one of the patch's two layers", kLayerKeys,
     "`oscOn`: switches of oscillators 2 to 4; `text` (type 9: what it speaks, or `textWords`); `bankOffset`, "
     "`bankLength` (type 8: the bank bytes it plays)"},
    // Any index above 1 is the third player; the exact number is kept.
    {"CmdSamplePlayer", "samplePlayer", false, ContextKind::kLayer, command_rows::Index("index", -1),
     kSamplePlayerParams, "configures a layer's sample player: 0 compressed sample, 1 bank, 2 and above speech", {}, ""},
    {"CmdCompressedSample", "compressedSample", true, command_rows::kAnywhere, command_rows::kIgnored, {},
     "a compressed sample, decoded once and kept as an object", kCompressedSampleKeys,
     "`format` and `data`: its bytes, as `!!binary`"},
    {"CmdSequence", "sequence", true, command_rows::kAnywhere, command_rows::kIgnored, {},
     "builds a new sequence and replaces the song's", kSequenceKeys,
     "`samplesPerTick`: the length of a tick in frames (or `samplesPerTickWords`)"},
    {"CmdSequenceChannel", "sequenceChannel", true, command_rows::kAnywhere,
     command_rows::Index("channel", kMaxChannelIndex), {}, "the channel the event lists in its list are for", {}, ""},
    {"CmdDeltaTable", "deltaTable", true, command_rows::kAnywhere, command_rows::Count(kMaxDeltaTable), {},
     "the tick deltas the event lists pick from", kDeltaTableKeys,
     "`deltas`: up to 1024 (or `deltaBytes`: rows of 3 bytes)"},
    {"CmdNoteOnList", "noteOnList", false, ContextKind::kSequence, command_rows::Count(-1), {},
     "note-ons of the current channel", kEventListKeys,
     "`events`: rows of [delta index, note change, velocity change]"},
    {"CmdNoteOffList", "noteOffList", false, ContextKind::kSequence, command_rows::Count(-1), {},
     "note-offs of the current channel", kEventListKeys, "`events`: rows of [delta index, note change]"},
    {"CmdControllerReset", "controllerReset", true, command_rows::kAnywhere, command_rows::kIgnored, {},
     "the next controller list is for controller 0", {}, ""},
    {"CmdControllerList", "controllerList", false, ContextKind::kSequence, command_rows::Count(-1), {},
     "changes of one controller, the next in turn", kEventListKeys,
     "`events`: rows of [delta index, value change]"},
};
static_assert(std::size(kCommandTable) == kCmdControllerList - kCmdSynth + 1);

// The row of a command code; null for codes without a handler.
constexpr const CommandInfo* FindCommandInfo(std::uint32_t code) {
  if (code < kCmdSynth || code > kCmdControllerList) return nullptr;
  return &kCommandTable[code - kCmdSynth];
}
// The command of a text key, or 0.
int CommandOfKey(std::string_view key);

// What is wrong with an argument, or "" when it is fine. The loader and the
// compiler say the same.
std::string ArgumentProblem(const CommandInfo& command, std::int64_t argument);
// What is wrong with a parameter's value, or "".
std::string ParamProblem(const ParamInfo& param, std::int64_t value);

}  // namespace ks
