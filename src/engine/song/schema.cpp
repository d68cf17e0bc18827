/*
 * Describes, for each stream from 256 up, what kind of field it feeds and which storage format it
 * has by default, and works out how many bytes a field takes in a given format. The stream lookups
 * index one compile-time table by stream number minus 256. FieldWidth combines the field kind from
 * that table with a format from its caller, which may differ from the default, and returns 0 for a
 * pairing that has no field width.
 */
#include "engine/song/schema.h"

#include "engine/song/commands.h"

namespace ks {
namespace {

// The field kind is fixed for a stream, while the format is only its default.
struct StreamInfo {
  FieldKind field;
  StreamFormat format;
};

// Each format pairs a reader with the element type it reads, and the two have to agree with the
// field as well: FieldWidth gives 0 for a signed reader on an element that is not a signed
// integer, and for a float field with a reader other than kReadFloat1.
constexpr StreamFormat kU8{kReadUnsigned, kElemU8};
constexpr StreamFormat kU16{kReadUnsigned, kElemU16};
constexpr StreamFormat kU32{kReadUnsigned, kElemU32};
constexpr StreamFormat kI8{kReadSigned, kElemI8};
constexpr StreamFormat kI16{kReadSigned, kElemI16};
constexpr StreamFormat kF7{kReadFloat1, kElemF7};
constexpr StreamFormat kF11{kReadFloat1, kElemF11};
constexpr StreamFormat kF32{kReadFloat1, kElemF32};
constexpr StreamFormat kRef{kReadReference, kElemNone};
constexpr StreamFormat kRawBytes{kReadRaw, kElemU8};

// Shorthand for the two number kinds; the reference and raw entries in the table are written out
// in full.
constexpr StreamInfo Int(StreamFormat f) { return {FieldKind::kInteger, f}; }
constexpr StreamInfo Flt(StreamFormat f) { return {FieldKind::kFloat, f}; }

// Streams 256..328 in order.
constexpr StreamInfo kSongStreams[] = {
    Flt(kF11),                                 // 256 masterGain
    Int(kU8),                                  // 257 polyphony
    Flt(kF11),                                 // 258 volume
    Flt(kF11),                                 // 259 pan
    Int(kU8),                                  // 260 keymap
    Int(kU8),                                  // 261 filterType
    Flt(kF7),                                  // 262 resonance
    Flt(kF7),                                  // 263 cutoff
    Flt(kF7),          Flt(kF7), Flt(kF7),     // 264..266 chorus
    Flt(kF7),          Flt(kF7), Flt(kF7),     // 267..269 echo
    Int(kU8),          Flt(kF7),               // 270..271 distortion
    Flt(kF7),          Flt(kF7),               // 272..273 vocoder
    Flt(kF7),          Flt(kF7), Flt(kF7), Flt(kF7),  // 274..277 reverb
    Int(kU8),          Int(kU8), Int(kU8),     // 278..280 oscOn 1..3
    Int(kU8),                                  // 281 filterFollow
    Int(kU8),                                  // 282 type
    Int(kU8),                                  // 283 filterMode
    Flt(kF7),                                  // 284 shape
    Flt(kF7),                                  // 285 glide
    Flt(kF7),                                  // 286 fineTune
    Flt(kF7),                                  // 287 layerGain
    Flt(kF7),          Flt(kF7), Flt(kF7), Flt(kF7),  // 288..291 attack..release
    Flt(kF7),                                  // 292 filterCutoff
    Flt(kF7),                                  // 293 filterResonance
    Int(kU8),          Int(kU8), Int(kU16),    // 294..296 tremolo
    Int(kU8),          Int(kU8), Int(kU16),    // 297..299 vibrato
    Flt(kF7),                                  // 300 vibratoDepth
    Int(kI16),         Int(kI16),              // 301..302 transpose, rootOffset
    Int(kU32),         Int(kU32),              // 303..304 bankOffset, bankLength
    Int(kU16),                                 // 305 textLength
    Int(kU32),                                 // 306 text word
    Int(kU8),                                  // 307 loopMode
    Int(kU32),         Int(kU32),              // 308..309 loopStart, loopEnd
    Flt(kF32),                                 // 310 rateScale
    {FieldKind::kReference, kRef},             // 311 source
    Int(kU32),         Int(kU32),              // 312..313 formatSize, dataSize
    {FieldKind::kRaw, kRawBytes},              // 314 format bytes
    {FieldKind::kRaw, kRawBytes},              // 315 data bytes
    Int(kU32),                                 // 316 samplesPerTick words
    Int(kU8),          Int(kU8), Int(kU8),     // 317..319 delta bytes
    Int(kU8),          Int(kI8), Int(kI8),     // 320..322 note-on
    Int(kU8),          Int(kI8),               // 323..324 note-off
    Int(kU8),          Int(kI8),               // 325..326 controller
    Int(kU8),                                  // 327 command code
    Int(kU16),                                 // 328 command argument
};
// Entries are found by position, so an added or dropped stream would shift those after it. This
// catches a wrong count, not two entries in the wrong order.
static_assert(sizeof(kSongStreams) / sizeof(kSongStreams[0]) == kStreamCount - 256);

}  // namespace

// Stream 256 maps to entry 0 and stream 328 to entry 72. Numbers outside the table give kNone,
// which FieldWidth turns into 0.
FieldKind StreamFieldKind(int stream) {
  if (stream < 256 || stream >= kStreamCount) return FieldKind::kNone;
  return kSongStreams[stream - 256].field;
}

StreamFormat DefaultStreamFormat(int stream) {
  if (stream < 256 || stream >= kStreamCount) return {kReadNothing, kElemNone};
  return kSongStreams[stream - 256].format;
}

// The sign is tested before the cast, as -1 would otherwise turn into 4294967295. An unknown code
// yields an empty string and not null, so callers can use the result as text without a check.
const char* CommandName(int code) {
  const CommandInfo* info = code < 0 ? nullptr : FindCommandInfo(static_cast<std::uint32_t>(code));
  return info != nullptr ? info->name : "";
}

std::uint32_t FieldWidth(int stream, StreamFormat format) {
  // elementType indexes kElementTypes on the next line, so it is checked before the field kind is
  // even looked at.
  if (format.elementType >= kElementTypeCount) return 0;
  const std::uint32_t width = kElementTypes[format.elementType].width;
  switch (StreamFieldKind(stream)) {
    case FieldKind::kInteger:
      if (format.readerKind == kReadUnsigned) return width;
      // A signed reader alone is not enough: the element must be a signed integer too.
      if (format.readerKind == kReadSigned && IsSignedRead(format)) return width;
      return 0;
    case FieldKind::kFloat:
      return format.readerKind == kReadFloat1 ? width : 0;
    // A reference is a 16-bit object number, so it takes 2 bytes and the width from the element
    // table is not used.
    case FieldKind::kReference:
      return format.readerKind == kReadReference ? 2 : 0;
    // These kinds have no fixed field size; 0 means that the stream cannot be read field by field.
    case FieldKind::kNone:
    case FieldKind::kRaw:
      return 0;
  }
  return 0;
}

// The order of the tests matters: the bound on elementType has to hold before the table is
// indexed.
bool IsSignedRead(StreamFormat format) {
  return format.readerKind == kReadSigned && format.elementType < kElementTypeCount &&
         kElementTypes[format.elementType].signedInteger;
}

// Returns 0.0 when no step applies, either because the element type is out of range or because it
// is not decoded by scaling. That is a marker and not a factor, so a caller has to test for it
// before multiplying.
double FloatScale(std::uint8_t elementType) {
  if (elementType >= kElementTypeCount || kElementTypes[elementType].decode != ElementDecode::kScaled) return 0.0;
  return kElementTypes[elementType].step;
}

}  // namespace ks
