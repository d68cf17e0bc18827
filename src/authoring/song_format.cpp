/*
 * Ties command codes to the keys, parameters and arguments used in song text, and stream formats
 * to field widths and scales. Each command that has parameters gets its own table, and kCommands
 * gathers these in code order, so that a code becomes a row by subtraction in Find. The Command
 * functions answer from that row, or with a neutral value for a code outside the range.
 * FieldWidth, IsSignedRead and FloatScale work from kElementTypes instead. All of it is constant
 * data, so no order of calls matters.
 */
#include "authoring/song_format.h"

#include <cstring>
#include <iterator>

namespace ks::authoring {
namespace {

constexpr ParamInfo kSynthParams[] = {{"masterGain", sMasterGain, 1.0}};
constexpr ParamInfo kChannelParams[] = {
    {"polyphony", sPolyphony, 1, 1, 8},
    {"pan", sPan, 0.5},
    {"volume", sVolume, 0.5},
};
constexpr ParamInfo kChannelFilterParams[] = {
    {"cutoff", sFilterCutoff, 0},
    {"resonance", sFilterResonance, 0},
    {"filterType", sFilterType, 0},
};
constexpr ParamInfo kChorusParams[] = {
    {"delayLow", sChorusDelayLow, 0},
    {"delayHigh", sChorusDelayHigh, 0},
    {"wet", sChorusWet, 0},
};
// Names are unique only within one command: "wet" here and in the chorus stand for different
// parameters, so a name must be looked up together with its command.
constexpr ParamInfo kEchoDelayParams[] = {
    {"echoTime", sEchoTime, 0},
    {"feedback", sEchoFeedback, 0},
    {"wet", sEchoWet, 0},
};
constexpr ParamInfo kDistortionParams[] = {{"mode", sDistortionMode, 0}, {"amount", sDistortionAmount, 0}};
constexpr ParamInfo kVocoderParams[] = {{"outputGain", sVocoderOutputGain, 0}, {"follow", sVocoderFollow, 0}};
constexpr ParamInfo kReverbParams[] = {
    {"mix", sReverbMix, 0},
    {"roomSize", sReverbRoomSize, 0},
    {"damping", sReverbDamping, 0},
    {"outputGain", sReverbOutputGain, 0},
};
constexpr ParamInfo kLayerParams[] = {
    {"type", sLayerType, 4},
    {"shape", sLayerShape, 0},
    {"glide", sLayerGlide, 0.2},
    {"fineTune", sLayerFineTune, 0},
    {"attack", sLayerAttack, 0.7},
    {"decay", sLayerDecay, 0.2},
    {"sustain", sLayerSustain, 0.3},
    {"release", sLayerRelease, 0.1},
    {"layerGain", sLayerGain, 0.4},
    {"tremoloOn", sTremoloOn, 0},
    {"tremoloWave", sTremoloWave, 0},
    {"tremoloRate", sTremoloRate, 480},
    {"vibratoOn", sVibratoOn, 0},
    {"vibratoWave", sVibratoWave, 7},
    {"vibratoRate", sVibratoRate, 480},
    {"vibratoDepth", sVibratoDepth, 0.01},
    {"filterResonance", sLayerFilterResonance, 0.2},
    {"filterCutoff", sLayerFilterCutoff, 0.5},
    {"filterMode", sLayerFilterMode, 2},
    {"filterFollow", sLayerFilterFollow, 1},
    {"transpose", sTranspose, 0},
    {"rootOffset", sRootOffset, 0},
};
constexpr ParamInfo kSamplePlayerParams[] = {
    {"rateScale", sRateScale, 168.56099},
    {"loopStart", sLoopStart, 0},
    {"loopEnd", sLoopEnd, 0},
    {"loopMode", sLoopMode, 0},
    {"source", sSource, 0},
};

// The span points at one of the constant tables above, which last as long as the program, so spans
// and keys handed out stay valid.
struct CommandText {
  const char* key;
  std::span<const ParamInfo> params;
  ArgumentInfo argument;
};

// Also the answer of CommandArgument for a code that isn't a command.
constexpr ArgumentInfo kIgnored{ArgumentRole::kIgnored, "argument", -1};
// A row whose argument has no upper limit, such as samplePlayer, passes -1 as max.
constexpr ArgumentInfo Index(const char* name, std::int64_t max) { return {ArgumentRole::kIndex, name, max}; }
constexpr ArgumentInfo Count(std::int64_t max) { return {ArgumentRole::kCount, "", max}; }

// Codes 47 to 65.
const CommandText kCommands[] = {
    {"synth", kSynthParams, kIgnored},
    {"channel", kChannelParams, Index("index", 15)},
    {"channelFilter", kChannelFilterParams, kIgnored},
    {"chorus", kChorusParams, kIgnored},
    {"echoDelay", kEchoDelayParams, kIgnored},
    {"distortion", kDistortionParams, kIgnored},
    {"vocoder", kVocoderParams, kIgnored},
    {"reverb", kReverbParams, kIgnored},
    {"patch", {}, Index("index", 7)},
    {"layer", kLayerParams, Index("index", 1)},
    // Any index above 1 is the third player; the exact number is kept.
    {"samplePlayer", kSamplePlayerParams, Index("index", -1)},
    {"compressedSample", {}, kIgnored},
    {"sequence", {}, kIgnored},
    {"sequenceChannel", {}, Index("channel", 15)},
    {"deltaTable", {}, Count(1024)},
    {"noteOnList", {}, Count(-1)},
    {"noteOffList", {}, Count(-1)},
    {"controllerReset", {}, kIgnored},
    {"controllerList", {}, Count(-1)},
};
// 65 - 47 + 1 makes 19 rows. This proves the count but not the order, so a new row must stand at
// the position of its code.
static_assert(std::size(kCommands) == kCmdControllerList - kCmdSynth + 1);

// The range test must come before the subtraction is used as an index. Code 48 gives row 1, the
// channel.
const CommandText* Find(int code) {
  if (code < kCmdSynth || code > kCmdControllerList) return nullptr;
  return &kCommands[code - kCmdSynth];
}

}  // namespace

// The bytes one field of the stream takes in this format, or 0 when the stream's kind of field
// can't be read with it. The element type is checked first because it indexes kElementTypes.
std::uint32_t FieldWidth(int stream, StreamFormat format) {
  if (format.elementType >= kElementTypeCount) return 0;
  const std::uint32_t width = kElementTypes[format.elementType].width;
  switch (StreamFieldKind(stream)) {
    case FieldKind::kInteger:
      if (format.readerKind == kReadUnsigned) return width;
      // A signed read counts only with a signed element type; with an unsigned one the result is
      // 0.
      if (format.readerKind == kReadSigned && IsSignedRead(format)) return width;
      return 0;
    case FieldKind::kFloat:
      return format.readerKind == kReadFloat1 ? width : 0;
    case FieldKind::kReference:
      // Always two bytes, whatever the width of the element type.
      return format.readerKind == kReadReference ? 2 : 0;
    case FieldKind::kNone:
    case FieldKind::kRaw:
      return 0;
  }
  return 0;
}

bool IsSignedRead(StreamFormat format) {
  return format.readerKind == kReadSigned &&
         (format.elementType == kElemI8 || format.elementType == kElemI16 || format.elementType == kElemI32);
}

// 0.0 means the type has no scale, either because it is out of range or because it isn't decoded
// by scaling, so test the result before dividing by it.
double FloatScale(std::uint8_t elementType) {
  if (elementType >= kElementTypeCount || kElementTypes[elementType].decode != ElementDecode::kScaled) return 0.0;
  return kElementTypes[elementType].step;
}

// An empty span has two meanings: an unknown code, or a command without parameters such as patch.
// CommandKey tells them apart, as it returns null only for the unknown code.
std::span<const ParamInfo> CommandParams(int code) {
  const CommandText* c = Find(code);
  return c != nullptr ? c->params : std::span<const ParamInfo>{};
}

const char* CommandKey(int code) {
  const CommandText* c = Find(code);
  return c != nullptr ? c->key : nullptr;
}

// Matches the whole key with its case; key must not be null, since strcmp reads it. 0 can stand
// for "not found" because the codes start at 47.
int CommandOfKey(const char* key) {
  for (int code = kCmdSynth; code <= kCmdControllerList; ++code)
    if (std::strcmp(kCommands[code - kCmdSynth].key, key) == 0) return code;
  return 0;
}

ArgumentInfo CommandArgument(int code) {
  const CommandText* c = Find(code);
  return c != nullptr ? c->argument : kIgnored;
}

}  // namespace ks::authoring
