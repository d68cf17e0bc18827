/*
 * Pins the random source to exact integer sequences and checks how a draw is scaled into a range.
 * A draw advances the 32-bit state by a multiply and an add, then returns bits from its upper
 * half. All state lives in the RandomSource passed in, so equal seeds repeat the same sequence.
 */
#include "engine/dsp/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ks {
namespace {

TEST(RandomTest, SequencesFromStateZeroAndOne) {
  struct Case {
    std::uint32_t seed;
    std::vector<int> expected;
  };
  // From state 0 the next state is 2531011, and 2531011 >> 16 = 38; from state 1 it is 2745024,
  // which gives 41.
  const Case cases[] = {
      {0, {38, 7719, 21238, 2437, 8855}},
      {1, {41, 18467, 6334, 26500, 19169}},
  };
  for (const Case& c : cases) {
    RandomSource random{c.seed};
    for (int expected : c.expected) EXPECT_EQ(NextRandom(random), expected) << "seed " << c.seed;
  }
}

TEST(RandomTest, StateWrapsModulo32Bits) {
  // (2^32 - 1) * 214013 + 2531011 = 2531011 - 214013 (mod 2^32).
  RandomSource random{0xFFFFFFFFu};
  EXPECT_EQ(NextRandom(random), 2316998 >> 16);
  EXPECT_EQ(random.state, 2316998u);
}

TEST(RandomTest, RangeScalesTheDrawInDoubleInTheGivenOrder) {
  RandomSource random{0};  // draws 38, then 7719
  EXPECT_EQ(RandomRange(random, -1.0f, 1.0f), -1.0 + (38.0 * double(3.0518509e-05f)) * 2.0);
  EXPECT_EQ(RandomRange(random, 0.75f, 0.25f), 0.75 + (7719.0 * double(3.0518509e-05f)) * -0.5);
}

TEST(RandomTest, RangeWithADrawOfZeroYieldsTheFirstBound) {
  std::uint32_t seed = 0;
  // Tries seeds upwards until one yields 0 on its first draw. The seed is kept apart from the
  // state because drawing has already advanced the latter.
  for (RandomSource random{seed}; NextRandom(random) != 0; random.state = ++seed) {
  }
  for (float a : {-1.0f, 0.75f, 3.0f}) {
    RandomSource random{seed};
    EXPECT_EQ(RandomRange(random, a, 0.25f), double(a));
  }
}

TEST(RandomTest, SourcesAreIndependent) {
  RandomSource a{0}, b{0};
  NextRandom(a);
  NextRandom(a);
  EXPECT_EQ(NextRandom(b), 38);  // a's draws leave b where it was
  EXPECT_EQ(NextRandom(a), 21238);
}

TEST(RandomTest, RangeStaysBetweenReversedBounds) {
  RandomSource random{0};
  for (int i = 0; i < 100000; ++i) {
    const double v = RandomRange(random, 0.75f, 0.25f);
    ASSERT_LE(v, 0.75);
    ASSERT_GE(v, 0.25 - 1e-9);  // 1/32767 is rounded to float
  }
}

}  // namespace
}  // namespace ks
