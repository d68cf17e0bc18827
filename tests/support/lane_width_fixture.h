// A test fixture for code with a kernel per width of lanes.
#pragma once

#include <gtest/gtest.h>

#include "engine/dsp/lane_width.h"

namespace ks::test {

// Runs a case at one width of lanes (the parameter: 2, 4 or 8), skipped
// where the processor has no lanes that wide, and leaves the widest width
// behind.
class LaneWidthTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    LimitLaneWidth(GetParam());
    if (LaneWidth() != GetParam()) GTEST_SKIP() << "the processor runs no lanes " << GetParam() << " wide";
  }
  void TearDown() override { LimitLaneWidth(0); }
};

}  // namespace ks::test
