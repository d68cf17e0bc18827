// Broken song files given to the program: one line naming the file, the
// command, the stream and the byte; exit code 2; no output file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/broken_songs.h"
#include "support/run_program.h"

namespace ks {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(BadSongTest, EveryBrokenContainerIsRefusedByRenderInfoAndWeb) {
  const std::string dir = test::MakeTempDir();
  const std::string song = dir + "/bad.bin", wav = dir + "/out.wav";
  for (const test::BrokenSong& c : test::BrokenSongs()) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) continue;  // the program calls it an empty file (song_input_test.cpp)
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

    const std::string page = dir + "/page";
    const test::ProgramResult web = test::RunProgram(KS_BINARY, {"web", song, "-o", page});
    EXPECT_EQ(web.exitCode, 2);
    EXPECT_EQ(web.err, line);
    EXPECT_FALSE(Exists(page));
  }
}

// What fuzzing found is kept as regress-* inputs in the fuzz corpus: each
// goes through the program that reads it and ends in exit code 0 or 2 with
// one line, never in a crash.
TEST(BadSongTest, InputsThatOnceCrashedAreRefusedCleanly) {
  const std::string dir = test::MakeTempDir();
  struct Corpus {
    const char* name;
    std::vector<std::string> args;  // the input file goes first
  };
  const Corpus corpora[] = {
      {"song_text", {"compile", "-o", dir + "/out.bin"}},
      {"midi", {"compile", "-o", dir + "/out.bin"}},
      {"container", {"render", "--seconds", "5", "-o", dir + "/out.wav"}},
      {"container", {"dump", "-o", dir + "/out.yaml"}},
  };
  int inputs = 0;
  for (const Corpus& corpus : corpora) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KS_FUZZ_CORPUS) + "/" + corpus.name)) {
      if (entry.path().filename().string().rfind("regress-", 0) != 0) continue;
      std::vector<std::string> args = corpus.args;
      args.insert(args.begin() + 1, entry.path().string());
      const test::ProgramResult r = test::RunProgram(KS_BINARY, args);
      SCOPED_TRACE(testing::PrintToString(args));
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode << " " << r.err;
      if (r.exitCode == 2) {
        EXPECT_EQ(r.err.find(entry.path().string() + ":"), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      }
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 4);  // the song texts that crashed or hung compile at least
}

TEST(BadSongTest, FilesLargerThanAnySongAreRefusedBeforeTheyAreRead) {
  const std::string dir = test::MakeTempDir();
  const std::string big = dir + "/big.bin";
  test::WriteFileBytes(big, {});
  std::filesystem::resize_file(big, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing to read but the size
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"render", big, "-o", dir + "/out.wav"}, {"info", big}, {"dump", big}, {"compile", big, "-o", dir + "/o"}}) {
    const test::ProgramResult r = test::RunProgram(KS_BINARY, args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_EQ(r.err, big + ": the file is larger than 64 MiB, more than kilosynth reads\n") << args[0];
  }
}

}  // namespace
}  // namespace ks
