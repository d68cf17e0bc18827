// What the commands take: a song container, a song text or a MIDI file,
// known by content whatever the name; anything else, a missing file or a
// folder is refused in one line with the exit code of its kind.
#include "app/song_input.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/smf_writer.h"

namespace ks {
namespace {

using test::ProgramResult;
using test::RunProgram;

// Checks which files the commands accept by running the program on small files of each kind. SetUp
// builds them as a chain: this song text is compiled to a container, and the container is rendered
// to a WAV file that serves as a wrong input. The tests then compare renders of a text or MIDI
// file with renders of its container, match whole error messages, and compare standard output with
// a file. The note here lasts 80 ticks of 275.625 samples, which is 22050 samples.
constexpr const char* kSongText = R"(song:
  - synth:
      commands:
        - channel: {index: 0, commands: [{patch: {commands: [{layer: {type: 2}}]}}]}
  - sequence:
      samplesPerTick: 275.625
      commands:
        - deltaTable: {deltas: [0, 80]}
        - sequenceChannel:
            channel: 0
            commands:
              - noteOnList: {events: [[0, 60, 100]]}
              - noteOffList: {events: [[1, 60]]}
)";

class SongInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir();
    Write("song.yaml", kSongText);
    // The order matters: song.bin comes from song.yaml, and tone.wav below is rendered from
    // song.bin. A failed ASSERT in SetUp keeps the test body from running on missing files.
    ASSERT_EQ(Run({"compile", Path("song.yaml"), "-o", Path("song.bin")}).exitCode, 0);
    test::SmfTrack track;
    track.NoteOn(0, 0, 60, 100).NoteOff(96, 0, 60).EndOfTrack();
    const std::vector<std::uint8_t> midi = test::SmfFile(0, 96, {track});
    test::WriteFileBytes(Path("tune.mid"), {midi.begin(), midi.end()});
    // A real WAV file, written by the program itself, for the cases that must name what they were
    // given.
    ASSERT_EQ(Run({"render", Path("song.bin"), "--frames", "512", "-o", Path("tone.wav")}).exitCode, 0);
    // The name looks like a container, so the refusal has to rest on the contents.
    Write("empty.bin", "");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    test::WriteFileBytes(Path(name), {text.begin(), text.end()});
  }
  static ProgramResult Run(const std::vector<std::string>& args) { return RunProgram(KS_BINARY, args); }

  std::string dir_;
};

TEST_F(SongInputTest, RenderPlaysATextOrAMidiFileAsItsCompiledContainer) {
  ASSERT_EQ(Run({"render", Path("song.bin"), "-o", Path("from-bin.wav")}).exitCode, 0);
  const ProgramResult text = Run({"render", Path("song.yaml"), "-o", Path("from-text.wav")});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Equal WAV files show that rendering a text directly gives the same sound as compiling it
  // first.
  EXPECT_EQ(test::ReadFileBytes(Path("from-text.wav")), test::ReadFileBytes(Path("from-bin.wav")));

  // A MIDI file known by its content, under any name.
  ASSERT_EQ(Run({"compile", Path("tune.mid"), "-o", Path("tune.bin")}).exitCode, 0);
  ASSERT_EQ(Run({"render", Path("tune.bin"), "-o", Path("tune-bin.wav")}).exitCode, 0);
  // The copy has an extension that says nothing about MIDI, while its bytes are those of tune.mid.
  std::filesystem::copy_file(Path("tune.mid"), Path("tune.dat"));
  const ProgramResult midi = Run({"render", Path("tune.dat"), "-o", Path("tune-midi.wav")});
  ASSERT_EQ(midi.exitCode, 0) << midi.err;
  EXPECT_EQ(test::ReadFileBytes(Path("tune-midi.wav")), test::ReadFileBytes(Path("tune-bin.wav")));

  const ProgramResult info = Run({"info", Path("song.yaml")});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("CmdSequence"), std::string::npos) << info.out;
}

TEST_F(SongInputTest, WrongFilesAreNamedInOneLineWithTheirExitCode) {
  struct Case {
    std::vector<std::string> args;
    // In these cases 1 stands for a file that cannot be opened, read or created, and 2 for one
    // that was read but is the wrong kind for the command.
    int exitCode;
    std::string message;  // the whole of stderr, with DIR for the test's folder
  };
  const Case cases[] = {
      {{"render", "DIR/missing.bin", "-o", "DIR/x.wav"}, 1,
       "kilosynth: cannot open DIR/missing.bin: No such file or directory\n"},
      {{"info", "DIR"}, 1, "kilosynth: cannot read DIR: Is a directory\n"},
      {{"render", "DIR/tone.wav", "-o", "DIR/x.wav"}, 2,
       "DIR/tone.wav: a WAV audio file, not a song (kilosynth takes song containers, song texts and MIDI files)\n"},
      {{"info", "DIR/empty.bin"}, 2,
       "DIR/empty.bin: an empty file, not a song (kilosynth takes song containers, song texts and MIDI files)\n"},
      {{"compile", "DIR/song.bin", "-o", "DIR/x.bin"}, 2,
       "DIR/song.bin is a song container already; \"kilosynth dump DIR/song.bin\" shows its song text\n"},
      {{"compile", "DIR/tone.wav", "-o", "DIR/x.bin"}, 2, "DIR/tone.wav: a WAV audio file, not a song text or MIDI file\n"},
      {{"dump", "DIR/song.yaml"}, 2,
       "DIR/song.yaml is a song text already; \"kilosynth compile DIR/song.yaml -o song.bin\" makes its container\n"},
      {{"dump", "DIR/tune.mid"}, 2,
       "DIR/tune.mid is a MIDI file; \"kilosynth compile DIR/tune.mid -o song.bin --yaml song.yaml\" writes its song "
       "text\n"},
      {{"compile", "DIR/song.yaml", "-o", "DIR/no/such/folder.bin"}, 1,
       "kilosynth: cannot create DIR/no/such/folder.bin: No such file or directory\n"},
  };
  const auto expand = [&](std::string s) {
    // Replaces each DIR in turn, since some messages name the file twice, as the one for compiling
    // song.bin does.
    for (std::size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir_);
    return s;
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramResult r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    // The whole of stderr is compared, so a second line or a usage text after the message would
    // fail.
    EXPECT_EQ(r.err, expand(c.message));
    // No refused command may leave an output behind. The folder is shared by all cases, so a stray
    // file also shows in the ones after it.
    EXPECT_FALSE(std::filesystem::exists(Path("x.wav")) || std::filesystem::exists(Path("x.bin")));
  }
}

TEST_F(SongInputTest, ADashWritesToStandardOutput) {
  const ProgramResult compiled = Run({"compile", Path("song.yaml"), "-o", "-"});
  ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
  const std::vector<unsigned char> file = test::ReadFileBytes(Path("song.bin"));
  // song.bin was compiled from the same text in SetUp, so the two outputs must match byte for
  // byte.
  EXPECT_EQ(std::vector<unsigned char>(compiled.out.begin(), compiled.out.end()), file);
  // A program that took the dash for a file name would have made a file called "-" in the working
  // directory.
  EXPECT_FALSE(std::filesystem::exists("-"));
}

}  // namespace
}  // namespace ks
