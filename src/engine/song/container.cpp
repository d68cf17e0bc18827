/*
 * Turns the bytes of a song container into typed values. ParseContainerHeader has to succeed
 * first: it places the streams one after another behind the header and vets the reader kinds and
 * element types that later reads use as table indices without checking again. ReadField compares a
 * stream's reader with the field it fills and then calls ReadValue, while ReadRows calls ReadValue
 * directly and accepts whatever the header chose. Stream bytes are taken through TakeBytes, which
 * moves the cursor only after HasBytes agrees.
 */
#include "engine/song/container.h"

#include <cstring>
#include <utility>

#include "engine/dsp/fp.h"

namespace ks {
namespace {

// How each reader kind takes its value.
enum class ReadMode : std::uint8_t { kNothing, kUnsigned, kSigned, kDecoded, kReference };

struct ReaderShape {
  ReadMode mode;
  std::uint32_t elements;  // for the decoding readers
};

// Indexed by reader kind, so a row's position is its meaning. The element count also fixes the
// output size, one 4-byte word per element: kind 8 fills 24 bytes of the destination.
constexpr ReaderShape kReaders[kReaderKindCount] = {
    {ReadMode::kNothing, 0},    // 0
    {ReadMode::kUnsigned, 1},   // 1
    {ReadMode::kSigned, 1},     // 2
    {ReadMode::kDecoded, 1},    // 3
    {ReadMode::kDecoded, 3},    // 4
    {ReadMode::kDecoded, 4},    // 5
    {ReadMode::kDecoded, 4},    // 6
    {ReadMode::kDecoded, 2},    // 7
    {ReadMode::kDecoded, 6},    // 8
    {ReadMode::kReference, 1},  // 9
    {ReadMode::kNothing, 0},    // 10: bytes a command copies out itself
};

// Bounds the bytes one decoding read takes from the stream, not what it writes: six 2-byte
// elements take 12 bytes and produce 24.
constexpr std::size_t kMultiValueScratch = 16;

std::uint32_t LittleEndian(const std::uint8_t* bytes, std::uint32_t width) {
  std::uint32_t value = 0;
  // Assembling by shifts gives the same result on any host byte order: bytes 34 12 (hex) with
  // width 2 become 0x1234.
  for (std::uint32_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
  return value;
}

std::int32_t SignExtend(std::uint32_t raw, std::uint32_t width) {
  if (width == 0 || width >= 4) return static_cast<std::int32_t>(raw);
  const std::uint32_t sign = 1u << (8 * width - 1);
  // Needs the bits above the value to be zero. Flipping the sign bit and subtracting it spreads
  // the sign upward: for width 1, 0xFF becomes 0x7F, then 0x7F - 0x80 wraps to 0xFFFFFFFF, which
  // is -1, while 0x7F comes back as 127.
  return static_cast<std::int32_t>((raw ^ sign) - sign);
}

void StoreWord(std::uint8_t* destination, std::uint32_t word) { std::memcpy(destination, &word, 4); }

}  // namespace

std::string CountOf(std::uint64_t n, const char* noun, const char* plural) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + (plural != nullptr ? std::string(plural) : std::string(noun) + "s");
}

namespace {

std::string Bytes(std::uint64_t n) { return CountOf(n, "byte"); }

bool IsMultiValue(std::uint8_t kind) { return kReaders[kind].mode == ReadMode::kDecoded; }

// Bytes one read takes from the stream: kind 4 with a 2-byte element type takes 6.
std::uint32_t MultiValueBytes(std::uint8_t kind, std::uint8_t type) {
  return kReaders[kind].elements * kElementTypes[type].width;
}

}  // namespace

// Later calls are dropped so that the report keeps the original cause and the command running at
// that moment. A stream of -1 means the problem belongs to no single stream.
void Fail(LoaderState& state, int stream, std::uint64_t offset, std::string detail) {
  if (state.failed) return;
  state.failed = true;
  state.error.command = state.command;
  state.error.stream = stream;
  state.error.offset = offset;
  state.error.detail = std::move(detail);
}

bool ParseContainerHeader(LoaderState& state, std::span<const std::uint8_t> container) {
  state.container = container;
  const std::uint64_t size = container.size();
  if (size < kHeaderSize) {
    Fail(state, -1, size,
         "the file has " + Bytes(size) + ", fewer than the " + std::to_string(kHeaderSize) + " of the header");
    return false;
  }
  const std::uint8_t* bytes = container.data();

  std::uint64_t position = kHeaderSize;
  // The header is three arrays back to back: 329 two-byte lengths (bytes 0 to 657), 329 reader
  // kinds from 658 and 329 element types from 987, ending at 1,316. Streams carry no stored
  // offsets; each begins where the previous one ended, so one wrong length shifts all that follow.
  for (int s = 0; s < kStreamCount; ++s) {
    const std::uint32_t length = LittleEndian(bytes + 2 * s, 2);
    // A stream may end exactly at the end of the file, and bytes left over after the last stream
    // are accepted.
    if (position + length > size) {
      Fail(state, s, size,
           "of " + Bytes(length) + " runs from byte " + std::to_string(position) + " past the end of the file at byte " +
               std::to_string(size));
      return false;
    }
    // The header bounds the sum of the lengths well below 2^32.
    state.streamStart[s] = static_cast<std::uint32_t>(position);
    state.streamEnd[s] = static_cast<std::uint32_t>(position + length);
    state.cursor[s] = state.streamStart[s];
    state.valueOffset[s] = state.streamStart[s];
    position += length;
  }

  for (int s = 0; s < kStreamCount; ++s) {
    const std::uint8_t kind = bytes[kReaderKindsOffset + s];
    const std::uint8_t type = bytes[kElementTypesOffset + s];
    if (kind >= kReaderKindCount) {
      Fail(state, s, kReaderKindsOffset + s, "has reader kind " + std::to_string(kind) + ", which is not defined");
      return false;
    }
    if (type >= kElementTypeCount) {
      Fail(state, s, kElementTypesOffset + s, "has element type " + std::to_string(type) + ", which is not defined");
      return false;
    }
    // Refused even if no command ever reads the stream. With a 4-byte element type, kind 5 takes
    // 16 bytes and passes, while kind 8 would take 24 and fails.
    if (IsMultiValue(kind) && MultiValueBytes(kind, type) > kMultiValueScratch) {
      Fail(state, s, kReaderKindsOffset + s,
           "has reader kind " + std::to_string(kind) + " with element type " + std::to_string(type) + ", reading " +
               Bytes(MultiValueBytes(kind, type)) + " at once, more than 16");
      return false;
    }
    state.readerKinds[s] = kind;
    state.elementTypes[s] = type;
  }
  return true;
}

bool HasBytes(LoaderState& state, int stream, std::size_t n) {
  if (state.failed) return false;
  // The cursor never passes the stream's end, so this cannot wrap. Comparing n with what is left
  // also avoids an overflow that adding n to the cursor could cause.
  const std::size_t left = state.streamEnd[stream] - state.cursor[stream];
  if (n > left) {
    Fail(state, stream, state.streamEnd[stream],
         "ends at byte " + std::to_string(state.streamEnd[stream]) + ", " + Bytes(n - left) + " short");
    return false;
  }
  return true;
}

bool TakeBytes(LoaderState& state, int stream, std::size_t n, void* destination) {
  if (!HasBytes(state, stream, n)) return false;
  // With n of 0 the destination is not touched, so it may be null. The narrowing below loses
  // nothing, since n is at most the 32-bit remainder.
  if (n > 0) std::memcpy(destination, state.container.data() + state.cursor[stream], n);
  state.cursor[stream] += static_cast<std::uint32_t>(n);
  return true;
}

int ReadValue(LoaderState& state, int stream, void* destination) {
  if (state.failed) return -1;
  const std::uint8_t kind = state.readerKinds[stream];
  const std::uint8_t type = state.elementTypes[stream];
  const ElementTypeInfo& element = kElementTypes[type];
  auto* out = static_cast<std::uint8_t*>(destination);
  // Set before anything is taken, so an error found afterwards can name the byte where the value
  // began rather than the one after it.
  state.valueOffset[stream] = state.cursor[stream];

  switch (kReaders[kind].mode) {
    case ReadMode::kNothing:
      // Leaves the destination alone and produces 0 bytes, so ReadRows puts the next stream's
      // value in the same place.
      return 0;

    case ReadMode::kUnsigned: {
      std::uint8_t bytes[4] = {};
      if (!TakeBytes(state, stream, element.width, bytes)) return -1;
      // A full word is written whatever the element width, so a 1-byte value also clears the upper
      // three bytes of its field.
      StoreWord(out, LittleEndian(bytes, element.width));
      return 4;
    }

    case ReadMode::kSigned: {
      // Only the signed integer types are read; for any other the slot keeps
      // what it held and the stream does not move.
      if (!element.signedInteger) return 4;
      std::uint8_t bytes[4] = {};
      if (!TakeBytes(state, stream, element.width, bytes)) return -1;
      StoreWord(out, static_cast<std::uint32_t>(SignExtend(LittleEndian(bytes, element.width), element.width)));
      return 4;
    }

    case ReadMode::kDecoded: {
      const std::uint32_t count = kReaders[kind].elements;
      const std::uint32_t total = count * element.width;
      std::uint8_t scratch[kMultiValueScratch] = {};
      if (total > kMultiValueScratch) {  // the header refuses these; kept for states made by hand
        Fail(state, stream, kReaderKindsOffset + stream, "reads more than 16 bytes at once");
        return -1;
      }
      // All elements are taken in one step, so a stream that is too short leaves both the
      // destination and the cursor as they were.
      if (!TakeBytes(state, stream, total, scratch)) return -1;
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* group = scratch + i * element.width;
        std::uint32_t slot = 0;
        switch (element.decode) {
          // The element's bytes are still consumed; only the stored word is zero.
          case ElementDecode::kZero:
            break;
          case ElementDecode::kScaled: {
            const std::int32_t v = SignExtend(LittleEndian(group, element.width), element.width);
            const float f = F(static_cast<double>(v) * element.step);
            std::memcpy(&slot, &f, 4);
            break;
          }
          case ElementDecode::kHigh24:
            // The three bytes become the upper 24 bits of the word and the lowest 8 are zero: 01
            // 02 03 (hex) gives 0x03020100.
            slot = LittleEndian(group, 3) << 8;
            break;
          case ElementDecode::kBits:
            slot = LittleEndian(group, 4);
            break;
        }
        StoreWord(out + 4 * i, slot);
      }
      return static_cast<int>(4 * count);
    }

    case ReadMode::kReference: {
      std::uint8_t bytes[2] = {};
      if (!TakeBytes(state, stream, 2, bytes)) return -1;
      const std::uint32_t reference = LittleEndian(bytes, 2);
      // References count from 1, with 0 for null, so a reference equal to objectCount is valid and
      // means the newest object.
      if (reference > state.objectCount) {
        Fail(state, stream, state.valueOffset[stream],
             "at byte " + std::to_string(state.valueOffset[stream]) + ": object reference " + std::to_string(reference) +
                 ", but only " + CountOf(state.objectCount, "object") + " made so far");
        return -1;
      }
      const ObjectRecord* record = reference == 0 ? nullptr : &state.objects[reference - 1];
      // The slot receives an address inside state.objects, so that array must stay where it is for
      // as long as the pointer is used.
      std::memcpy(out, &record, sizeof record);
      return static_cast<int>(sizeof record);
    }
  }
  return 0;
}

int ReadRows(LoaderState& state, void* destination, std::span<const int> streams) {
  auto* out = static_cast<std::uint8_t*>(destination);
  int total = 0;
  for (int stream : streams) {
    const int produced = ReadValue(state, stream, out);
    // Values from earlier streams are already stored and their cursors have moved; a failure
    // undoes neither.
    if (produced < 0) return -1;
    out += produced;
    total += produced;
  }
  return total;
}

bool ReadField(LoaderState& state, int stream, void* field) {
  if (state.failed) return false;
  const std::uint8_t kind = state.readerKinds[stream];
  const std::uint8_t type = state.elementTypes[stream];
  // The field's kind follows from the stream's number, while the reader comes from the file, so
  // the two can disagree.
  const FieldKind fieldKind = StreamFieldKind(stream);
  const char* wanted = nullptr;
  bool kindFits = false;
  switch (fieldKind) {
    case FieldKind::kInteger:
      kindFits = kind == kReadUnsigned || kind == kReadSigned;
      wanted = "an integer field, which needs reader kind 1 or 2";
      break;
    case FieldKind::kFloat:
      kindFits = kind == kReadFloat1;
      wanted = "a float field, which needs reader kind 3";
      break;
    case FieldKind::kReference:
      kindFits = kind == kReadReference;
      wanted = "a reference field, which needs reader kind 9";
      break;
    case FieldKind::kNone:
    // kindFits stays false here, so reading such a stream as a field always fails.
    case FieldKind::kRaw:
      wanted = "no field";
      break;
  }
  if (!kindFits) {
    Fail(state, stream, kReaderKindsOffset + stream,
         "has reader kind " + std::to_string(kind) + ", which does not suit " + wanted);
    return false;
  }
  // The reader kind alone does not settle this: kind 3 decodes other element types too, and would
  // store their words as if they were floats.
  if (fieldKind == FieldKind::kFloat && !((type >= kElemF7 && type <= kElemF12) || type == kElemF32)) {
    Fail(state, stream, kElementTypesOffset + stream,
         "has element type " + std::to_string(type) + ", which does not suit a float field (7 to 12 or 14)");
    return false;
  }
  // A signed reader over a type that is not a signed integer also counts as success, and the field
  // keeps its earlier value.
  return ReadValue(state, stream, field) >= 0;
}

bool ReadFields(LoaderState& state, void* firstField, std::span<const int> streams) {
  auto* field = static_cast<std::uint8_t*>(firstField);
  for (int stream : streams) {
    if (!ReadField(state, stream, field)) return false;
    // The fixed step holds for integer and float fields, which fill one word each. A reference
    // fills a pointer-sized slot, so its stream does not belong in this list.
    field += 4;
  }
  return true;
}

}  // namespace ks
