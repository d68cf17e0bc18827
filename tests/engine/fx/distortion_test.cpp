/*
 * Pins the output of ProcessDistortion for modes 0 to 3 and checks that unknown modes and a
 * disabled unit leave the samples unchanged. Shape sends one value through a freshly built,
 * enabled Distortion, so the cases share no state. Input and output are the same pointer in each
 * call, so the curves must work in place.
 */
#include "engine/fx/distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ks {
namespace {

float Shape(std::int32_t mode, float amount, float v) {
  Distortion d{};
  d.enabled = 1;
  d.mode = mode;
  d.amount = amount;
  ProcessDistortion(d, &v, &v, 1);
  return v;
}

TEST(DistortionTest, DefaultsAreFuzzAtPointNine) {
  Distortion d{};
  // The fields start away from their defaults, so the checks hold only if the call overwrites
  // them.
  d.mode = 3;
  d.amount = 0.1f;
  SetDistortionDefaults(d);
  EXPECT_EQ(d.mode, 0);
  EXPECT_EQ(d.amount, 0.9f);
  EXPECT_EQ(d.enabled, 0);
}

TEST(DistortionTest, CurvesMapExampleValues) {
  struct Case {
    std::int32_t mode;
    float amount;
    float in;
    float expected;
    float tolerance;  // 0: exact
  };
  // Mode 0 agrees with atan(|x|^amount)^(1 - amount) with the sign put back: 0.5^0.9 is 0.536, its
  // arctangent is 0.492, and 0.492^0.1 gives 0.9315. Mode 2 agrees with a + d / (1 + (d / (1 -
  // a))^2), where d = x - a: for 0.75 that is 0.5 + 0.25 / 1.25 = 0.7.
  const Case cases[] = {
      // power-arctangent: heavy, nearly level-independent fuzz
      {0, 0.9f, 0.0f, 0.0f, 0.0f},
      {0, 0.9f, 1.0f, 0.9761f, 1e-4f},
      {0, 0.9f, -1.0f, -0.9761f, 1e-4f},
      {0, 0.9f, 0.5f, 0.9315f, 1e-4f},
      {0, 0.9f, 0.01f, 0.6607f, 1e-4f},
      {0, 1.0f, 0.0f, 1.0f, 0.0f},  // outer exponent 0: everything becomes +-1
      {0, 1.0f, -0.001f, -1.0f, 0.0f},
      // hard clip with gain 50 x amount
      {1, 0.09375f, 0.1f, 0.46875f, 1e-6f},
      {1, 0.09375f, 0.3f, 1.0f, 0.0f},
      {1, 0.09375f, -0.5f, -1.0f, 0.0f},
      // soft knee on the positive side only
      {2, 0.5f, 0.25f, 0.25f, 0.0f},
      {2, 0.5f, 0.75f, 0.7f, 1e-7f},
      {2, 0.5f, 1.0f, 0.75f, 0.0f},
      {2, 0.5f, 1.5f, 0.75f, 0.0f},
      {2, 0.5f, -0.9f, -0.9f, 0.0f},
      {2, 1.0f, 0.5f, 0.5f, 0.0f},  // infinite knee scale is never reached
      {2, 1.0f, 2.0f, 1.0f, 0.0f},
      // cubic, folding back outside [-1, 1]
      {3, 0.9f, 0.5f, 0.6875f, 0.0f},
      {3, 0.9f, -0.5f, -0.6875f, 0.0f},
      {3, 0.9f, 1.0f, 1.0f, 0.0f},
      {3, 0.9f, 2.0f, -1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " amount " << c.amount << " in " << c.in);
    const float out = Shape(c.mode, c.amount, c.in);
    if (c.tolerance == 0.0f)
      EXPECT_EQ(out, c.expected);
    else
      EXPECT_NEAR(out, c.expected, c.tolerance);
  }
}

TEST(DistortionTest, KneeJoinsContinuouslyAtOne) {
  // The largest float below 1 still takes the knee's curve, and must land on the level that holds
  // above 1, (1 + 0.5) / 2.
  const float below = Shape(2, 0.5f, std::nextafter(1.0f, 0.0f));
  EXPECT_NEAR(below, 0.75f, 1e-6f);
}

TEST(DistortionTest, UnknownModesAndDisabledLeaveTheBuffer) {
  const std::vector<float> in = {0.0f, 0.3f, -0.7f, 1.5f, -2.0f};
  for (std::int32_t mode : {4, 7, 100, -1}) {
    SCOPED_TRACE(mode);
    Distortion d{};
    d.enabled = 1;
    d.mode = mode;
    d.amount = 0.5f;
    std::vector<float> buffer = in;
    ProcessDistortion(d, buffer.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    EXPECT_EQ(buffer, in);
  }
  Distortion off{};
  off.mode = 3;
  off.amount = 0.5f;
  std::vector<float> buffer = in;
  ProcessDistortion(off, buffer.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
  EXPECT_EQ(buffer, in);
}

TEST(DistortionTest, WholeBlockIsShaped) {
  std::vector<float> buffer(300, 0.5f);
  Distortion d{};
  d.enabled = 1;
  // The amount stays 0 here, yet the result equals the table's 0.6875 for amount 0.9: the cubic
  // does not depend on it.
  d.mode = 3;
  ProcessDistortion(d, buffer.data(), buffer.data(), 300);
  for (float v : buffer) ASSERT_EQ(v, 0.6875f);
}

}  // namespace
}  // namespace ks
