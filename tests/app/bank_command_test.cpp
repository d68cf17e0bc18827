// `kilosynth bank` lists what songs can name, and a song compiled and
// rendered with --bank plays the sample it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/bank_file_writer.h"
#include "support/run_program.h"
#include "wav_reader.h"

namespace ks {
namespace {

using test::RunProgram;
using test::TestBankSample;

// getline drops the newline and gives no empty line after the last one, so the size is the number
// of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits at any run of white space, so the checks don't depend on how wide the columns are. A name
// with a space in it would come out as two words, so the samples listed here have names of one
// word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Writes banks into a temporary directory of each test's own.
class BankCommandTest : public ::testing::Test {
 protected:
  std::string dir = test::MakeTempDir();

  // The flag picks both the format and the file name. A second bank of the same format in one test
  // replaces the first.
  std::string WriteBank(const std::vector<TestBankSample>& samples, bool dls = false) {
    const std::vector<std::uint8_t> bytes = test::RiffBytes(dls ? test::DlsFile(samples) : test::SoundFontFile(samples));
    const std::string path = dir + (dls ? "/bank.dls" : "/bank.sf2");
    test::WriteFileBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    return path;
  }

  // The order matters, since it decides what lies within the first 4 MiB. Flute and Filler take
  // (5,000 + 2,089,800) x 2 = 4,189,600 of the 4,194,304 bytes, which leaves at most 4,704, while
  // Far needs 10,000.
  static std::vector<TestBankSample> Samples() {
    std::vector<TestBankSample> samples(4);
    samples[0] = {.name = "Flute", .samples = test::SineSamples(440, 22050, 5000), .rate = 22050, .rootKey = 69,
                  .fineTune = -7, .looped = true, .loopStart = 100, .loopEnd = 4000};
    // Of the type that the listing calls a ROM sample, so it can't be played although it comes
    // early in the bank.
    samples[1] = {.name = "Rom", .samples = std::vector<std::int16_t>(10, 1), .soundFontType = 0x8001};
    // Filler ends a little before the 4 MiB mark and Far reaches across it.
    samples[2] = {.name = "Filler", .samples = std::vector<std::int16_t>(2'089'800, 0), .rate = 8000, .rootKey = 30};
    samples[3] = {.name = "Far", .samples = std::vector<std::int16_t>(5000, 3), .rate = 11025, .rootKey = 72};
    return samples;
  }
};

TEST_F(BankCommandTest, ListsTheSamplesASongCanNameAndWithAllTheRest) {
  const std::string bank = WriteBank(Samples());
  const test::ProgramResult usable = RunProgram(KS_BINARY, {"bank", bank});
  ASSERT_EQ(usable.exitCode, 0) << usable.err;
  std::vector<std::string> lines = Lines(usable.out);
  // The summary, the headings and the two samples that can be played, Flute and Filler.
  ASSERT_EQ(lines.size(), 4u) << usable.out;
  EXPECT_EQ(lines[0].rfind(bank + ": SoundFont, ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", 4 samples, 2 playable within the first 4 MiB"), std::string::npos) << lines[0];
  EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"NAME", "RATE", "ROOT", "CENTS", "FRAMES", "LOOP"}));
  EXPECT_EQ(Words(lines[2]), (std::vector<std::string>{"Flute", "22050", "69", "-7", "5000", "100..4000"}));
  EXPECT_EQ(Words(lines[3]), (std::vector<std::string>{"Filler", "8000", "30", "0", "2089800", "-"}));

  // With --all, Rom and Far are listed too, and a last column tells whether a sample lies within
  // the 4 MiB.
  const test::ProgramResult all = RunProgram(KS_BINARY, {"bank", bank, "--all"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  lines = Lines(all.out);
  ASSERT_EQ(lines.size(), 6u) << all.out;
  EXPECT_EQ(Words(lines[1]).back(), "MIB");
  EXPECT_EQ(Words(lines[2]).back(), "yes");
  const std::vector<std::string> rom = Words(lines[3]);
  ASSERT_GE(rom.size(), 3u);
  EXPECT_EQ(rom[0], "Rom");
  // The remark follows the "yes", so the last word of this line can't be checked as on the others.
  // Rom lies within the 4 MiB and still doesn't count as playable.
  EXPECT_NE(lines[3].find(" yes (a ROM sample, whose data is not in the file)"), std::string::npos) << lines[3];
  EXPECT_EQ(Words(lines[4]).back(), "yes");
  EXPECT_EQ(Words(lines[5]), (std::vector<std::string>{"Far", "11025", "72", "0", "5000", "-", "no"}));
}

TEST_F(BankCommandTest, TheBankDefaultsToTheEnvironmentAndUnreadableBanksFail) {
  const std::string bank = WriteBank({{.name = "Only", .samples = std::vector<std::int16_t>(8, 2)}}, true);
  ::setenv("KILOSYNTH_BANK", bank.c_str(), 1);
  // The variable is set for this one run and removed before the first ASSERT, which would
  // otherwise leave the test early with it still set for the tests that follow.
  const test::ProgramResult fromEnvironment = RunProgram(KS_BINARY, {"bank"});
  ::unsetenv("KILOSYNTH_BANK");
  ASSERT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err;
  EXPECT_EQ(fromEnvironment.out.rfind(bank + ": DLS, ", 0), 0u) << fromEnvironment.out;
  // The third line is the first sample, after the summary and the headings.
  EXPECT_EQ(Words(Lines(fromEnvironment.out).at(2)).front(), "Only");

  const test::ProgramResult missing = RunProgram(KS_BINARY, {"bank", dir + "/none.sf2"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, dir + "/none.sf2: No such file or directory\n");
  EXPECT_TRUE(missing.out.empty());

  // The shortest RIFF file there can be with a form: the size field, 4 in little-endian order,
  // covers just the word WAVE.
  test::WriteFileBytes(dir + "/song.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
  const test::ProgramResult wave = RunProgram(KS_BINARY, {"bank", dir + "/song.wav"});
  EXPECT_EQ(wave.exitCode, 2);
  EXPECT_EQ(wave.err, dir + "/song.wav: a RIFF file of form 'WAVE', neither a SoundFont nor a DLS bank\n");
}

TEST_F(BankCommandTest, ASongCompiledAndRenderedWithTheBankPlaysTheNamedSample) {
  const std::string bank = WriteBank(Samples());
  // Note 69 is the Flute's root key, so it sounds at its recorded pitch. At one sample per tick
  // the second delta is 20,000 samples, as long as the render below, so the note is held to the
  // end.
  const std::string song =
      "song:\n"
      "  - synth:\n"
      "      commands:\n"
      "        - channel:\n"
      "            index: 0\n"
      "            commands:\n"
      "              - patch:\n"
      "                  index: 0\n"
      "                  commands:\n"
      "                    - layer:\n"
      "                        index: 0\n"
      "                        bankSample: Flute\n"
      "                        attack: 0.95\n"
      "                        sustain: 0.9921875\n"
      "                        layerGain: 0.9\n"
      "                        filterMode: 0\n"
      "  - sequence:\n"
      "      samplesPerTick: 1\n"
      "      commands:\n"
      "        - deltaTable:\n"
      "            deltas: [0, 20000]\n"
      "        - sequenceChannel:\n"
      "            channel: 0\n"
      "            commands:\n"
      "              - noteOnList:\n"
      "                  events: [[0, 69, 100]]\n"
      "              - noteOffList:\n"
      "                  events: [[1, 69]]\n";
  test::WriteFileBytes(dir + "/song.yaml", std::vector<unsigned char>(song.begin(), song.end()));
  // The text names the sample, so the compiler needs the bank to look it up; the render below is
  // given the same bank to read the sound from.
  const test::ProgramResult compiled =
      RunProgram(KS_BINARY, {"compile", dir + "/song.yaml", "-o", dir + "/song.bin", "--bank", bank});
  ASSERT_EQ(compiled.exitCode, 0) << compiled.err;

  const test::ProgramResult rendered =
      RunProgram(KS_BINARY, {"render", dir + "/song.bin", "-o", dir + "/song.wav", "--float", "--frames", "20000",
                             "--bank", bank});
  ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
  const test::WavData wav = test::ReadWav(dir + "/song.wav");
  const std::vector<float> left = wav.Channel(0);
  // Fatal, because the peak is taken from frame 15,000 on and an empty range would leave it at 0.
  ASSERT_EQ(left.size(), 20000u);
  // The looped flute sounds through the whole note.
  float peak = 0;
  // Unlooped, the Flute's 5,000 samples at 22,050 Hz would be over after about 10,000 frames, so
  // whatever sounds from frame 15,000 on comes from the loop.
  for (std::size_t i = 15000; i < left.size(); ++i) peak = std::max(peak, std::abs(left[i]));
  EXPECT_GT(peak, 0.01f);

  // A name the bank lacks, and one beyond what the player reads.
  std::string misspelt = song;
  // Drops the last letter of the name, which changes neither its line nor its column.
  misspelt.replace(misspelt.find("Flute"), 5, "Flut");
  test::WriteFileBytes(dir + "/bad.yaml", std::vector<unsigned char>(misspelt.begin(), misspelt.end()));
  const test::ProgramResult unknown =
      RunProgram(KS_BINARY, {"compile", dir + "/bad.yaml", "-o", dir + "/bad.bin", "--bank", bank});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err, dir + "/bad.yaml:12:37: no sample 'Flut' in " + bank +
                             "; nearest: 'Flute', 'Far', 'Rom', 'Filler'\n");
}

}  // namespace
}  // namespace ks
