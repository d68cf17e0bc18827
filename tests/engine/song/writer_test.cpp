// The writer is the loader's inverse: what it encodes, the readers decode.
#include "support/container_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "engine/song/container.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

// Writes one value into stream 256 with the given format and reads it back.
template <typename Write>
std::uint32_t RoundTrip(std::uint8_t kind, std::uint8_t type, Write write) {
  ContainerWriter w;
  // The format comes first, because a value is encoded in the format in force when it is written.
  w.SetFormat(256, kind, type);
  write(w);
  const auto bytes = test::FinishSong(w);
  LoaderState state;
  EXPECT_TRUE(ParseContainerHeader(state, bytes)) << state.error.Text();
  // Starts as a non-zero pattern, so a read that filled only part of the slot would leave traces
  // in the result. The read must report 4 even where the stream holds a single byte.
  std::uint32_t slot = 0xDEADBEEF;
  EXPECT_EQ(ReadValue(state, 256, &slot), 4);
  return slot;
}

TEST(ContainerWriterTest, FloatsComeBackAsTheNearestStoredStep) {
  struct Case {
    std::uint8_t type;
    double value;
    float expected;
  };
  // F7 counts in 128ths: 0.7 is 89.6 steps, stored as 90, and 5.0 is held at the largest step,
  // 127. In F8, -2.03 is -32.48 sixteenths and goes to -32, the nearest, not the lower one. F24
  // keeps the upper three bytes of a float: 0.1 is 0x3DCCCCCD and rounds up to 0x3DCCCD00.
  const Case cases[] = {
      {kElemF7, 0.7, 90.0f / 128},     {kElemF7, -1.0, -1.0f},        {kElemF7, 5.0, 127.0f / 128},
      {kElemF8, -2.03, -32.0f / 16},   {kElemF9, 3.4, 3.5f},          {kElemF10, 0.1, 410.0f / 4096},
      {kElemF11, 1.5, 1.5f},           {kElemF12, -100.03, -100.0f},  {kElemF32, 168.56099, 168.56099f},
      {kElemF24, 1.0, 1.0f},           {kElemF24, 0.1, std::bit_cast<float>(0x3DCCCD00u)},
  };
  for (const Case& c : cases) {
    const std::uint32_t slot = RoundTrip(kReadFloat1, c.type, [&](ContainerWriter& w) { w.Float(256, c.value); });
    EXPECT_EQ(std::bit_cast<float>(slot), c.expected) << int(c.type) << " " << c.value;
  }
}

TEST(ContainerWriterTest, IntegersKeepTheirLowBytes) {
  struct Case {
    std::uint8_t kind, type;
    std::int64_t value;
    std::uint32_t expected;
  };
  // 300 keeps its low byte, 44. Signed types extend their sign over the whole slot, while F24 read
  // as unsigned gives its three bytes unshifted.
  const Case cases[] = {
      {kReadUnsigned, kElemU8, 300, 44},         {kReadUnsigned, kElemU16, 65535, 65535},
      {kReadUnsigned, kElemU32, 4000000000, 4000000000u},
      {kReadSigned, kElemI8, -1, 0xFFFFFFFFu},   {kReadSigned, kElemI16, -32768, 0xFFFF8000u},
      {kReadUnsigned, kElemF24, 0x123456, 0x123456},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundTrip(c.kind, c.type, [&](ContainerWriter& w) { w.Int(256, c.value); }), c.expected)
        << c.value;
  }
}

TEST(ContainerWriterTest, RefusesAStreamLongerThanTheHeaderCanDescribe) {
  ContainerWriter w;
  // 65,536 is one more than a 16-bit count can hold. Int takes every value; the refusal comes only
  // from Finish.
  for (int i = 0; i < 65536; ++i) w.Int(sKeymap, 1);
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(w.Finish(bytes, &error));
  EXPECT_NE(error.find("stream 260"), std::string::npos);
}

TEST(WriteSequenceTest, EventsComeBackAtTheirTimesInPlayOrder) {
  // The events are not in time order, and the step to tick 70,000 needs the third delta byte.
  // Controller numbers are counted from the lists since a reset, so 7 comes back right only if
  // seven lists precede its own.
  const std::vector<TimedEvent> events = {
      {0, 2, 0x90, 60, 100},  {0, 2, 0x90, 64, 90},  {96, 2, 0x80, 60, 0},  {96, 2, 0x80, 64, 0},
      {48, 2, 0xB0, 7, 127},  {200, 2, 0xB0, 7, 3},  {20, 9, 0xB0, 2, 64},  {5000, 9, 0x90, 0, 1},
      {5000, 9, 0x90, 127, 127}, {70000, 9, 0x80, 127, 0},
  };
  ContainerWriter w;
  ASSERT_TRUE(WriteSequence(w, 10.5, events));
  w.End();
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(test::FinishSong(w), song));
  ASSERT_NE(song.sequence, nullptr);
  ASSERT_EQ(song.sequence->count, events.size());
  struct Expected {
    std::uint32_t time;
    std::uint8_t status, data1, data2;
  };
  // Note-offs sound one sample before their tick.
  const Expected expected[] = {
      {0, 0x92, 60, 100},    {0, 0x92, 64, 90},    {210, 0xB9, 2, 64},   {504, 0xB2, 7, 127},
      {1007, 0x82, 60, 0},   {1007, 0x82, 64, 0},  {2100, 0xB2, 7, 3},   {52500, 0x99, 0, 1},
      {52500, 0x99, 127, 127}, {734999, 0x89, 127, 0},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const SeqEvent& e = song.sequence->events[i];
    // At 10.5 samples per tick, tick 96 is sample 1008, so its note-offs land on 1007.
    EXPECT_EQ(e.time, expected[i].time) << i;
    EXPECT_EQ(e.status, expected[i].status) << i;
    EXPECT_EQ(e.data1, expected[i].data1) << i;
    EXPECT_EQ(e.data2, expected[i].data2) << i;
  }
}

TEST(WriteSequenceTest, WidensDeltaIndicesWhenMoreThan256StepsAreNeeded) {
  std::vector<TimedEvent> events;
  std::uint32_t tick = 0;
  for (std::uint32_t i = 1; i <= 300; ++i) {
    // Each step is one larger than the last, so none can share a table entry, and 300 entries
    // exceed the 256 a one-byte index can reach. The last tick is 300 x 301 / 2 = 45,150.
    tick += i;  // 300 distinct steps
    events.push_back({tick, 0, 0x90, 60, 100});
  }
  ContainerWriter w;
  ASSERT_TRUE(WriteSequence(w, 1.0, events));
  EXPECT_EQ(w.Format(sNoteOnDelta).elementType, kElemU16);
  w.End();
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(test::FinishSong(w), song));
  ASSERT_EQ(song.sequence->count, 300u);
  EXPECT_EQ(song.sequence->events[299].time, tick);
}

}  // namespace
}  // namespace ks
