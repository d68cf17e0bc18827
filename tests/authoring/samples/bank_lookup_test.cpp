// Bank samples named in a song: the compiled layer cuts the named sample out
// of the bank with its loop and tuning, and plays it at its recorded pitch
// on its root key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "authoring/conveniences.h"
#include "authoring/samples/sound_bank.h"
#include "engine/dsp/tables.h"
#include "engine/song/load.h"
#include "sources/bank_file.h"
#include "support/bank_file_writer.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using test::RiffChunk;
using test::TestBankSample;

// The output rate of the player, used to turn distances between rendered frames into hertz.
constexpr std::uint32_t kRate = 44100;

// The player's view of the bank: its first 4 MiB, zeros past a shorter file.
class FileBankSources final : public SampleSources {
 public:
  // The image gets its full size, filled with zeros, before the read. A file shorter than that
  // only overwrites the front, and one that cannot be opened leaves the image all zeros.
  explicit FileBankSources(const std::string& path) : image_(kBankImageSize, 0) {
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
  }
  // The songs built here play bank layers only, so the compressed and spoken sources have nothing
  // to deliver.
  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                             std::uint32_t) override {
    return {};
  }
  std::vector<std::int16_t> Speak(const std::uint8_t*) override { return {}; }
  std::span<const std::uint8_t> BankImage() override { return image_; }

 private:
  std::vector<std::uint8_t> image_;
};

// Neighbouring values differ by 41, so a range that is off by even one sample fails the
// comparison. The caller must keep start + 41 * (count - 1) within 16 bits; the highest value used
// here is 500 + 41 * 199 = 8659.
std::vector<std::int16_t> Ramp(std::size_t count, int start) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(start + 41 * static_cast<int>(i));
  return out;
}

// One channel, one bank layer with the given extra lines, and one note.
struct SongText {
  // Each line is written at the indentation of the layer's own keys, 24 spaces, so a key starts in
  // column 25.
  std::vector<std::string> layerLines{};
  std::string layerCommands{};  // YAML list items at the layer's commands indentation
  int note = 60;
  // With samplesPerTick at 1 this is a length in samples. The default is two seconds at kRate,
  // well past the quarter second that the pitch test renders.
  std::uint32_t noteFrames = 88200;

  std::string Text() const {
    // This fixed head is 16 lines long, and kFirstLayerLine depends on that. Adding or removing a
    // line here shifts every position that the refusal tests expect.
    std::string text =
        "song:\n"
        "  - synth:\n"
        "      masterGain: 1\n"
        "      commands:\n"
        "        - channel:\n"
        "            index: 0\n"
        "            commands:\n"
        "              - patch:\n"
        "                  index: 0\n"
        "                  commands:\n"
        "                    - layer:\n"
        "                        index: 0\n"
        "                        filterMode: 0\n"
        "                        attack: 0.95\n"
        "                        sustain: 0.9921875\n"
        "                        layerGain: 0.9\n";
    for (const std::string& line : layerLines) text += "                        " + line + "\n";
    // The key is left out when there are no commands, which lets a test supply a commands line of
    // its own through layerLines without writing the key twice.
    if (!layerCommands.empty()) text += "                        commands:\n" + layerCommands;
    text += "  - sequence:\n"
            "      samplesPerTick: 1\n"
            "      commands:\n"
            "        - deltaTable:\n"
            "            deltas: [0, " + std::to_string(noteFrames) + "]\n"
            "        - sequenceChannel:\n"
            "            channel: 0\n"
            "            commands:\n"
            "              - noteOnList:\n"
            "                  events:\n"
            "                    - [0, " + std::to_string(note) + ", 100]\n"
            "              - noteOffList:\n"
            "                  events:\n"
            "                    - [1, " + std::to_string(note) + "]\n";
    return text;
  }
};
// The line of the first extra layer line, as the compiler counts lines.
constexpr int kFirstLayerLine = 17;

// GoogleTest builds a new fixture for each test, so every test has its own folder, bank path and
// warnings. A test writes its bank, stores the path in bankPath and then compiles; Options reads
// bankPath at that moment, so changing it later affects only the next compilation.
class BankLookupTest : public ::testing::Test {
 protected:
  std::string dir = test::MakeTempDir();
  std::string bankPath;
  std::vector<std::string> warnings;

  // Returns the path without storing it in bankPath, so a test can write several banks and choose
  // which one the options name.
  std::string WriteBank(const RiffChunk& riff, const std::string& name = "bank.sf2") {
    const std::vector<std::uint8_t> bytes = test::RiffBytes(riff);
    const std::string path = dir + "/" + name;
    test::WriteFileBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    return path;
  }

  // An empty bankPath passes on an empty bankFile, which is how the default bank is reached.
  CompileOptions Options() const {
    CompileOptions options = WithAllConveniences({});
    options.baseDirectory = dir;
    options.bankFile = bankPath;
    return options;
  }

  // A failed compilation is reported here but does not end the test; the caller gets whatever
  // bytes there are, and its ASSERT on Load stops it there.
  std::vector<std::uint8_t> Compile(const SongText& song) {
    std::vector<std::uint8_t> out;
    std::string error;
    EXPECT_TRUE(CompileSong(song.Text(), "song.yaml", out, error, Options(), &warnings)) << error;
    return out;
  }

  // The counterpart of Compile for songs that must be refused: it returns the message, so that a
  // test can compare the whole text with its position.
  std::string CompileError(const SongText& song) {
    std::vector<std::uint8_t> out;
    std::string error;
    EXPECT_FALSE(CompileSong(song.Text(), "song.yaml", out, error, Options(), &warnings));
    return error;
  }

  // Loads the container with the bank as the player reads it.
  bool Load(const std::vector<std::uint8_t>& container, LoadedSong& song, const std::string& bank) {
    FileBankSources sources(bank);
    test::TestArena scratch;
    LoadError error;
    LoadOptions options;
    options.sources = &sources;
    const bool ok = LoadSong(container, scratch.arena, song, error, options);
    EXPECT_TRUE(ok) << error.Text();
    // A song can load and still have no synth. Counting that as a failure lets callers use
    // FirstLayer after a true result without checking the pointer again.
    return ok && song.synth != nullptr;
  }

  // Call this only after Load returned true, since it follows the synth pointer unchecked. The
  // three zeros are the channel, patch and layer indices that SongText writes.
  static const Layer& FirstLayer(const LoadedSong& song) { return song.synth->channels[0].patches[0].layers[0]; }

  // The floats can be compared exactly: a 16-bit value divided by 32768, a power of two, has no
  // rounding. A failing ASSERT leaves only this helper, and the calling test goes on.
  static void ExpectSamples(const SamplePlayer& player, const std::vector<std::int16_t>& samples) {
    ASSERT_EQ(player.sampleCount, samples.size());
    ASSERT_NE(player.samples, nullptr);
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(player.samples[i], static_cast<float>(samples[i]) / 32768.0f) << "sample " << i;
  }
};

// The samples differ in length, rate, root key and tuning, so mixing any of them up shows. Choir
// Ah is the only one with a loop, and it sits between the other two, so a range that is too early
// or too long takes in data that is not its own.
std::vector<TestBankSample> ThreeSamples() {
  std::vector<TestBankSample> samples(3);
  samples[0] = {.name = "Lead", .samples = Ramp(60, -2000), .rate = 22050, .rootKey = 64, .fineTune = 12};
  samples[1] = {.name = "Choir Ah", .samples = Ramp(200, 500), .rate = 32000, .rootKey = 57, .fineTune = -23,
                .looped = true, .loopStart = 40, .loopEnd = 190};
  samples[2] = {.name = "Tail", .samples = Ramp(30, 7), .rate = 11025, .rootKey = 80};
  return samples;
}

// Both formats are written from the same list, so every expectation below holds for both, however
// differently the two files store tuning and loops.
TEST_F(BankLookupTest, ANamedSampleFillsTheLayersRangeLoopAndTuningInBothFormats) {
  for (const bool dls : {false, true}) {
    SCOPED_TRACE(dls ? "DLS" : "SoundFont");
    const std::vector<TestBankSample> samples = ThreeSamples();
    bankPath = WriteBank(dls ? test::DlsFile(samples) : test::SoundFontFile(samples), dls ? "gm.dls" : "gm.sf2");
    LoadedSong song;
    ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: Choir Ah"}}), song, bankPath));
    const Layer& layer = FirstLayer(song);
    EXPECT_EQ(layer.type, 8);
    // A bank layer, type 8, takes its sample through player 1; players 0 and 2 have no part in it.
    const SamplePlayer& player = layer.players[1];
    ExpectSamples(player, samples[1].samples);
    // The expected value comes from BankRateScale itself, so this checks that rate, root key and
    // fine tune arrive intact, not that the formula is right. The pitch test at the end measures
    // that by ear, so to speak, from rendered sound.
    EXPECT_EQ(player.rateScale, BankRateScale(32000, 57, -23));
    EXPECT_EQ(player.loopMode, 1u);
    // Loop points are counted in samples from the start of this sample, not from the start of the
    // bank.
    EXPECT_EQ(player.loopStart, 40u);
    EXPECT_EQ(player.loopEnd, 190u);
    // The other players keep their defaults.
    EXPECT_EQ(layer.players[0].rateScale, layer.players[2].rateScale);
    EXPECT_EQ(layer.players[0].loopMode, 0u);
  }
}

TEST_F(BankLookupTest, RootKeyLoopAndTheSongsOwnPlayerSettingsOverrideTheBank) {
  const std::vector<TestBankSample> samples = ThreeSamples();
  bankPath = WriteBank(test::SoundFontFile(samples));
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string commands;
    float rateScale;
    std::uint32_t loopMode, loopStart, loopEnd;
  };
  // The first case also shows that naming type 8 is allowed, as it agrees with the bank sample. In
  // the last case the song sets loopMode 2 and loopEnd 150, while the loop start of 40 and the
  // rate scale, which it leaves open, still come from the bank.
  const Case cases[] = {
      {"a sample without loop", {"bankSample: Lead", "type: 8"}, "", BankRateScale(22050, 64, 12), 0, 0, 0},
      {"root key given", {"bankSample: Choir Ah", "rootKey: 69"}, "", BankRateScale(32000, 69, -23), 1, 40, 190},
      {"loop switched off", {"bankSample: Choir Ah", "loop: false"}, "", BankRateScale(32000, 57, -23), 0, 0, 0},
      {"loop left on", {"bankSample: Choir Ah", "loop: true"}, "", BankRateScale(32000, 57, -23), 1, 40, 190},
      {"the song's bank player keeps what it sets",
       {"bankSample: Choir Ah"},
       "                          - samplePlayer:\n"
       "                              index: 1\n"
       "                              loopMode: 2\n"
       "                              loopEnd: 150\n",
       BankRateScale(32000, 57, -23), 2, 40, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadedSong song;
    ASSERT_TRUE(Load(Compile({.layerLines = c.lines, .layerCommands = c.commands}), song, bankPath));
    const SamplePlayer& player = FirstLayer(song).players[1];
    EXPECT_EQ(player.rateScale, c.rateScale);
    EXPECT_EQ(player.loopMode, c.loopMode);
    EXPECT_EQ(player.loopStart, c.loopStart);
    EXPECT_EQ(player.loopEnd, c.loopEnd);
  }

  // Another player's command stays as it is, after the bank player's.
  LoadedSong song;
  ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: Tail"},
                            .layerCommands = "                          - samplePlayer:\n"
                                             "                              index: 0\n"
                                             "                              rateScale: 99.5\n"
                                             "                              loopMode: 2\n"}),
                   song, bankPath));
  const Layer& layer = FirstLayer(song);
  EXPECT_EQ(layer.players[0].rateScale, 99.5f);
  EXPECT_EQ(layer.players[0].loopMode, 2u);
  // Tail is given no fine tune, so its scale is expected with 0 cents.
  EXPECT_EQ(layer.players[1].rateScale, BankRateScale(11025, 80, 0));
  ExpectSamples(layer.players[1], samples[2].samples);
}

TEST_F(BankLookupTest, TheBankComesFromTheLayerThenTheOptionsThenTheDefault) {
  const std::vector<TestBankSample> samples = ThreeSamples();
  const std::string chosen = WriteBank(test::SoundFontFile(samples), "chosen.sf2");
  // This bank has a Lead too, but with 10 samples at 8000 Hz instead of 60 at 22050, so the result
  // tells which of the two files was searched.
  std::vector<TestBankSample> other = {{.name = "Lead", .samples = Ramp(10, 3), .rate = 8000, .rootKey = 30}};
  const std::string layerBank = WriteBank(test::SoundFontFile(other), "layer.sf2");

  // A relative bankFile is taken from the song's folder.
  bankPath = chosen;
  // Both sources are set here: the options name chosen.sf2 and the layer names layer.sf2. The
  // layer must win, and the song is then loaded with the layer's bank.
  LoadedSong fromLayer;
  ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: Lead", "bankFile: layer.sf2"}}), fromLayer, layerBank));
  ExpectSamples(FirstLayer(fromLayer).players[1], other[0].samples);
  EXPECT_EQ(FirstLayer(fromLayer).players[1].rateScale, BankRateScale(8000, 30, 0));

  LoadedSong fromOptions;
  ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: Lead"}}), fromOptions, chosen));
  ExpectSamples(FirstLayer(fromOptions).players[1], samples[0].samples);
  // Each of these songs takes its sample from a single file, so no warning is due, even where that
  // file is not the one in the options.
  EXPECT_TRUE(warnings.empty());

  const char* installed = sources::kDefaultBankPath;
  // The checks above need no installed bank and have already run; only the last part, about the
  // default, is skipped.
  if (!std::filesystem::exists(installed)) GTEST_SKIP() << installed << " is not installed";
  SoundBank bank;
  std::string problem;
  ASSERT_TRUE(ReadSoundBank(installed, bank, problem)) << problem;
  const BankSample* usable = nullptr;
  // The sample has to be one that a song can name and play: playable, inside the part the player
  // reads, and the one its own name finds, since a bank may hold the same name twice. Plain
  // letters and digits keep the name free of characters that YAML would need escaped. The cast is
  // there because isalnum is undefined for negative values.
  for (const BankSample& s : bank.samples)
    if (s.playable && WithinBankImage(s) && FindBankSample(bank, s.name) == &s &&
        std::all_of(s.name.begin(), s.name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); })) {
      usable = &s;
      break;
    }
  ASSERT_NE(usable, nullptr);
  // With neither the layer nor the options naming a file, only the default bank is left.
  bankPath.clear();
  LoadedSong fromDefault;
  ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: \"" + usable->name + "\""}}), fromDefault, installed));
  // The bank gives length in bytes, and a 16-bit sample takes two of them.
  EXPECT_EQ(FirstLayer(fromDefault).players[1].sampleCount, usable->length / 2);
  EXPECT_EQ(FirstLayer(fromDefault).players[1].rateScale,
            BankRateScale(usable->sampleRate, usable->rootKey, usable->fineTune));
}

TEST_F(BankLookupTest, SamplesFromTwoBankFilesAreWarnedAbout) {
  bankPath = WriteBank(test::SoundFontFile(ThreeSamples()), "a.sf2");
  // The returned path is not needed, as the second layer names this file relative to the song's
  // folder.
  WriteBank(test::DlsFile(ThreeSamples()), "b.dls");
  std::string text = SongText{.layerLines = {"bankSample: Lead"}}.Text();
  // A second layer of the same patch names a sample of the other bank.
  const std::string second =
      "                    - layer:\n"
      "                        index: 1\n"
      "                        bankSample: Tail\n"
      "                        bankFile: b.dls\n";
  // The first layer has no commands of its own here, so it is the last item of the patch's list.
  // Inserting just before the sequence therefore adds the second layer to that same list.
  text.insert(text.find("  - sequence:"), second);
  std::vector<std::uint8_t> out;
  std::string error;
  ASSERT_TRUE(CompileSong(text, "song.yaml", out, error, Options(), &warnings)) << error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("but the player reads a single bank file"), std::string::npos) << warnings[0];
}

TEST_F(BankLookupTest, MistakesAreRefusedAtTheirPlace) {
  std::vector<TestBankSample> samples = ThreeSamples();
  // The two extra Choir names are one letter away from the misspelt Choir Uh, just as Choir Ah is,
  // and the others fill the bank so that the list of suggestions has to stop at five. Rom must
  // stay last, because the next statement changes the last sample.
  for (const char* name : {"Choir Oh", "Choir Eh", "Chair", "Lad", "Rom"})
    samples.push_back({.name = name, .samples = Ramp(8, 1)});
  // This type marks a mono sample held in ROM in the SoundFont format, so the file has a header
  // for it that a bank layer cannot play from.
  samples.back().soundFontType = 0x8001;
  bankPath = WriteBank(test::SoundFontFile(samples));
  // Positions follow from the layer's indentation: a key is in column 25, and the value after
  // "bankSample: ", 12 characters on, is in column 37. A second extra line is one line further
  // down, hence the + 1 in the cases.
  const std::string at = "song.yaml:" + std::to_string(kFirstLayerLine);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string commands;
    std::string error;
  };
  const Case cases[] = {
      {"unknown name",
       {"bankSample: Choir Uh"},
       "",
       at + ":37: no sample 'Choir Uh' in " + bankPath +
           "; nearest: 'Choir Ah', 'Choir Oh', 'Choir Eh', 'Chair', 'Tail'"},
      {"no name", {"bankSample: [a, b]"}, "", at + ":37: bankSample needs the name of a sample of the sound bank"},
      {"another layer type",
       {"bankSample: Lead", "type: 5"},
       "",
       "song.yaml:" + std::to_string(kFirstLayerLine + 1) + ":31: a layer with a bankSample plays it as type 8, not type 5"},
      {"a byte range too",
       {"bankSample: Lead", "bankOffset: 100"},
       "",
       "song.yaml:" + std::to_string(kFirstLayerLine + 1) + ":25: give either bankSample or bankOffset, not both"},
      {"root key out of range",
       {"bankSample: Lead", "rootKey: 128"},
       "",
       "song.yaml:" + std::to_string(kFirstLayerLine + 1) + ":34: rootKey must be a note number from 0 to 127"},
      {"loop not a flag",
       {"bankSample: Lead", "loop: sometimes"},
       "",
       "song.yaml:" + std::to_string(kFirstLayerLine + 1) + ":31: loop must be true or false"},
      {"root key without a sample", {"rootKey: 60"}, "", at + ":25: 'rootKey' only goes with bankSample"},
      {"bank file without a sample", {"bankFile: x.sf2"}, "", at + ":25: 'bankFile' only goes with bankSample"},
      {"unplayable sample",
       {"bankSample: Rom"},
       "",
       at + ":37: 'Rom' in " + bankPath + " is a ROM sample, whose data is not in the file: a bank layer plays 16-bit mono PCM only"},
      {"missing bank file",
       {"bankSample: Lead", "bankFile: nowhere.sf2"},
       "",
       "song.yaml:" + std::to_string(kFirstLayerLine + 1) + ":35: cannot list the samples of the sound bank " + dir +
           "/nowhere.sf2: No such file or directory"},
      {"commands not a list", {"bankSample: Lead", "commands: 5"}, "", "song.yaml:" + std::to_string(kFirstLayerLine + 1) +
           ":35: the commands of a layer must be a list"},
  };
  // The bank path is part of several messages and the folder is made anew for each test, so the
  // expected texts are put together at run time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompileError({.layerLines = c.lines, .layerCommands = c.commands}), c.error);
  }
}

TEST_F(BankLookupTest, SamplesBeyondTheFirstFourMebibytesAreRefused) {
  std::vector<TestBankSample> samples(3);
  samples[0] = {.name = "Near", .samples = Ramp(100, 1)};
  // 2,100,000 samples are 4,200,000 bytes, just more than the 4,194,304 of 4 MiB. Near therefore
  // lies inside the part the player reads, and Far wholly behind it.
  samples[1] = {.name = "Filler", .samples = std::vector<std::int16_t>(2'100'000, 0)};
  samples[2] = {.name = "Far", .samples = Ramp(100, 2)};
  bankPath = WriteBank(test::SoundFontFile(samples));

  LoadedSong song;
  // A bank larger than 4 MiB is not refused as such: a sample near its start still compiles and
  // plays.
  ASSERT_TRUE(Load(Compile({.layerLines = {"bankSample: Near"}}), song, bankPath));
  ExpectSamples(FirstLayer(song).players[1], samples[0].samples);

  // Where Far's bytes are, found from the file itself.
  const std::vector<unsigned char> file = test::ReadFileBytes(bankPath);
  std::size_t offset = 0;
  // Far starts with the samples 2 and 43, stored low byte first as 2, 0, 43, 0. Near runs 1, 42,
  // 83 and so never holds that pair. Steps of two are enough because the data of a RIFF chunk
  // starts at an even offset.
  for (std::size_t i = 0; i + 4 <= file.size(); i += 2) {
    if (file[i] == 2 && file[i + 1] == 0 && file[i + 2] == 43 && file[i + 3] == 0) {
      offset = i;
      break;
    }
  }
  // If nothing was found, offset is still 0 and the test stops here; so it does if the bytes
  // turned up by chance in the headers.
  ASSERT_GT(offset, kBankImageSize);
  // Far has 100 samples, or 200 bytes, and the message gives the last byte itself, hence offset +
  // 199.
  EXPECT_EQ(CompileError({.layerLines = {"bankSample: Far"}}),
            "song.yaml:" + std::to_string(kFirstLayerLine) + ":37: 'Far' lies at bytes " + std::to_string(offset) +
                ".." + std::to_string(offset + 199) + " of " + bankPath + ", beyond the first 4 MiB the player reads");
}

// Measured frequency of a steady tone: upward zero crossings, interpolated.
double MeasuredHz(const std::vector<float>& x, std::size_t begin, std::size_t end) {
  double first = -1;
  double last = -1;
  // Starting at -1 makes the first crossing count as 0, since n crossings enclose only n - 1 whole
  // cycles.
  int cycles = -1;
  for (std::size_t i = begin; i + 1 < end; ++i) {
    if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
      // A straight line between the two frames gives the fraction: from -0.25 to 0.75 the crossing
      // is at -0.25 / -1.0 = 0.25 of the way. The cast keeps the difference in double precision.
      const double t = static_cast<double>(i) + x[i] / (static_cast<double>(x[i]) - x[i + 1]);
      if (first < 0) first = t;
      last = t;
      ++cycles;
    }
  }
  // Fewer than two crossings enclose no cycle, so a silent render gives 0, which fails the
  // comparison, and nothing is divided by zero.
  return cycles > 0 ? cycles * static_cast<double>(kRate) / (last - first) : 0.0;
}

TEST_F(BankLookupTest, TheRootKeyPlaysTheSampleAtItsRecordedPitch) {
  struct Case {
    const char* what;
    bool dls;
    std::uint32_t rate;
    int root, cents;
    double toneHz;  // what the recording holds
    int note;
    std::vector<std::string> extra;
    int tunedRoot;  // the key that should sound at the tuned recorded pitch
  };
  // A tone of 434.94 Hz raised by 20 cents is 440 Hz, the pitch of key 69, and key 81 doubles it
  // to 880. In the last case the bank says root 69 but the song says 57, so note 57 must sound at
  // the recorded 220 Hz; with the bank's root it would be 110.
  const Case cases[] = {
      {"SoundFont at its root key", false, 22050, 69, 20, 434.94, 69, {}, 69},
      {"SoundFont an octave up", false, 22050, 69, 20, 434.94, 81, {}, 69},
      {"DLS at its root key", true, 32000, 60, -35, 271.2, 60, {}, 60},
      {"DLS a fifth down", true, 32000, 60, -35, 271.2, 53, {}, 60},
      {"root key given", false, 48000, 69, 0, 220.0, 57, {"rootKey: 57"}, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // That is 1.2 seconds of recording. The render lasts a quarter of a second, and even an octave
    // up it uses only about half a second of the tone, so the sample needs no loop.
    const std::size_t count = static_cast<std::size_t>(c.rate) * 6 / 5;  // longer than the render at any step here
    std::vector<TestBankSample> samples = {
        {.name = "Tone", .samples = test::SineSamples(c.toneHz, c.rate, count), .rate = c.rate, .rootKey = c.root,
         .fineTune = c.cents}};
    bankPath = WriteBank(c.dls ? test::DlsFile(samples) : test::SoundFontFile(samples), c.dls ? "t.dls" : "t.sf2");
    std::vector<std::string> lines = {"bankSample: Tone"};
    lines.insert(lines.end(), c.extra.begin(), c.extra.end());
    LoadedSong song;
    ASSERT_TRUE(Load(Compile({.layerLines = lines, .note = c.note}), song, bankPath));
    const test::Stereo out = test::RenderFrames(song, 11025);
    const double tuned = c.toneHz * std::pow(2.0, c.cents / 1200.0);
    // The table is used only as a ratio between two keys, so the tuned pitch sets the level and
    // the keys set the interval. A note equal to tunedRoot gives a ratio of 1. The tolerance of
    // one part in a thousand is about 1.7 cents, and measuring from frame 1000 leaves out the
    // onset of the note.
    const double expected = tuned * NoteFrequencyTable[c.note] / NoteFrequencyTable[c.tunedRoot];
    // The player's float position rounds every step it adds, which bends
    // the pitch by up to about a cent at these positions; a wrong root key
    // or a lost fine tune (20 cents and more here) is far outside that.
    EXPECT_NEAR(MeasuredHz(out.left, 1000, 11025), expected, expected * 1e-3);
  }
}

}  // namespace
}  // namespace ks::authoring
