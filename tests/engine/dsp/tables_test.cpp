/*
 * Checks the note frequency and noise tables against the same loops run now, against fixed values,
 * and through NotePitch, which reads the frequency table. Comparisons are exact, so the order of
 * operations and each rounding to float matter. NotePitch first clamps the shifted integer note to
 * 0..127, then applies the fractional offset, clamps again and interpolates between neighbours.
 */
#include "engine/dsp/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>

#include "engine/dsp/random.h"

namespace ks {
namespace {

TEST(NoteFrequencyTableTest, EntriesFollowAnUnroundedRunningProduct) {
  struct Case {
    int note;
    float hz;
  };
  const Case cases[] = {
      {0, 8.175800323486328f},  {12, 16.35161018371582f}, {60, 261.6263427734375f},
      {69, 440.00146484375f},   {127, 12543.9296875f},
  };
  for (const Case& c : cases) EXPECT_EQ(NoteFrequencyTable[c.note], c.hz) << "note " << c.note;
}

// The tables are computed by the compiler: the same loops run now give the
// same floats, rounding for rounding.
TEST(NoteFrequencyTableTest, EqualsTheRunningProductComputedAtRunTime) {
  volatile float lowest = 8.1758f, ratio = 1.0594631f;  // kept from constant folding
  // The product stays in double and is rounded only when compared. Feeding the rounded float back
  // in would build up a different error along the table.
  double x = double(lowest);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(NoteFrequencyTable[i], float(x)) << i;
    x = x * double(ratio);
  }
}

TEST(NoiseTableTest, EqualsTheDrawsOfASourceAtStateZeroMadeAtRunTime) {
  volatile std::uint32_t zero = 0;
  volatile float gain = 10.0f;
  RandomSource random{zero};
  for (int i = 0; i < 2048; ++i) {
    // A gain of 10 before the clamp leaves only draws within about 0.1 of zero inside the limits,
    // roughly a tenth of them. The first draw, 38, scales to about -0.998, then -9.98, and is
    // stored as -1.
    const double v = std::clamp(RandomRange(random, -1.0f, 1.0f) * double(gain), -1.0, 1.0);
    ASSERT_EQ(NoiseTable[i], float(v)) << i;
  }
  // Equal states show that filling the table takes exactly one draw per entry, 2048 in all.
  EXPECT_EQ(kRandomAfterNoiseTable.state, random.state);
}

TEST(NoiseTableTest, FilledFromStateZero) {
  const float head[8] = {-1, -1, 1, -1, -1, -1, -1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(NoiseTable[i], head[i]) << i;

  int firstInside = -1, inside = 0, plus = 0, minus = 0;
  for (int i = 0; i < 2048; ++i) {
    const float v = NoiseTable[i];
    if (v == 1.0f) {
      ++plus;
    } else if (v == -1.0f) {
      ++minus;
    } else {
      ASSERT_GT(v, -1.0f);
      ASSERT_LT(v, 1.0f);
      if (firstInside < 0) firstInside = i;
      ++inside;
    }
  }
  EXPECT_EQ(firstInside, 15);
  EXPECT_EQ(NoiseTable[15], -0.28229621f);
  // The three counts add up to the table size: 216 + 946 + 886 = 2048.
  EXPECT_EQ(inside, 216);
  EXPECT_EQ(plus, 946);
  EXPECT_EQ(minus, 886);
}

class NotePitchTest : public ::testing::Test {
 protected:
  static double Entry(int note) { return double(NoteFrequencyTable[note]); }
};

TEST_F(NotePitchTest, IntegerShiftsAreClampedToTheTable) {
  struct Case {
    int note, transpose, rootOffset, type;
    int expectedNote;
  };
  // Sums outside the table stop at its ends: 60 + 5 - 70 = -5 gives note 0, and 127 + 12 gives
  // 127.
  const Case cases[] = {
      {60, 0, 0, 4, 60},
      {127, 12, 0, 4, 127},
      {0, -24, 0, 4, 0},
      {60, 0, 12, 8, 72},   // rootOffset counts for type 8
      {60, 0, 12, 4, 60},   // and for nothing else
      {60, 0, 12, 9, 60},
      {60, 5, -70, 8, 0},
      {60, INT_MAX, INT_MAX, 8, 127},  // untrusted shifts must not overflow
      {60, INT_MIN, INT_MIN, 8, 0},
      {INT_MAX, INT_MAX, 0, 0, 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotePitch(c.note, c.transpose, c.rootOffset, c.type, 0.0f), Entry(c.expectedNote))
        << c.note << " " << c.transpose << " " << c.rootOffset << " " << c.type;
  }
}

TEST_F(NotePitchTest, FractionalOffsetInterpolatesBetweenNeighbours) {
  EXPECT_EQ(NotePitch(60, 0, 0, 0, 0.5f), 0.5 * Entry(60) + 0.5 * Entry(61));
  // Unequal weights show which neighbour gets which share; at 0.5 a swap would go unnoticed.
  EXPECT_EQ(NotePitch(60, 0, 0, 0, 0.25f), 0.75 * Entry(60) + 0.25 * Entry(61));
  // Negative offsets step down to the lower neighbour first.
  EXPECT_EQ(NotePitch(60, 0, 0, 0, -0.5f), 0.5 * Entry(59) + 0.5 * Entry(60));
  // The offset is applied after the integer clamp, then clamped again.
  EXPECT_EQ(NotePitch(127, 5, 0, 0, -0.5f), 0.5 * Entry(126) + 0.5 * Entry(127));
  // There is no entry 128 to blend with, so the top note is returned unchanged.
  EXPECT_EQ(NotePitch(127, 0, 0, 0, 0.5f), Entry(127));
  EXPECT_EQ(NotePitch(126, 0, 0, 0, 1.0f), Entry(127));
  EXPECT_EQ(NotePitch(0, 0, 0, 0, -3.0f), Entry(0));
  EXPECT_EQ(NotePitch(64, 0, 0, 0, 1e9f), Entry(127));
}

TEST_F(NotePitchTest, NonFiniteOffsetsStayInsideTheTable) {
  EXPECT_EQ(NotePitch(60, 0, 0, 0, std::numeric_limits<float>::infinity()), Entry(127));
  EXPECT_EQ(NotePitch(60, 0, 0, 0, -std::numeric_limits<float>::infinity()), Entry(0));
  // NaN has no right pitch, so only a finite result is asked for. Converting NaN to an integer
  // index is undefined in C++, so it has to be dealt with before the lookup.
  EXPECT_TRUE(std::isfinite(NotePitch(60, 0, 0, 0, std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace ks
