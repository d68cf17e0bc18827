// The library as a user gets it: installed by `cmake --install` into a
// scratch prefix, the example built against it with pkg-config alone, and
// its WAV file the same bytes as `kilosynth render` writes.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace ks {
namespace {

test::ProgramResult Shell(const std::string& command) { return test::RunProgram("/bin/sh", {"-c", command}); }

TEST(InstallTest, TheExampleBuildsAgainstTheInstalledLibraryAndRendersAsTheProgramDoes) {
  const std::string dir = test::MakeTempDir();
  const std::string prefix = dir + "/prefix";
  const test::ProgramResult install = test::RunProgram(KS_CMAKE, {"--install", KS_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

  const test::ProgramResult build = Shell(
      "export PKG_CONFIG_PATH=\"$(dirname \"$(find '" + prefix + "' -name kilosynth.pc)\")\" && "
      "cc -std=c99 -Wall -Wextra -Werror " KS_EXAMPLE_FLAGS " '" KS_EXAMPLE "' -o '" + dir + "/render_song' "
      "$(pkg-config --cflags --libs kilosynth)");
  ASSERT_EQ(build.exitCode, 0) << build.err;

  const std::string song = std::string(KS_REFERENCE_DIR) + "/effect_echo.bin";
  const test::ProgramResult run = Shell("LD_LIBRARY_PATH=\"$(dirname \"$(find '" + prefix +
                                        "' -name libkilosynth.so)\")\" '" + dir + "/render_song' '" + song +
                                        "' '" + dir + "/example.wav'");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(test::RunProgram(KS_BINARY, {"render", song, "-o", dir + "/program.wav"}).exitCode, 0);
  const auto example = test::ReadFileBytes(dir + "/example.wav");
  EXPECT_GT(example.size(), 44u + 4 * 44100);
  EXPECT_EQ(example, test::ReadFileBytes(dir + "/program.wav"));
}

}  // namespace
}  // namespace ks
