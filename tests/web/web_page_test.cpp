// Song pages made by `kilosynth web`, opened in headless Chromium by
// page_check.js (puppeteer-core), served over HTTP on 127.0.0.1 and from
// disk: the page's render, the worklet's play into an OfflineAudioContext
// and the WAV download hold the bytes `kilosynth render` writes; damaged or
// missing files show a clear error. Each page's screenshot is kept in the
// build tree.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/player_window.h"
#include "sources/bank_file.h"
#include "sources/sources_song.h"
#include "support/run_program.h"
#include "support/sha256.h"

namespace ks {
namespace {

namespace fs = std::filesystem;

// Ten seconds at 44100 frames a second. The page checker and the program's --frames option both
// get this number, so their hashes cover the same stretch of song.
constexpr int kTenSeconds = 441000;

// Runs the program through env, which drops two variables that may be set in the developer's shell
// and points KILOSYNTH_WEB at the built web files. The -u options and the assignment must come
// before the binary, since env takes what follows it as the program's arguments.
test::ProgramResult Kilosynth(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"-u", "KILOSYNTH_BANK", "-u", "KILOSYNTH_VOICE",
                                      "KILOSYNTH_WEB=" + std::string(KS_WEB_BUILD), KS_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  return test::RunProgram("/usr/bin/env", command);
}

// What page_check.js saw, parsed from its one line of JSON.
void CheckPage(const std::string& dir, const std::string& mode, const std::vector<std::string>& flags,
               YAML::Node& seen) {
  std::vector<std::string> args = {KS_PAGE_CHECK, dir, mode, std::to_string(kTenSeconds)};
  args.insert(args.end(), flags.begin(), flags.end());
  const test::ProgramResult r = test::RunProgram("/usr/bin/node", args);
  // A fatal assertion only leaves this function, which is why it returns void and hands its result
  // back through seen. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The YAML parser reads the checker's JSON, so no separate JSON library is needed.
  seen = YAML::Load(r.out);
  ASSERT_TRUE(seen.IsMap()) << r.out;
  ASSERT_TRUE(seen["consoleErrors"].IsSequence()) << r.out;
}

// Hashes the file with its header, unlike SamplesSha256, so a match means the files are identical.
std::string FileSha256(const std::string& path) {
  const std::vector<unsigned char> bytes = test::ReadFileBytes(path);
  return test::Sha256Hex(bytes.data(), bytes.size());
}

// SHA-256 of a 16-bit WAV file's samples (after its 44-byte header).
std::string SamplesSha256(const std::string& wav) {
  const std::vector<unsigned char> bytes = test::ReadFileBytes(wav);
  EXPECT_GT(bytes.size(), 44u);
  return test::Sha256Hex(bytes.data() + 44, bytes.size() - 44);
}

// Each test gets its own fixture object and so its own temporary directory. MakePage writes the
// page and the reference hashes from the same song, CheckPage opens the page, and the expectations
// compare what the browser reported with those hashes.
class WebPageTest : public ::testing::Test {
 protected:
  // A page of song (a file; empty: the embedded song), and the program's
  // renders of it: ten seconds and the whole song.
  struct Page {
    std::string dir;
    // Covers the samples alone, to compare with the raw audio the page renders and plays.
    std::string tenSecondsSha256;
    // Covers the whole file, header included, to compare with the page's download.
    std::string wholeSha256;
  };

  Page MakePage(const std::string& name, const std::string& song) {
    Page page{dir_ + "/" + name, "", ""};
    std::vector<std::string> args = {"web"};
    // The embedded song is chosen by leaving the argument out, here and in the render below.
    if (!song.empty()) args.push_back(song);
    args.insert(args.end(), {"-o", page.dir});
    const test::ProgramResult made = Kilosynth(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.out.find(" bytes in all, "), std::string::npos) << made.out;

    const std::string ten = dir_ + "/" + name + "-10s.wav", whole = dir_ + "/" + name + ".wav";
    // An empty frame count means no --frames option, so the second pass renders the song to its
    // end.
    for (const auto& [wav, frames] : {std::pair{ten, std::to_string(kTenSeconds)}, {whole, std::string()}}) {
      std::vector<std::string> render = {"render"};
      if (!song.empty()) render.push_back(song);
      render.insert(render.end(), {"-o", wav});
      if (!frames.empty()) render.insert(render.end(), {"--frames", frames});
      EXPECT_EQ(Kilosynth(render).exitCode, 0);
    }
    page.tenSecondsSha256 = SamplesSha256(ten);
    page.wholeSha256 = FileSha256(whole);
    return page;
  }

  // The page loaded cleanly, rendered and played the program's samples.
  void ExpectPlaysTheProgramsSamples(const YAML::Node& seen, const Page& page) {
    // The text after << is evaluated only on failure, so the first error is looked up only when
    // the list has one.
    EXPECT_EQ(seen["consoleErrors"].size(), 0u) << seen["consoleErrors"][0].as<std::string>("");
    EXPECT_EQ(seen["title"].as<std::string>(""), app::kPlayerWindowTitle);
    // The expected status is empty, so the fallback is "?": a report with no status fails instead
    // of passing as blank.
    EXPECT_EQ(seen["status"].as<std::string>("?"), "");
    EXPECT_TRUE(seen["api"].as<bool>(false));
    // Four bytes a frame, a 16-bit sample for left and right: 1764000 bytes for the ten seconds.
    EXPECT_EQ(seen["renderBytes"].as<int>(0), 4 * kTenSeconds);
    EXPECT_EQ(seen["renderHash"].as<std::string>(""), page.tenSecondsSha256);
    EXPECT_EQ(seen["playedHash"].as<std::string>(""), page.tenSecondsSha256);
  }

  // Screenshots go outside the temporary directory, so TearDown leaves them in place.
  std::string Screenshot(const std::string& name) { return std::string(KS_SCREENSHOTS) + "/" + name + ".png"; }

  void SetUp() override { fs::create_directories(KS_SCREENSHOTS); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_ = test::MakeTempDir();
};

// Makes one page from a song built on a bank sample and opens it twice: over HTTP with live play,
// then from disk with the download.
TEST_F(WebPageTest, EverySampleSourceSoundsAsInTheProgramOverHttpAndFromDisk) {
  const auto bank = test::FindBankSample(sources::kDefaultBankPath);
  ASSERT_TRUE(bank.has_value());
  const std::string song = dir_ + "/sources.bin";
  test::WriteFileBytes(song, test::MakeSourcesSong(*bank).container);
  const Page page = MakePage("sources", song);

  YAML::Node served;
  ASSERT_NO_FATAL_FAILURE(CheckPage(page.dir, "http", {"--play", "--screenshot", Screenshot("sources-http")}, served));
  ExpectPlaysTheProgramsSamples(served, page);
  // Played in real time for a moment, then stopped.
  EXPECT_EQ(served["playing"]["button"].as<std::string>(""), "Stop");
  // rfind with position 0 tests for a prefix, so the song's total length after the slash is left
  // open.
  EXPECT_EQ(served["playing"]["time"].as<std::string>("").rfind("0:01 / ", 0), 0u);
  EXPECT_EQ(served["stopped"]["button"].as<std::string>(""), "Play");
  EXPECT_EQ(served["stopped"]["time"].as<std::string>("").rfind("0:00 / ", 0), 0u);

  YAML::Node opened;
  ASSERT_NO_FATAL_FAILURE(CheckPage(page.dir, "file", {"--download"}, opened));
  ExpectPlaysTheProgramsSamples(opened, page);
  // The button's WAV file is the program's, byte for byte.
  EXPECT_EQ(opened["download"]["name"].as<std::string>(""), "sources.wav");
  EXPECT_EQ(opened["download"]["sha256"].as<std::string>(""), page.wholeSha256);
}

TEST_F(WebPageTest, TheEmbeddedSongShowsItsLengthAndPlaysTheProgramsSamples) {
  const Page page = MakePage("demo", "");
  YAML::Node seen;
  ASSERT_NO_FATAL_FAILURE(CheckPage(page.dir, "http", {"--screenshot", Screenshot("demo")}, seen));
  ExpectPlaysTheProgramsSamples(seen, page);
  // The position is still zero because this run doesn't ask for live play; the total is the
  // embedded song's length.
  EXPECT_EQ(seen["time"].as<std::string>(""), "0:00 / 1:29");
}

// Makes one good page, then damages a fresh copy of it for each case and checks the message shown.
// The second page exists only to lend its song.js to the case that mixes two songs.
TEST_F(WebPageTest, DamagedOrMissingFilesShowAClearError) {
  const std::string other = dir_ + "/other.bin";
  const auto bank = test::FindBankSample(sources::kDefaultBankPath);
  ASSERT_TRUE(bank.has_value());
  test::WriteFileBytes(other, test::MakeSourcesSong(*bank).container);
  const Page good = MakePage("good", "");
  const Page otherPage = MakePage("other", other);
  const std::string otherSongJs = fs::path(otherPage.dir) / "song.js";

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can't capture anything; the other page's song.js is
    // passed in instead.
    void (*damage)(const fs::path& dir, const std::string& otherSongJs);
    // The start of the expected status; text after it isn't compared, which lets a case stop
    // before a variable detail.
    const char* status;
  };
  const Case cases[] = {
      {"no engine", [](const fs::path& d, const std::string&) { fs::remove(d / "engine.js"); },
       "This page is missing engine.js: it cannot play."},
      {"engine cut short",
       [](const fs::path& d, const std::string&) { fs::resize_file(d / "engine.js", fs::file_size(d / "engine.js") / 2); },
       "engine.js is damaged: the page cannot play."},
      {"engine not WebAssembly",
       [](const fs::path& d, const std::string&) {
         // The file is still a well-formed script that sets the engine data, so this case gets
         // past loading and fails on the content.
         test::WriteFileBytes(d / "engine.js", {'k', 'i', 'l', 'o', 's', 'y', 'n', 't', 'h', 'D', 'a', 't', 'a', '.',
                                                'e', 'n', 'g', 'i', 'n', 'e', '=', '"', 'A', 'A', 'A', 'A', '"', ';'});
       },
       "engine.js is damaged: "},
      {"no song", [](const fs::path& d, const std::string&) { fs::remove(d / "song.js"); },
       "This page is missing song.js: it cannot play."},
      {"another song's samples",
       [](const fs::path& d, const std::string& otherJs) {
         // This page's song with the other page's sample data.
         const auto mine = test::ReadFileBytes(d / "song.js");
         const auto theirs = test::ReadFileBytes(otherJs);
         const std::string key = "kilosynthData.samples";
         std::string text(mine.begin(), mine.end());
         const std::string other(theirs.begin(), theirs.end());
         // Keeps this page's text up to the key and takes the other's from the key on. With the
         // key at 100 here and 140 there, the result is 100 characters of this file followed by
         // the other from 140. The key must occur in both files.
         text = text.substr(0, text.find(key)) + other.substr(other.find(key));
         test::WriteFileBytes(d / "song.js", std::vector<unsigned char>(text.begin(), text.end()));
       },
       "The song cannot be played: sample data: made for another song"},
      {"no player", [](const fs::path& d, const std::string&) { fs::remove(d / "kilosynth.js"); },
       "This page is missing kilosynth.js, its player: it cannot play."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ + "/damaged";
    // Clears the previous case's copy, so its damage can't carry over and fs::copy doesn't meet
    // existing files. In the first round there is nothing to remove, which is not an error.
    fs::remove_all(dir);
    fs::copy(good.dir, dir);
    c.damage(dir, otherSongJs);
    YAML::Node seen;
    // If the checker itself fails, the test ends here; a wrong message below is only recorded, and
    // the remaining cases still run.
    ASSERT_NO_FATAL_FAILURE(CheckPage(dir, "file", {"--screenshot", Screenshot(std::string("damaged-") + c.name)}, seen));
    EXPECT_TRUE(seen["statusIsError"].as<bool>(false));
    EXPECT_EQ(seen["status"].as<std::string>("").rfind(c.status, 0), 0u) << seen["status"].as<std::string>("");
  }
}

}  // namespace
}  // namespace ks
