/*
 * Steps a Sequence through a Synth block by block and reads controller values back to see which
 * events were dispatched. Play() wraps a vector in a fresh Sequence; AdvanceSequence then handles
 * the events from clock up to, but not including, clock plus the block length, and moves cursor
 * and clock on. Controllers serve as probes because the synth keeps their last value, divided by
 * 127.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/memory/arena.h"
#include "engine/song/sequence.h"
#include "engine/synth/synth.h"

namespace ks::test {
namespace {

constexpr int kFirstFreeController = 20;  // controllers that only record their value

SeqEvent Controller(std::uint32_t time, int channel, int controller, int value) {
  return {time, static_cast<std::uint8_t>(0xB0 | channel), static_cast<std::uint8_t>(controller),
          static_cast<std::uint8_t>(value), 0};
}

class SequencerTest : public ::testing::Test {
 protected:
  // The synth lives in raw aligned memory and no constructor runs, so ResetSynth must come before
  // its first use. The tests also count on it leaving the probed controllers at zero.
  void SetUp() override {
    synth_ = static_cast<Synth*>(AllocAligned(sizeof(Synth)));
    ASSERT_NE(synth_, nullptr);
    ResetSynth(*synth_);
  }
  void TearDown() override { FreeAligned(synth_); }

  // The result points into the vector without owning it, so the vector must outlive the sequence
  // and must not grow while it plays.
  Sequence Play(std::vector<SeqEvent>& events) {
    return Sequence{events.data(), static_cast<std::uint32_t>(events.size()), 0, 0};
  }
  float Value(int channel, int controller) const { return synth_->channels[channel].controllerValues[controller]; }

  Synth* synth_ = nullptr;
};

TEST_F(SequencerTest, EachBlockDispatchesTheEventsDueInIt) {
  const int c = kFirstFreeController;
  std::vector<SeqEvent> events = {Controller(0, 0, c, 10), Controller(100, 0, c, 20), Controller(256, 0, c + 1, 30)};
  Sequence sequence = Play(events);

  AdvanceSequence(sequence, *synth_, 256);
  EXPECT_FLOAT_EQ(Value(0, c), 20.0f / 127.0f) << "the event at 100 comes after the one at 0";
  EXPECT_EQ(Value(0, c + 1), 0.0f);
  EXPECT_EQ(sequence.cursor, 2u);
  EXPECT_EQ(sequence.clock, 256);

  AdvanceSequence(sequence, *synth_, 256);
  EXPECT_FLOAT_EQ(Value(0, c + 1), 30.0f / 127.0f);
  EXPECT_EQ(sequence.cursor, 3u);
  EXPECT_EQ(sequence.clock, 512);
}

TEST_F(SequencerTest, AnEventLateInTheBlockIsDispatchedBeforeIt) {
  const int c = kFirstFreeController;
  std::vector<SeqEvent> events = {Controller(255, 4, c, 64), Controller(256, 4, c + 1, 64)};
  Sequence sequence = Play(events);
  AdvanceSequence(sequence, *synth_, 256);
  EXPECT_FLOAT_EQ(Value(4, c), 64.0f / 127.0f);
  EXPECT_EQ(Value(4, c + 1), 0.0f);
}

TEST_F(SequencerTest, EventsOfOneTimeAreDispatchedInArrayOrder) {
  const int c = kFirstFreeController;
  std::vector<SeqEvent> events = {Controller(10, 1, c, 5), Controller(10, 1, c, 6), Controller(10, 1, c, 7)};
  Sequence sequence = Play(events);
  AdvanceSequence(sequence, *synth_, 11);
  EXPECT_FLOAT_EQ(Value(1, c), 7.0f / 127.0f);
}

TEST_F(SequencerTest, TheClockMovesByTheBlockLengthWhateverIsDispatched) {
  const int c = kFirstFreeController;
  std::vector<SeqEvent> events = {Controller(40, 0, c, 1)};
  Sequence sequence = Play(events);
  std::vector<SeqEvent> none;
  Sequence empty = Play(none);
  std::int32_t expected = 0;
  // The clock goes 1, 38, 294, 296, 552. The event at 40 falls in the third block, and the later
  // blocks find none left.
  for (std::uint32_t n : {1u, 37u, 256u, 2u, 256u}) {
    AdvanceSequence(sequence, *synth_, n);
    AdvanceSequence(empty, *synth_, n);
    expected += static_cast<std::int32_t>(n);
    EXPECT_EQ(sequence.clock, expected);
    EXPECT_EQ(empty.clock, expected);
  }
  EXPECT_EQ(sequence.cursor, 1u);
  EXPECT_EQ(empty.cursor, 0u);
}

TEST_F(SequencerTest, OverdueEventsArePassedOverWithoutDispatch) {
  const int c = kFirstFreeController;
  std::vector<SeqEvent> events = {Controller(100, 2, c, 9), Controller(350, 2, c + 1, 8)};
  Sequence sequence = Play(events);
  // The block now covers 300 to 555. The cursor moves past the event at 100 but its controller
  // stays at zero, while the one at 350 plays.
  sequence.clock = 300;
  AdvanceSequence(sequence, *synth_, 256);
  EXPECT_EQ(Value(2, c), 0.0f);
  EXPECT_FLOAT_EQ(Value(2, c + 1), 8.0f / 127.0f);
  EXPECT_EQ(sequence.cursor, 2u);
}

// More events than a 16-bit cursor can count: the last ones, far beyond
// index 65,535, decide every controller's final value.
TEST_F(SequencerTest, PlaysEveryEventOfALongSequence) {
  constexpr std::uint32_t kCount = 70000;
  constexpr int kControllers = 100;
  std::vector<SeqEvent> events;
  events.reserve(kCount);
  // A channel and controller pair returns every 16 x 100 = 1,600 events. Its value has then moved
  // by 64 modulo 128, since 1,600 x 7 leaves remainder 64, so stopping one round early would show
  // in the final values.
  for (std::uint32_t i = 0; i < kCount; ++i)
    events.push_back(Controller(i, static_cast<int>(i % 16), kFirstFreeController + static_cast<int>(i / 16 % kControllers),
                                static_cast<int>(i * 7 % 128)));
  Sequence sequence = Play(events);
  // 70,000 samples need 274 blocks of 256; the limit of 300 keeps a cursor that stops moving from
  // looping forever.
  for (int block = 0; block < 300 && sequence.cursor < sequence.count; ++block)
    AdvanceSequence(sequence, *synth_, 256);
  EXPECT_EQ(sequence.cursor, kCount);

  // Each channel and controller pair appears once among the last 1,600 events.
  static_assert(kCount - 16 * kControllers > 65536);
  for (std::uint32_t i = kCount - 16 * kControllers; i < kCount; ++i) {
    const SeqEvent& e = events[i];
    EXPECT_FLOAT_EQ(Value(e.status & 15, e.data1), static_cast<float>(e.data2) / 127.0f) << i;
  }
}

}  // namespace
}  // namespace ks::test
