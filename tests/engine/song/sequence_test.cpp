/*
 * Writes small sequence containers, loads them and compares the resulting event array with values
 * worked out by hand. The helpers each add one table or list to a ContainerWriter, Load from the
 * shared fixture fills song_, and Events() copies the result. Rows name their time step by index
 * into the delta table. Each Begin needs its End, and one more End closes the container. The last
 * two tests check the output of WriteSequence against EventPlaysBefore, and that comparison on its
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

#include "engine/song/sequence.h"
#include "song_test_support.h"

namespace ks::test {
namespace {

constexpr double kSongSamplesPerTick = 42.080128124999995;

// Everything in a row is relative: it adds its table step to the list's tick, and value1 and
// value2 to the values of the row before, starting from zero. Negative values are therefore
// normal.
struct Row {
  std::uint32_t delta;  // index into the delta table
  int value1;
  int value2;
};

// Stores the bit pattern of the double as two 32-bit values, low half first, so nothing is
// rounded. The sequence stays open for its tables and lists, and the caller must end it.
void BeginSequence(ContainerWriter& w, double samplesPerTick) {
  w.Begin(kCmdSequence);
  const auto bits = std::bit_cast<std::uint64_t>(samplesPerTick);
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits));
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits >> 32));
}

void DeltaTable(ContainerWriter& w, const std::vector<std::uint32_t>& deltas) {
  w.Begin(kCmdDeltaTable, static_cast<std::uint32_t>(deltas.size()));
  for (std::uint32_t d : deltas) {
    // Only 24 bits of a step are kept, one byte per stream: 0x012345 goes out as 0x45, 0x23 and
    // 0x01.
    w.Int(sDeltaByte0, d & 0xFF);
    w.Int(sDeltaByte1, (d >> 8) & 0xFF);
    w.Int(sDeltaByte2, (d >> 16) & 0xFF);
  }
  w.End();
}

void NoteOns(ContainerWriter& w, const std::vector<Row>& rows) {
  w.Begin(kCmdNoteOnList, static_cast<std::uint32_t>(rows.size()));
  for (const Row& r : rows) {
    w.Int(sNoteOnDelta, r.delta);
    w.Int(sNoteOnNote, r.value1);
    w.Int(sNoteOnVelocity, r.value2);
  }
  w.End();
}

void NoteOffs(ContainerWriter& w, const std::vector<Row>& rows) {
  w.Begin(kCmdNoteOffList, static_cast<std::uint32_t>(rows.size()));
  for (const Row& r : rows) {
    w.Int(sNoteOffDelta, r.delta);
    w.Int(sNoteOffNote, r.value1);
  }
  w.End();
}

void Controllers(ContainerWriter& w, const std::vector<Row>& rows) {
  w.Begin(kCmdControllerList, static_cast<std::uint32_t>(rows.size()));
  for (const Row& r : rows) {
    w.Int(sControllerDelta, r.delta);
    w.Int(sControllerValue, r.value1);
  }
  w.End();
}

struct Event {
  std::uint32_t time;
  std::uint8_t status, data1, data2;
  std::uint32_t order;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  // The bytes are widened to int because a uint8_t would print as a character.
  return out << "{" << e.time << ", 0x" << std::hex << int{e.status} << std::dec << ", " << int{e.data1} << ", "
             << int{e.data2} << ", " << e.order << "}";
}

class SequenceTest : public SongTest {
 protected:
  std::vector<Event> Events() {
    std::vector<Event> events;
    if (song_.sequence == nullptr) return events;
    for (std::uint32_t i = 0; i < song_.sequence->count; ++i) {
      const SeqEvent& e = song_.sequence->events[i];
      events.push_back({e.time, e.status, e.data1, e.data2, e.order});
    }
    return events;
  }
};

TEST_F(SequenceTest, TicksBecomeSamplesAndNoteOffsEndOneSampleEarly) {
  ContainerWriter w;
  BeginSequence(w, kSongSamplesPerTick);
  DeltaTable(w, {0, 7});
  w.Begin(kCmdSequenceChannel, 5);
  NoteOns(w, {{1, 60, 100}});
  NoteOffs(w, {{1, 60, 0}});
  w.End();
  w.Begin(kCmdSequenceChannel, 6);
  // At tick 0 there is no room for the one-sample shift, so the time stays 0 instead of wrapping.
  // The second row adds 0 to 61 and repeats that note.
  NoteOffs(w, {{0, 61, 0}, {0, 0, 0}});
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  // 7 x 42.08... = 294.56: truncated to 294, the note-off one sample before.
  const std::vector<Event> expected = {
      {0, 0x86, 61, 0, 0}, {0, 0x86, 61, 0, 1}, {293, 0x85, 60, 0, 0}, {294, 0x95, 60, 100, 0}};
  EXPECT_EQ(Events(), expected);
}

TEST_F(SequenceTest, RunningValuesKeepTheirLowEightBits) {
  ContainerWriter w;
  BeginSequence(w, 1.0);
  DeltaTable(w, {0, 3});
  // The first note is 0 - 1, kept as 255; then 255 + 127 = 382 keeps 126. The third velocity is
  // 137 + 127 = 264, kept as 8, and 8 - 128 then gives 136. With no channel command around the
  // list, the events land on channel 0.
  NoteOns(w, {{0, -1, 10}, {1, 127, 127}, {1, 127, 127}, {1, 1, -128}});
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const std::vector<Event> expected = {
      {0, 0x90, 255, 10, 0}, {3, 0x90, 126, 137, 1}, {6, 0x90, 253, 264 & 0xFF, 2}, {9, 0x90, 254, 136, 3}};
  EXPECT_EQ(Events(), expected);
}

TEST_F(SequenceTest, ControllerNumbersCountListsSinceTheLastReset) {
  ContainerWriter w;
  BeginSequence(w, 2.0);
  DeltaTable(w, {1});
  w.Begin(kCmdSequenceChannel, 2);
  w.Begin(kCmdControllerReset);
  Controllers(w, {{0, 5, 0}});
  Controllers(w, {});  // empty, still a number
  Controllers(w, {{0, 9, 0}, {0, -3, 0}});
  w.End();
  // Numbering starts again here, so the next list is controller 0 once more and its event ties
  // with the very first one in time, channel, kind and order.
  w.Begin(kCmdControllerReset);
  Controllers(w, {{0, 1, 0}});
  w.End();
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const std::vector<Event> expected = {
      {2, 0xB2, 0, 5, 0}, {2, 0xB2, 0, 1, 0}, {2, 0xB2, 2, 9, 0}, {4, 0xB2, 2, 6, 1}};
  std::vector<Event> events = Events();
  // Two controller events of one list position at one time may play in either order.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return std::tie(a.time, a.data1, a.data2) < std::tie(b.time, b.data1, b.data2);
  });
  // The expected events list value 5 before value 1, so they need the same sorting as the loaded
  // ones.
  std::vector<Event> sortedExpected = expected;
  std::stable_sort(sortedExpected.begin(), sortedExpected.end(), [](const Event& a, const Event& b) {
    return std::tie(a.time, a.data1, a.data2) < std::tie(b.time, b.data1, b.data2);
  });
  EXPECT_EQ(events, sortedExpected);
}

TEST_F(SequenceTest, EqualTimesPlayOffsThenOnsThenControllersAndChordsInListOrder) {
  ContainerWriter w;
  BeginSequence(w, 10.0);
  DeltaTable(w, {0, 4});
  // The lists are written in the reverse of their play order, so the expected order can come only
  // from sorting. All begin at tick 4, sample 40, and the note-off moves to 39.
  w.Begin(kCmdSequenceChannel, 3);
  w.Begin(kCmdControllerReset);
  Controllers(w, {{1, 64, 0}});
  w.End();
  NoteOns(w, {{1, 64, 90}, {0, -4, 0}, {0, 7, 0}});  // a chord: 64, 60, 67
  NoteOffs(w, {{1, 50, 0}});
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const std::vector<Event> expected = {
      {39, 0x83, 50, 0, 0},  {40, 0x93, 64, 90, 0}, {40, 0x93, 60, 90, 1},
      {40, 0x93, 67, 90, 2}, {40, 0xB3, 0, 64, 0},
  };
  EXPECT_EQ(Events(), expected);
}

TEST_F(SequenceTest, EveryListCountsFromTheStartOfTheSong) {
  ContainerWriter w;
  BeginSequence(w, 1.0);
  DeltaTable(w, {100, 5});
  w.Begin(kCmdSequenceChannel, 0);
  // This list reaches 100 and 105. The next one starts again from tick 0 and note 0, giving time 5
  // and note 62; carried over, they would be 110 and 122.
  NoteOns(w, {{0, 60, 1}, {1, 0, 0}});
  NoteOns(w, {{1, 62, 1}});
  w.End();
  w.End();
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const std::vector<Event> expected = {{5, 0x90, 62, 1, 0}, {100, 0x90, 60, 1, 0}, {105, 0x90, 60, 1, 1}};
  EXPECT_EQ(Events(), expected);
}

TEST_F(SequenceTest, ASecondSequenceReplacesThePublishedOne) {
  ContainerWriter w;
  for (int note : {40, 50}) {
    BeginSequence(w, 1.0);
    DeltaTable(w, {0});
    NoteOns(w, {{0, note, 1}});
    w.End();
  }
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  const std::vector<Event> expected = {{0, 0x90, 50, 1, 0}};
  EXPECT_EQ(Events(), expected);
  EXPECT_EQ(song_.sequence->cursor, 0u);
  EXPECT_EQ(song_.sequence->clock, 0);
}

TEST_F(SequenceTest, WrittenSequencesComeBackInPlayOrder) {
  std::vector<TimedEvent> timed;
  // The fixed seed makes the run repeatable, and 500 events on 50 ticks guarantee many equal
  // times.
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    const std::uint8_t kinds[] = {kNoteOff, kNoteOn, kController};
    timed.push_back({static_cast<std::uint32_t>(random() % 50), static_cast<std::uint8_t>(random() % 16),
                     kinds[random() % 3], static_cast<std::uint8_t>(random() % 5),
                     static_cast<std::uint8_t>(1 + random() % 127)});
  }
  ContainerWriter w;
  ASSERT_TRUE(WriteSequence(w, 3.0, timed));
  w.End();
  ASSERT_TRUE(Load(w)) << error_.Text();
  ASSERT_EQ(song_.sequence->count, timed.size());
  const SeqEvent* events = song_.sequence->events;
  EXPECT_TRUE(std::is_sorted(events, events + song_.sequence->count, EventPlaysBefore));
  for (std::uint32_t i = 0; i < song_.sequence->count; ++i) {
    const SeqEvent& e = events[i];
    // At 3 samples per tick, note-ons and controllers fall on multiples of 3, while a note-off at
    // tick 4 moves from 12 to 11, remainder 2. At tick 0 it stays at 0.
    EXPECT_EQ(e.time % 3, (e.status & 0xF0) == kNoteOff && e.time > 0 ? 2u : 0u) << i;
  }
}

TEST(EventPlaysBefore, OrdersByTimeChannelKindAndOrder) {
  struct Case {
    const char* name;
    SeqEvent a;
    SeqEvent b;
    bool aFirst;
    bool bFirst;
  };
  // Sorting needs a strict order, so each pair is tried both ways round and equal keys must give
  // false twice. In the channel case a controller on channel 1 precedes a note-off on channel 2:
  // channel outranks kind.
  const Case cases[] = {
      {"earlier time first", {5, 0xB0, 0, 0, 9}, {6, 0x80, 0, 0, 0}, true, false},
      {"time compares unsigned", {1, 0x90, 0, 0, 0}, {0x80000000u, 0x90, 0, 0, 0}, true, false},
      {"note-off before note-on on one channel", {5, 0x93, 0, 0, 0}, {5, 0x83, 0, 0, 4}, false, true},
      {"note-on before controller", {5, 0x91, 0, 0, 3}, {5, 0xB1, 0, 0, 0}, true, false},
      {"list order within a kind", {5, 0x91, 9, 0, 1}, {5, 0x91, 1, 0, 2}, true, false},
      {"channels at one time are ordered consistently", {5, 0x82, 0, 0, 0}, {5, 0xB1, 0, 0, 0}, false, true},
      {"fully equal keys are equivalent", {5, 0x91, 1, 2, 3}, {5, 0x91, 4, 5, 3}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventPlaysBefore(c.a, c.b), c.aFirst);
    EXPECT_EQ(EventPlaysBefore(c.b, c.a), c.bFirst);
  }
}

}  // namespace
}  // namespace ks::test
