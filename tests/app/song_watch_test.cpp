// play --watch: what it watches (the song file and every file the song
// names) and when it says they changed (once, after they have settled).
#include "app/song_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/song_input.h"
#include "support/run_program.h"
#include "support/smf_writer.h"

namespace ks::app {
namespace {

using Clock = FileWatch::Clock;
using std::chrono::milliseconds;

// Tests the file watch with a clock of its own and the list of files a song depends on. The watch
// is handed each point in time as an argument, so no test has to sleep until a change settles.
// Real files in a fresh folder are edited between the calls. The other tests check that the MIDI
// file named in a song text is among the files reported, and that --watch without a song file is a
// usage error.
class SongWatchTest : public ::testing::Test {
 public:
  void SetUp() override { dir_ = test::MakeTempDir(); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    test::WriteFileBytes(Path(name), {text.begin(), text.end()});
  }
  std::string dir_;
};

TEST_F(SongWatchTest, AChangeCountsOnceItHasSettled) {
  Write("song.yaml", "song: []\n");
  FileWatch watch;
  // later.mid does not exist yet. A missing file can be watched, and its appearance counts as a
  // change.
  watch.Watch({Path("song.yaml"), Path("later.mid")});
  Clock::time_point t = Clock::now();
  // The state at the time of Watch is the starting point, so the first look reports nothing.
  EXPECT_FALSE(watch.Changed(t));

  struct Edit {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the fixture is passed in.
    // The fixture's members are public because a test body, being in a derived class, could not
    // reach protected ones through a SongWatchTest reference.
    void (*make)(const SongWatchTest&);
  };
  const Edit edits[] = {
      {"rewritten", [](const SongWatchTest& f) { f.Write("song.yaml", "song: [ ]\n"); }},
      {"same size, newer", [](const SongWatchTest& f) {
         // Contents and size stay as they were, so the newer write time is the only sign of this
         // edit.
         std::filesystem::last_write_time(f.Path("song.yaml"),
                                          std::filesystem::last_write_time(f.Path("song.yaml")) + std::chrono::seconds(1));
       }},
      {"a missing file appears", [](const SongWatchTest& f) { f.Write("later.mid", "MThd"); }},
      {"a file goes", [](const SongWatchTest& f) { std::filesystem::remove(f.Path("later.mid")); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    edit.make(*this);
    // The first look after an edit starts the wait. Half of kSettle later is too early, at kSettle
    // the change is reported, and a later look is quiet again.
    EXPECT_FALSE(watch.Changed(t)) << "seen, not yet settled";
    EXPECT_FALSE(watch.Changed(t + FileWatch::kSettle / 2));
    EXPECT_TRUE(watch.Changed(t + FileWatch::kSettle));
    EXPECT_FALSE(watch.Changed(t + 3 * FileWatch::kSettle)) << "said once";
    // Moves past the latest time used above, 3 * kSettle, so time never runs backwards for the
    // watch between edits.
    t += 4 * FileWatch::kSettle;
  }
}

// A song text names its MIDI file: an edit of the MIDI file is an edit of the
// song.
TEST_F(SongWatchTest, ASongTextTellsTheFilesItIsMadeOf) {
  test::SmfTrack track;
  track.NoteOn(0, 0, 60, 100).NoteOff(96, 0, 60).EndOfTrack();
  const std::vector<std::uint8_t> midi = test::SmfFile(0, 96, {track});
  test::WriteFileBytes(Path("tune.mid"), {midi.begin(), midi.end()});
  Write("song.yaml", R"(song:
  - synth:
      commands:
        - channel: {index: 0, commands: [{patch: {commands: [{layer: {type: 2}}]}}]}
  - sequence:
      midi: {file: tune.mid}
)");
  SongInput input;
  ASSERT_EQ(ReadSongFile(Path("song.yaml"), input), kExitOk);
  std::vector<std::string> files;
  ASSERT_EQ(ToContainer(input, {}, &files), kExitOk);
  // The text says only tune.mid, and the list must hold it joined to the song's folder, which is
  // the path a watch can open from anywhere.
  EXPECT_NE(std::find(files.begin(), files.end(), Path("tune.mid")), files.end());
}

// Standard input and the embedded song have no file to watch.
TEST(SongWatch, WatchingNeedsASongFile) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"play", "--watch", "--no-window"},
                                               std::vector<std::string>{"play", "-", "--watch", "--no-window"}}) {
    const test::ProgramResult r = test::RunProgram(KS_BINARY, args);
    EXPECT_EQ(r.exitCode, kExitUsage);
    EXPECT_EQ(r.err, "kilosynth: --watch needs a song file\n");
  }
}

}  // namespace
}  // namespace ks::app
