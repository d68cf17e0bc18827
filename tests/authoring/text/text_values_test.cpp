// The song text's shared readers: base64 bytes, and the check of the whole
// tree that runs before anything walks it.
#include "authoring/text/text_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authoring/text/compile_failure.h"

namespace ks::authoring {
namespace {

std::vector<std::uint8_t> Decode(const std::string& text) { return Base64Value(YAML::Node(text), "'data'"); }

// Turns a CompileFailure into one "line:column: message" string, so a test compares position and
// wording together. Marks count from zero, hence the + 1; a node built in memory has the null mark
// -1, -1 and reads as 0:0. Other exceptions pass through and fail the test.
std::string Refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const CompileFailure& failure) {
    return std::to_string(failure.mark.line + 1) + ":" + std::to_string(failure.mark.column + 1) + ": " +
           failure.message;
  }
  return "accepted";
}

TEST(Base64ValueTest, DecodesPaddedUnpaddedAndWrappedText) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // White space is dropped wherever it stands. In the last row AP8+ carries 00 FF 3E, and /w holds
  // 12 bits: eight for FF and four spare zeros.
  const Case cases[] = {
      {"", {}},
      {"  \n", {}},
      {"QQ==", {'A'}},
      {"QUI=", {'A', 'B'}},
      {"QUJD", {'A', 'B', 'C'}},
      {"QQ", {'A'}},
      {"QUI", {'A', 'B'}},
      {"QUJD\n  REVG\n", {'A', 'B', 'C', 'D', 'E', 'F'}},
      {"Q U\tJ D", {'A', 'B', 'C'}},
      {"AP8+/w==", {0x00, 0xFF, 0x3E, 0xFF}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64ValueTest, RefusesWhatIsNotBase64) {
  struct Case {
    std::string text;
    const char* problem;
  };
  // Positions count from 1. QUJD= fails at its = because four letters already fill three bytes,
  // while QUJDR leaves six bits over, too few for another byte.
  const Case cases[] = {
      {"\xff", "character 1 is not a base64 letter"},
      {"QUJD\x80", "character 5 is not a base64 letter"},
      {"QU-D", "character 3 is not a base64 letter"},
      {"QQ=A", "character 4 is not a base64 letter"},
      {"QQ==QQ==", "character 5 is not a base64 letter"},
      {"=QUJ", "character 1 is not a base64 letter"},
      {"Q", "its letters stop in the middle of a byte"},
      {"QUJDR", "its letters stop in the middle of a byte"},
      {"QUJD=", "character 5 is not a base64 letter"},
      {"QQ===", "its letters stop in the middle of a byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { Decode(c.text); }), std::string("0:0: 'data' must be base64 text; ") + c.problem)
        << c.text;
  }
}

std::string CheckText(const std::string& text) {
  return Refusal([&] { CheckTextTree(YAML::Load(text)); });
}

// n levels of aliases, each list holding the previous one twice: 2^n lists.
std::string DoublingAliases(int levels) {
  std::string text = "- &l0 [x]\n";
  // YAML needs an anchor before its alias, so the levels go from the bottom up. The text gains one
  // line per level while the expanded tree doubles.
  for (int i = 1; i <= levels; ++i)
    text += "- &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
  return text;
}

// The reported position is where the anchored node starts, not where the alias stands: &p is at
// column 6 in the first text.
TEST(CheckTextTreeTest, RefusesANodeThatHoldsItself) {
  EXPECT_EQ(CheckText("song:\n- s: &p {commands: [{h: *p}]}\n"), "2:6: this node holds itself through an alias");
  EXPECT_EQ(CheckText("a: &p [1, [2, *p]]\n"), "1:4: this node holds itself through an alias");
}

TEST(CheckTextTreeTest, BoundsTheTreeAliasesExpandTo) {
  // Up to the bound the same list may be used any number of times.
  EXPECT_EQ(CheckText(DoublingAliases(18)), "accepted");
  // The count runs out inside the first list, where every alias leads.
  EXPECT_EQ(CheckText(DoublingAliases(40)),
            "1:8: the song text grows past 4,194,304 values here once its aliases are followed");
}

TEST(CheckTextTreeTest, BoundsTheDepth) {
  // The innermost list is empty, so the depth is exactly the number of opening brackets, and level
  // 257 opens at column 257.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(CheckText(nested(kMaxTextDepth)), "accepted");
  EXPECT_EQ(CheckText(nested(kMaxTextDepth + 1)), "1:257: the song text nests deeper than 256 levels here");
}

}  // namespace
}  // namespace ks::authoring
