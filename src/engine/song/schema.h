// The song format's numbers: command codes, stream numbers and the reader
// kinds and element types the format defines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks {

constexpr int kStreamCount = 329;
constexpr std::size_t kHeaderSize = 1316;
constexpr std::size_t kMaxStreamLength = 65535;

enum ReaderKindCode : std::uint8_t {
  kReadNothing = 0,
  kReadUnsigned = 1,
  kReadSigned = 2,
  kReadFloat1 = 3,
  kReadFloat3 = 4,
  kReadFloat4 = 5,
  kReadFloat4b = 6,
  kReadFloat2 = 7,
  kReadFloat6 = 8,
  kReadReference = 9,
  kReadRaw = 10,
};
constexpr int kReaderKindCount = 11;

enum ElementTypeCode : std::uint8_t {
  kElemNone = 0,
  kElemU8 = 1,
  kElemU16 = 2,
  kElemU32 = 3,
  kElemI8 = 4,
  kElemI16 = 5,
  kElemI32 = 6,
  kElemF7 = 7,    // i8 / 128
  kElemF8 = 8,    // i8 / 16
  kElemF9 = 9,    // i8 / 2
  kElemF10 = 10,  // i16 / 4096
  kElemF11 = 11,  // i16 / 256
  kElemF12 = 12,  // i16 / 16
  kElemF24 = 13,  // three high bytes of a float
  kElemF32 = 14,
};
constexpr int kElementTypeCount = 15;

// How each element type stores a value, for everything that reads or writes
// one (the loader, the container writer, the song text): its width in bytes,
// what a reader of floats makes of it, and for the scaled types the step
// (the value is the signed stored integer times step).
enum class ElementDecode : std::uint8_t {
  kZero,    // integers: a reader of floats gets 0
  kScaled,  // signed integer times step
  kHigh24,  // the three high bytes of a float
  kBits,    // a float's four bytes
};
struct ElementTypeInfo {
  std::uint32_t width;
  ElementDecode decode;
  double step;
  bool signedInteger;  // a signed reader sign-extends it
};
inline constexpr ElementTypeInfo kElementTypes[kElementTypeCount] = {
    {0, ElementDecode::kZero, 0.0, false},           // 0 none
    {1, ElementDecode::kZero, 0.0, false},           // 1 u8
    {2, ElementDecode::kZero, 0.0, false},           // 2 u16
    {4, ElementDecode::kZero, 0.0, false},           // 3 u32
    {1, ElementDecode::kZero, 0.0, true},            // 4 i8
    {2, ElementDecode::kZero, 0.0, true},            // 5 i16
    {4, ElementDecode::kZero, 0.0, true},            // 6 i32
    {1, ElementDecode::kScaled, 1.0 / 128, false},   // 7
    {1, ElementDecode::kScaled, 1.0 / 16, false},    // 8
    {1, ElementDecode::kScaled, 1.0 / 2, false},     // 9
    {2, ElementDecode::kScaled, 1.0 / 4096, false},  // 10
    {2, ElementDecode::kScaled, 1.0 / 256, false},   // 11
    {2, ElementDecode::kScaled, 1.0 / 16, false},    // 12
    {3, ElementDecode::kHigh24, 0.0, false},         // 13
    {4, ElementDecode::kBits, 0.0, false},           // 14
};

enum CommandCode : std::uint8_t {
  kCmdEnd = 0,
  kCmdSynth = 47,
  kCmdChannel = 48,
  kCmdChannelFilter = 49,
  kCmdChorus = 50,
  kCmdEchoDelay = 51,
  kCmdDistortion = 52,
  kCmdVocoder = 53,
  kCmdReverb = 54,
  kCmdPatch = 55,
  kCmdLayer = 56,
  kCmdSamplePlayer = 57,
  kCmdCompressedSample = 58,
  kCmdSequence = 59,
  kCmdSequenceChannel = 60,
  kCmdDeltaTable = 61,
  kCmdNoteOnList = 62,
  kCmdNoteOffList = 63,
  kCmdControllerReset = 64,
  kCmdControllerList = 65,
};

// Stream numbers, named by the parameter they carry.
enum StreamId : int {
  sMasterGain = 256,
  sPolyphony = 257,
  sVolume = 258,
  sPan = 259,
  sKeymap = 260,
  sFilterType = 261,
  sFilterResonance = 262,
  sFilterCutoff = 263,
  sChorusDelayLow = 264,
  sChorusDelayHigh = 265,
  sChorusWet = 266,
  sEchoTime = 267,
  sEchoFeedback = 268,
  sEchoWet = 269,
  sDistortionMode = 270,
  sDistortionAmount = 271,
  sVocoderOutputGain = 272,
  sVocoderFollow = 273,
  sReverbRoomSize = 274,
  sReverbMix = 275,
  sReverbDamping = 276,
  sReverbOutputGain = 277,
  sOscOn1 = 278,
  sOscOn2 = 279,
  sOscOn3 = 280,
  sLayerFilterFollow = 281,
  sLayerType = 282,
  sLayerFilterMode = 283,
  sLayerShape = 284,
  sLayerGlide = 285,
  sLayerFineTune = 286,
  sLayerGain = 287,
  sLayerAttack = 288,
  sLayerDecay = 289,
  sLayerSustain = 290,
  sLayerRelease = 291,
  sLayerFilterCutoff = 292,
  sLayerFilterResonance = 293,
  sTremoloOn = 294,
  sTremoloWave = 295,
  sTremoloRate = 296,
  sVibratoOn = 297,
  sVibratoWave = 298,
  sVibratoRate = 299,
  sVibratoDepth = 300,
  sTranspose = 301,
  sRootOffset = 302,
  sBankOffset = 303,
  sBankLength = 304,
  sTextLength = 305,
  sTextWord = 306,
  sLoopMode = 307,
  sLoopStart = 308,
  sLoopEnd = 309,
  sRateScale = 310,
  sSource = 311,
  sFormatSize = 312,
  sDataSize = 313,
  sFormatBytes = 314,
  sDataBytes = 315,
  sSamplesPerTick = 316,
  sDeltaByte0 = 317,
  sDeltaByte1 = 318,
  sDeltaByte2 = 319,
  sNoteOnDelta = 320,
  sNoteOnNote = 321,
  sNoteOnVelocity = 322,
  sNoteOffDelta = 323,
  sNoteOffNote = 324,
  sControllerDelta = 325,
  sControllerValue = 326,
  sCommandCode = 327,
  sCommandArgument = 328,
};

// What kind of field a stream fills; decides which reader kinds fit it.
enum class FieldKind : std::uint8_t { kNone, kInteger, kFloat, kReference, kRaw };

struct StreamFormat {
  std::uint8_t readerKind;
  std::uint8_t elementType;
};

// The field kind of every song stream (kNone for streams 0..255).
FieldKind StreamFieldKind(int stream);
// The reader kind and element type the format uses by default for a stream.
StreamFormat DefaultStreamFormat(int stream);
// "CmdLayer" for 56, "" for codes without a handler.
const char* CommandName(int code);

// Bytes one field value takes from a stream under the given format (0 when
// the reader stores nothing or reads a zero-width element).
std::uint32_t FieldWidth(int stream, StreamFormat format);
// Whether an integer stream's elements are sign-extended.
bool IsSignedRead(StreamFormat format);
// The step of a float element type that stores a scaled integer, or 0.
double FloatScale(std::uint8_t elementType);

}  // namespace ks
