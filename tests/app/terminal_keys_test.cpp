// Telling the Escape key from the escape sequences other keys send.
#include "app/terminal_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace ks::app {
namespace {

TEST(TerminalKeys, OnlyALoneEscapeCounts) {
  struct Case {
    std::string typed;
    bool escape;
  };
  const Case cases[] = {
      {"\x1b", true},         {"abc\x1b", true},       {"\x1b\x1b", true},  // Escape, then Escape or nothing
      {"\x1b[A", false},      {"\x1b[1;5C", false},    {"\x1bOP", false},   // cursor keys, Ctrl+Right, F1
      {"\x1b[15~", false},    {"\x1bx", false},        {"", false},         // F5, Alt+x
      {"\x1b[A\x1b", true},   {"q\x1b[B", false},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.typed.data());
    EXPECT_EQ(HasLoneEscape(bytes, static_cast<int>(c.typed.size())), c.escape) << testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace ks::app
