/*
 * Checks how typed values are read from the numbered streams of a song container. A test gives a
 * stream its reader kind and element type through ContainerWriter, appends raw bytes, finishes the
 * container and turns it into a state with ParsedState, then calls ReadValue, ReadRows, TakeBytes
 * or ReadField on that state. The state holds a cursor per stream and one failure record, so the
 * order of reads matters: reads move the cursor on, and after a failure later reads fail too.
 * Tests that provoke a failure therefore do it after their successful reads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/song/container.h"
#include "song_test_support.h"

namespace ks::test {
namespace {

// Fills slots before a read, so that a slot the reader skipped can be told from one it set to
// zero.
constexpr std::uint32_t kUntouched = 0xDEADBEEFu;
constexpr int kStream = 300;

// `produced` counts output bytes and `consumed` stream bytes, and neither follows from the other:
// three floats of type 7 fill 12 bytes from 3, while a signed reader on an unsigned type reports 4
// yet takes no byte and writes no slot.
struct ReaderCase {
  const char* name;
  std::uint8_t kind;
  std::uint8_t type;
  std::vector<std::uint8_t> bytes;
  int produced;
  std::vector<std::uint32_t> slots;  // the words the read leaves, from the first
  std::uint32_t consumed;
};

// Multi-byte values are little-endian. Scaled types divide a signed integer by a power of two: E8
// under type 8 is -24, and -24 / 16 = -1.5; 00 01 under type 11 is 256, and 256 / 256 = 1. Type 13
// gives the float reader its top three bytes, so 80 3F 40 becomes 403F8000.
const std::vector<ReaderCase> kReaderCases = {
    {"unsigned raw byte of a scaled type", 1, 7, {0x80}, 4, {0x80}, 1},
    {"unsigned 24-bit of a float-high-bytes type", 1, 13, {0x01, 0x02, 0x03}, 4, {0x030201}, 3},
    {"unsigned float bit pattern", 1, 14, {0x00, 0x00, 0x80, 0x3F}, 4, {0x3F800000}, 4},
    {"unsigned zero-extends a signed type", 1, 5, {0xFF, 0xFF}, 4, {0xFFFF}, 2},
    {"unsigned type 0 stores zero", 1, 0, {}, 4, {0}, 0},
    {"signed byte FF is -1", 2, 4, {0xFF}, 4, {0xFFFFFFFFu}, 1},
    {"signed 16-bit FF 7F", 2, 5, {0xFF, 0x7F}, 4, {32767}, 2},
    {"signed 16-bit 00 80", 2, 5, {0x00, 0x80}, 4, {static_cast<std::uint32_t>(-32768)}, 2},
    {"signed 32-bit", 2, 6, {0xFE, 0xFF, 0xFF, 0xFF}, 4, {static_cast<std::uint32_t>(-2)}, 4},
    {"signed reader on an unsigned type reads nothing", 2, 1, {0x05}, 4, {kUntouched}, 0},
    {"signed reader on a scaled type reads nothing", 2, 7, {0x05}, 4, {kUntouched}, 0},
    {"float byte 80 is -1", 3, 7, {0x80}, 4, {Bits(-1.0f)}, 1},
    {"float byte 7F", 3, 7, {0x7F}, 4, {Bits(0.9921875f)}, 1},
    {"float /16", 3, 8, {0xE8}, 4, {Bits(-1.5f)}, 1},
    {"float /2", 3, 9, {0x03}, 4, {Bits(1.5f)}, 1},
    {"float /4096", 3, 10, {0x00, 0x10}, 4, {Bits(1.0f)}, 2},
    {"float 00 01 is 1", 3, 11, {0x00, 0x01}, 4, {Bits(1.0f)}, 2},
    {"float /16 wide", 3, 12, {0x18, 0x00}, 4, {Bits(1.5f)}, 2},
    {"float of an unsigned byte is 0", 3, 1, {0x7F}, 4, {0}, 1},
    {"float of a signed 32-bit is 0", 3, 6, {1, 2, 3, 4}, 4, {0}, 4},
    {"float high bytes", 3, 13, {0x80, 0x3F, 0x40}, 4, {0x403F8000}, 3},
    {"float as stored", 3, 14, {0x00, 0x00, 0xC0, 0x3F}, 4, {Bits(1.5f)}, 4},
    {"three floats", 4, 7, {0x40, 0xC0, 0x00}, 12, {Bits(0.5f), Bits(-0.5f), 0}, 3},
    {"four floats", 5, 14, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0x80, 0xBF}, 16,
     {Bits(1.0f), Bits(2.0f), 0, Bits(-1.0f)}, 16},
    {"four floats, second reader", 6, 11, {0x00, 0x01, 0x80, 0x00, 0, 0, 0, 0xFF}, 16,
     {Bits(1.0f), Bits(0.5f), 0, Bits(-1.0f)}, 8},
    {"two floats", 7, 9, {0x02, 0xFE}, 8, {Bits(1.0f), Bits(-1.0f)}, 2},
    {"six zero floats of unsigned 16-bit", 8, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 24, {0, 0, 0, 0, 0, 0}, 12},
    {"nothing", 0, 7, {0x11}, 0, {}, 0},
    {"raw bytes are left for the command", 10, 1, {0x11}, 0, {}, 0},
};

TEST(ReadValue, EachReaderKindDecodesAsItsTableSays) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.name);
    ContainerWriter w;
    w.SetFormat(kStream, c.kind, c.type);
    w.Raw(kStream, c.bytes);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(w.Finish(bytes));
    auto state = ParsedState(bytes);

    // The longest read in the table fills six slots, so at least two keep the marker and would
    // show a write past the end.
    std::uint32_t slots[8];
    std::fill(std::begin(slots), std::end(slots), kUntouched);
    EXPECT_EQ(ReadValue(*state, kStream, slots), c.produced);
    EXPECT_FALSE(state->failed) << state->error.Text();
    // A cursor starts at its stream's start, not at zero, so the difference is the number of bytes
    // taken.
    EXPECT_EQ(state->cursor[kStream] - state->streamStart[kStream], c.consumed);
    for (std::size_t i = 0; i < 8; ++i) {
      // Slots beyond the expected list must still hold the marker, which also covers rows with an
      // empty list.
      const std::uint32_t expected = i < c.slots.size() ? c.slots[i] : kUntouched;
      EXPECT_EQ(slots[i], expected) << "slot " << i;
    }
  }
}

TEST(ReadValue, SlotsAreWrittenWholeWithoutAlignment) {
  ContainerWriter w;
  w.SetFormat(kStream, kReadFloat1, kElemF11);
  w.Raw(kStream, std::vector<std::uint8_t>{0x00, 0x02});
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(w.Finish(bytes));
  auto state = ParsedState(bytes);
  // The value goes to bytes 1 to 4, an odd offset; bytes 0 and 5 are guards on either side of it.
  std::uint8_t buffer[9] = {};
  ASSERT_EQ(ReadValue(*state, kStream, buffer + 1), 4);
  float value;
  // Copied out because reading a float through a misaligned pointer is undefined. The stored 00 02
  // is 512, and 512 / 256 = 2.
  std::memcpy(&value, buffer + 1, 4);
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[5], 0);
}

// A list of 300 (kind 0), 301 (integer) and 302 (float): the integer lands
// in the first slot because kind 0 produced nothing.
TEST(ReadRows, ReadersThatProduceNothingLeaveTheirSlotToTheNextStream) {
  for (std::uint8_t emptyKind : {std::uint8_t{kReadNothing}, std::uint8_t{kReadRaw}}) {
    SCOPED_TRACE(int{emptyKind});
    ContainerWriter w;
    w.SetFormat(300, emptyKind, kElemU8);
    w.SetFormat(301, kReadUnsigned, kElemU16);
    w.SetFormat(302, kReadFloat1, kElemF7);
    // Gives the first stream a byte that could be read, so the unmoved cursor checked at the end
    // means something.
    w.Raw(300, std::vector<std::uint8_t>{0x99});
    w.Raw(301, std::vector<std::uint8_t>{0x34, 0x12});
    w.Raw(302, std::vector<std::uint8_t>{0x40});
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(w.Finish(bytes));
    auto state = ParsedState(bytes);

    std::uint32_t slots[3] = {kUntouched, kUntouched, kUntouched};
    const int rows[] = {300, 301, 302};
    // Each value lands where the byte counts returned so far add up to: 0 for the first stream,
    // then 4 and 4, hence 8 in all and a third slot left alone.
    EXPECT_EQ(ReadRows(*state, slots, rows), 8);
    EXPECT_EQ(slots[0], 0x1234u);
    EXPECT_EQ(slots[1], Bits(0.5f));
    EXPECT_EQ(slots[2], kUntouched);
    EXPECT_EQ(state->cursor[300], state->streamStart[300]);
  }
}

// Rows share the stream's cursor, so naming a stream twice continues where the first read stopped.
// The third value stays unread, which the final cursor of 8 bytes confirms.
TEST(ReadRows, TheSameStreamTwiceReadsTwoSuccessiveValues) {
  ContainerWriter w;
  w.SetFormat(316, kReadUnsigned, kElemU32);
  w.Int(316, 0x11223344);
  w.Int(316, 0x55667788);
  w.Int(316, 0x99);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(w.Finish(bytes));
  auto state = ParsedState(bytes);
  std::uint32_t words[2] = {};
  const int rows[] = {316, 316};
  EXPECT_EQ(ReadRows(*state, words, rows), 8);
  EXPECT_EQ(words[0], 0x11223344u);
  EXPECT_EQ(words[1], 0x55667788u);
  EXPECT_EQ(state->cursor[316] - state->streamStart[316], 8u);
}

TEST(ReadValue, ReferencesAreOneBasedAndBoundedByTheObjectsMade) {
  ContainerWriter w;
  w.SetFormat(sSource, kReadReference, kElemU8);  // the element type does not matter
  w.Ref(sSource, 0);
  w.Ref(sSource, 1);
  w.Ref(sSource, 2);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(w.Finish(bytes));
  auto state = ParsedState(bytes);
  // The state only points at this array, and objectCount, not the array's size, sets how far a
  // reference may reach.
  ObjectRecord objects[kMaxObjects] = {};
  state->objects = objects;
  state->objectCount = 1;

  // Starts out non-null, so the null expected for reference 0 must have been written by the read.
  const ObjectRecord* record = &objects[5];
  EXPECT_EQ(ReadValue(*state, sSource, &record), static_cast<int>(sizeof record));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(ReadValue(*state, sSource, &record), static_cast<int>(sizeof record));
  EXPECT_EQ(record, &objects[0]);
  // Two references took four bytes although the stream's element type is a single byte: a
  // reference has its own width of two.
  EXPECT_EQ(state->cursor[sSource] - state->streamStart[sSource], 4u);

  // Reference 2 would mean objects[1], but one object exists. The error offset is where the bad
  // reference begins, 4 bytes into the stream.
  EXPECT_EQ(ReadValue(*state, sSource, &record), -1);
  ASSERT_TRUE(state->failed);
  EXPECT_EQ(state->error.stream, sSource);
  EXPECT_EQ(state->error.offset, state->streamStart[sSource] + 4);
  EXPECT_EQ(state->error.detail, "at byte " + std::to_string(state->streamStart[sSource] + 4) +
                                     ": object reference 2, but only 1 object made so far");
}

TEST(TakeBytes, CopiesAndRefusesToReadPastTheStream) {
  ContainerWriter w;
  w.Raw(sDataBytes, std::vector<std::uint8_t>{1, 2, 3});
  w.Raw(sCommandCode, std::vector<std::uint8_t>{9});  // a later stream, right after it
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(w.Finish(bytes));
  auto state = ParsedState(bytes);

  std::uint8_t out[4] = {};
  EXPECT_TRUE(TakeBytes(*state, sDataBytes, 2, out));
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // One byte is left and two are asked for. The limit is the end of this stream, even though the
  // next stream's byte follows directly.
  EXPECT_FALSE(TakeBytes(*state, sDataBytes, 2, out));
  EXPECT_EQ(out[2], 0) << "a short read copies nothing";
  EXPECT_EQ(state->error.Text(),
            "test: stream 315 ends at byte " + std::to_string(state->streamEnd[sDataBytes]) + ", 1 byte short");
  // After the first problem every read fails.
  std::uint32_t slot = 0;
  // This stream still has its byte; the read fails because the state has already failed, and the
  // slot is not written.
  EXPECT_EQ(ReadValue(*state, sCommandCode, &slot), -1);
  EXPECT_EQ(slot, 0u);
}

TEST(ReadField, RefusesAReaderThatDoesNotSuitTheField) {
  struct Case {
    int stream;
    std::uint8_t kind;
    std::uint8_t type;
    std::uint64_t offset;  // the header byte at fault
    const char* detail;
  };
  // The error points into the container header, where the reader kind of stream n is at byte 658 +
  // n and its element type at 987 + n. ReadField is stricter than ReadValue here: types 13 and 2
  // under a float reader decode to something in ReadValue but are refused for a float field.
  const Case cases[] = {
      {sPolyphony, kReadFloat1, kElemF7, 658 + sPolyphony,
       "has reader kind 3, which does not suit an integer field, which needs reader kind 1 or 2"},
      {sPan, kReadUnsigned, kElemU8, 658 + sPan, "has reader kind 1, which does not suit a float field, which needs reader kind 3"},
      {sPan, kReadFloat3, kElemF7, 658 + sPan, "has reader kind 4, which does not suit a float field, which needs reader kind 3"},
      {sPan, kReadFloat1, kElemF24, 987 + sPan,
       "has element type 13, which does not suit a float field (7 to 12 or 14)"},
      {sPan, kReadFloat1, kElemU16, 987 + sPan, "has element type 2, which does not suit a float field (7 to 12 or 14)"},
      {sSource, kReadUnsigned, kElemU16, 658 + sSource,
       "has reader kind 1, which does not suit a reference field, which needs reader kind 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    ContainerWriter w;
    w.SetFormat(c.stream, c.kind, c.type);
    w.Raw(c.stream, std::vector<std::uint8_t>{0, 0, 0, 0});
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(w.Finish(bytes));
    auto state = ParsedState(bytes);
    std::uint64_t field = 0;
    EXPECT_FALSE(ReadField(*state, c.stream, &field));
    EXPECT_EQ(state->error.stream, c.stream);
    EXPECT_EQ(state->error.offset, c.offset);
    EXPECT_EQ(state->error.detail, c.detail);
    // The format is refused before any stream byte is taken.
    EXPECT_EQ(state->cursor[c.stream], state->streamStart[c.stream]);
  }
}

TEST(ReadField, AcceptsEveryReaderThatSuitsTheField) {
  struct Case {
    int stream;
    std::uint8_t kind;
    std::uint8_t type;
  };
  const Case cases[] = {
      {sPolyphony, kReadUnsigned, kElemU32}, {sPolyphony, kReadSigned, kElemI16}, {sPolyphony, kReadSigned, kElemU8},
      {sPan, kReadFloat1, kElemF7},          {sPan, kReadFloat1, kElemF12},       {sPan, kReadFloat1, kElemF32},
      {sSource, kReadReference, kElemNone},
  };
  for (const Case& c : cases) {
    // Packs the case into one number: its last two digits are the element type, the digit before
    // them the reader kind, and the rest the stream.
    SCOPED_TRACE(c.stream * 1000 + c.kind * 100 + c.type);
    ContainerWriter w;
    w.SetFormat(c.stream, c.kind, c.type);
    // Four bytes cover the widest element used here, and as a reference zero means null, so no
    // objects have to be set up.
    w.Raw(c.stream, std::vector<std::uint8_t>{0, 0, 0, 0});
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(w.Finish(bytes));
    auto state = ParsedState(bytes);
    std::uint64_t field = 0;
    EXPECT_TRUE(ReadField(*state, c.stream, &field)) << state->error.Text();
  }
}

}  // namespace
}  // namespace ks::test
