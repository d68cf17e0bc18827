// The README's first steps, run as written: its song text saved under the
// name it gives, and every command that writes or prints (those that play
// sound need a sound server and are left to the player's tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace ks {
namespace {

// The fenced blocks of one README section, each with its language.
struct Block {
  std::string language;
  std::string text;
};

std::vector<Block> SectionBlocks(const std::string& heading) {
  std::ifstream file(KS_README);
  EXPECT_TRUE(file) << KS_README;
  std::vector<Block> blocks;
  std::string line;
  bool inSection = false;
  Block* open = nullptr;
  while (std::getline(file, line)) {
    if (open == nullptr && line.rfind("## ", 0) == 0) inSection = line == heading;
    if (!inSection) continue;
    if (line.rfind("```", 0) == 0) {
      if (open != nullptr) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), ""});
        open = &blocks.back();
      }
    } else if (open != nullptr) {
      open->text += line + "\n";
    }
  }
  return blocks;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool Plays(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "play") return true;
  const bool writes = std::find(args.begin(), args.end(), "-o") != args.end();
  return args[0] == "audition" && !writes;
}

TEST(FirstStepsTest, TheReadmesFirstStepsRunAsWritten) {
  const std::vector<Block> blocks = SectionBlocks("## First steps");
  const std::string dir = test::MakeTempDir();
  int songs = 0;
  int commands = 0;
  for (const Block& block : blocks) {
    if (block.language == "yaml") {
      std::ofstream(dir + "/tune.yaml") << block.text;
      ++songs;
    }
  }
  ASSERT_EQ(songs, 1);
  for (const Block& block : blocks) {
    if (block.language != "sh") continue;
    std::istringstream lines(block.text);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words = Words(line);
      ASSERT_FALSE(words.empty()) << line;
      ASSERT_EQ(words[0], "kilosynth") << line;
      std::vector<std::string> args(words.begin() + 1, words.end());
      if (Plays(args)) continue;
      // The files it names live in the test's own directory.
      for (std::string& arg : args) {
        if (arg.find('.') != std::string::npos) arg = dir + "/" + arg;
      }
      const test::ProgramResult result = test::RunProgram(KS_BINARY, args);
      EXPECT_EQ(result.exitCode, 0) << line << "\n" << result.err;
      EXPECT_EQ(result.err.find("warning"), std::string::npos) << line << "\n" << result.err;
      ++commands;
    }
  }
  EXPECT_GE(commands, 6);
  // Each file a step names was written, and the render is heard, unclipped.
  for (const char* name : {"epiano.wav", "tune.wav", "tune.png", "tune.bin", "plain.yaml"}) {
    EXPECT_FALSE(test::ReadFileBytes(dir + "/" + name).empty()) << name;
  }
  const std::string renderLine = test::RunProgram(KS_BINARY, {"render", dir + "/tune.yaml", "-o", dir + "/again.wav"}).err;
  EXPECT_NE(renderLine.find("dBFS"), std::string::npos) << renderLine;
  EXPECT_EQ(renderLine.find("clipped"), std::string::npos) << renderLine;
}

}  // namespace
}  // namespace ks
