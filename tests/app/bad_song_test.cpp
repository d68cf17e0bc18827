// Broken song files given to the program: one line naming the file, the
// command, the stream and the byte; exit code 2; no output file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/broken_songs.h"
#include "support/run_program.h"

namespace ks {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(BadSongTest, EveryBrokenContainerIsRefusedByRenderAndInfo) {
  const std::string dir = test::MakeTempDir();
  const std::string song = dir + "/bad.bin", wav = dir + "/out.wav";
  for (const test::BrokenSong& c : test::BrokenSongs()) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(song, std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()));
    const std::string line = song + ": " + c.expected.Text() + "\n";

    const test::ProgramResult render = test::RunProgram(KS_BINARY, {"render", song, "-o", wav});
    EXPECT_EQ(render.exitCode, 2);
    EXPECT_EQ(render.err, line);
    EXPECT_FALSE(Exists(wav));

    const test::ProgramResult info = test::RunProgram(KS_BINARY, {"info", song});
    EXPECT_EQ(info.exitCode, 2);
    EXPECT_EQ(info.err, line);
    EXPECT_TRUE(info.out.empty());
  }
}

}  // namespace
}  // namespace ks
