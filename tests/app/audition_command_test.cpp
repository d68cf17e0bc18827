// kilosynth instruments lists the bundled set; kilosynth audition renders
// (or plays) an instrument's reference phrase, or a bank sample's, exactly
// as the song text of that phrase renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "authoring/instruments/instrument_levels.h"
#include "support/bank_file_writer.h"
#include "support/run_program.h"

namespace ks {
namespace {

using test::ProgramResult;

// Runs the built program as a process of its own; args leave out the program's name.
ProgramResult Kilosynth(const std::vector<std::string>& args) { return test::RunProgram(KS_BINARY, args); }

TEST(InstrumentsCommandTest, ListsEveryBundledInstrumentOnALineOfItsOwn) {
  const ProgramResult r = Kilosynth({"instruments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> names = authoring::LoadBundledInstruments().Names();
  ASSERT_FALSE(names.empty());
  // As many lines as names, so the listing has no heading.
  EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), names.size());
  // The newline in front lets the first line be found like the others. The space after the name in
  // the search keeps a name from matching a longer one that starts with it.
  const std::string lines = "\n" + r.out;
  for (const std::string& name : names) EXPECT_NE(lines.find("\n" + name + " "), std::string::npos) << name;
}

// Every test gets a temporary directory and a bank holding one looped sine, "Test Sine". The tests
// compare whole WAV files byte for byte, so audition and render have to agree in header and
// samples alike.
class AuditionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestBankSample sample;
    sample.name = "Test Sine";
    // 4,410 samples at 44,100 Hz are 0.1 s, or 44 cycles of 440 Hz.
    for (int i = 0; i < 4410; ++i)
      sample.samples.push_back(static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265 * 440 * i / 44100.0)));
    sample.looped = true;
    sample.loopStart = 100;
    sample.loopEnd = 4400;
    const std::vector<std::uint8_t> bank = test::RiffBytes(test::SoundFontFile({sample}));
    test::WriteFileBytes(Path("bank.sf2"), {bank.begin(), bank.end()});
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The render of a phrase's song text, as a file of its own.
  std::vector<unsigned char> PhraseRender(const authoring::Instrument& instrument) const {
    // The same phrase text that audition is expected to play, taken the long way through a file
    // and the render command. Each call overwrites phrase.yaml and phrase.wav, so the bytes are
    // returned and not the path.
    const std::string text = authoring::PhraseSongText(instrument, authoring::ReferencePhraseOf(instrument));
    test::WriteFileBytes(Path("phrase.yaml"), {text.begin(), text.end()});
    const ProgramResult r =
        Kilosynth({"render", Path("phrase.yaml"), "--bank", Path("bank.sf2"), "-o", Path("phrase.wav")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return test::ReadFileBytes(Path("phrase.wav"));
  }

  std::string dir_ = test::MakeTempDir();
};

TEST_F(AuditionCommandTest, RendersTheReferencePhraseOfAnInstrumentOrABankSample) {
  const authoring::InstrumentSet set = authoring::LoadBundledInstruments();
  for (const char* name : {"piano", "drum_kit"}) {
    SCOPED_TRACE(name);
    const ProgramResult r = Kilosynth({"audition", name, "-o", Path("a.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The audition ran without a bank and this render is given one, so the bundled instruments
    // must not depend on it.
    EXPECT_EQ(test::ReadFileBytes(Path("a.wav")), PhraseRender(*set.Find(name)));
  }

  const ProgramResult r = Kilosynth({"audition", "Test Sine", "--bank", Path("bank.sf2"), "-o", Path("b.wav")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The instrument that a bare bank sample is expected to stand for: one patch with a single layer
  // that plays the sample, and no other settings.
  authoring::Instrument sine;
  sine.name = "Test Sine";
  sine.channel = YAML::Load("{commands: [{patch: {commands: [{layer: {bankSample: Test Sine}}]}}]}");
  EXPECT_EQ(test::ReadFileBytes(Path("b.wav")), PhraseRender(sine));
  EXPECT_EQ(r.err.find("silent"), std::string::npos) << r.err;
}

TEST_F(AuditionCommandTest, AnUnknownNameIsRefusedWithTheNearestKnownOne) {
  const ProgramResult r = Kilosynth({"audition", "Test Sin", "--bank", Path("bank.sf2"), "-o", Path("x.wav")});
  // The name is one letter short of the bank's sample, which must be suggested although it isn't a
  // bundled instrument.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "kilosynth audition: no bundled instrument or bank sample is named 'Test Sin' (did you mean 'Test "
                   "Sine'?)\n");
}

}  // namespace
}  // namespace ks
