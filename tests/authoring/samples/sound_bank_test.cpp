// Listing the samples of SoundFont and DLS files: places, loops, tuning,
// what a bank layer can't play, and the refusal of broken files.
#include "authoring/samples/sound_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <span>

#include "engine/dsp/tables.h"
#include "engine/synth/sample_player.h"
#include "sources/bank_file.h"
#include "support/bank_file_writer.h"
#include "support/run_program.h"

namespace ks::authoring {
namespace {

using test::RiffChunk;
using test::TestBankSample;

// Steps of 37 make neighbouring samples differ, so data read one sample or one byte off doesn't
// match. The values must stay within 16 bits: 100 samples from -3,000 end at 663.
std::vector<std::int16_t> Ramp(std::size_t count, int start) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(start + 37 * static_cast<int>(i));
  return out;
}

// Writes a bank built in memory to a file, reads it back through ReadSoundBank and compares the
// listing with what went in. The helpers report by recording failures, so a test that goes on to
// index the samples checks their count first.
class SoundBankTest : public ::testing::Test {
 protected:
  std::string dir = test::MakeTempDir();

  // Under the default name a later call replaces the earlier file, so a loop over cases keeps
  // reusing one path. The name has no extension and serves both formats: the reader has to tell
  // them apart by content.
  std::string Write(const std::vector<std::uint8_t>& bytes, const std::string& name = "bank") {
    const std::string path = dir + "/" + name;
    test::WriteFileBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
    return path;
  }

  // Returns a bank even when reading failed, since a fatal ASSERT can't be used in a function with
  // a return value. Callers assert the number of samples before they index them.
  SoundBank Read(const std::vector<std::uint8_t>& bytes) {
    SoundBank bank;
    std::string problem;
    EXPECT_TRUE(ReadSoundBank(Write(bytes), bank, problem)) << problem;
    return bank;
  }

  // The sample's bytes, as the file holds them at the offset the bank gave.
  static void ExpectDataAt(const std::vector<std::uint8_t>& file, const BankSample& s,
                           const std::vector<std::int16_t>& samples) {
    // The length is in bytes, two per sample, while loop points count samples.
    ASSERT_EQ(s.length, 2 * samples.size()) << s.name;
    // Fatal, so the loop below can't read past the end of the file's bytes.
    ASSERT_LE(s.offset + s.length, file.size()) << s.name;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Low byte first: the bytes 48 F4 make 0xF448, which is -3,000 as a signed 16-bit value.
      const auto v = static_cast<std::int16_t>(file[s.offset + 2 * i] | file[s.offset + 2 * i + 1] << 8);
      ASSERT_EQ(v, samples[i]) << s.name << " sample " << i;
    }
  }

  // What a listed sample must say of itself, and its bytes in the file.
  struct Expected {
    const char* name;
    std::uint32_t rate;
    // The key is a note number from 0 to 127, the fine tune a signed number of cents.
    int root, fine;
    bool looped;
    // Counted in samples from the start of this sample, not of the file. The end is exclusive, so
    // a loop over all 31 samples runs from 0 to 31.
    std::uint32_t loopStart, loopEnd;
  };
  static void ExpectSamples(const std::vector<std::uint8_t>& file, const SoundBank& bank,
                            const std::vector<TestBankSample>& written, std::span<const Expected> expected) {
    // Both lists are walked in step, so samples must be listed in the order they were written. The
    // ASSERT keeps the indexing below in range.
    ASSERT_EQ(bank.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const BankSample& s = bank.samples[i];
      const Expected& e = expected[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(s.name, e.name);
      EXPECT_TRUE(s.playable) << s.problem;
      EXPECT_EQ(s.sampleRate, e.rate);
      EXPECT_EQ(s.rootKey, e.root);
      EXPECT_EQ(s.fineTune, e.fine);
      EXPECT_EQ(s.looped, e.looped);
      EXPECT_EQ(s.loopStart, e.loopStart);
      EXPECT_EQ(s.loopEnd, e.loopEnd);
      ExpectDataAt(file, s, written[i].samples);
    }
  }
};

TEST_F(SoundBankTest, SoundFontListsEverySampleWithItsPlaceLoopAndTuning) {
  std::vector<TestBankSample> samples(4);
  samples[0] = {.name = "Sine A", .samples = Ramp(100, -3000), .rate = 22050, .rootKey = 69, .fineTune = -12,
                .looped = true, .loopStart = 10, .loopEnd = 90};
  // Loop points that no zone switches on, and an unpitched sound.
  samples[1] = {.name = "Drum", .samples = Ramp(50, 100), .rate = 44100, .rootKey = 255, .fineTune = 5,
                .loopStart = 5, .loopEnd = 40, .loopPointsWithoutLoop = true};
  // A name that fills all 20 bytes, no terminator; the left half of a pair.
  samples[2] = {.name = "Exactly20CharsName!!", .samples = Ramp(31, 7), .rate = 32000, .rootKey = 40,
                .looped = true, .loopStart = 0, .loopEnd = 31, .soundFontType = 4};
  // Trailing spaces are dropped from the name, and the key and fine tune sit at the ends of their
  // ranges, 127 and -128. Reading the tune as an unsigned byte would give 128.
  samples[3] = {.name = "Padded  ", .samples = Ramp(9, -9), .rate = 8000, .rootKey = 127, .fineTune = -128};
  // The bank is first a tree of chunks and then bytes. The same bytes are written to disk and kept
  // here, so that the offsets listed can be followed in them.
  const std::vector<std::uint8_t> file = test::RiffBytes(test::SoundFontFile(samples));
  const SoundBank bank = Read(file);

  EXPECT_EQ(bank.format, BankFormat::kSoundFont);
  EXPECT_EQ(bank.fileSize, file.size());
  ASSERT_EQ(bank.samples.size(), 4u);
  // A root key of 255 is listed as 60, the fallback for a sound without a pitch. Where no loop is
  // switched on, the loop points read 0 and 0 even though the sample header holds 5 and 40.
  const Expected expected[] = {
      {"Sine A", 22050, 69, -12, true, 10, 90},
      {"Drum", 44100, 60, 5, false, 0, 0},
      {"Exactly20CharsName!!", 32000, 40, 0, true, 0, 31},
      {"Padded", 8000, 127, -128, false, 0, 0},
  };
  ExpectSamples(file, bank, samples, expected);
}

TEST_F(SoundBankTest, DlsListsEveryWaveWithItsPlaceLoopAndTuning) {
  std::vector<TestBankSample> samples(4);
  samples[0] = {.name = "Piano C5", .samples = Ramp(80, 1000), .rate = 22050, .rootKey = 72, .fineTune = -30,
                .looped = true, .loopStart = 20, .loopEnd = 80};
  // A missing name is replaced by the word wave and the index counted from 0, so the second entry
  // becomes "wave 1". Key 200 lies past 127 and is listed as 60.
  samples[1] = {.name = "", .samples = Ramp(10, 0), .rate = 11025, .rootKey = 200};  // no name, no valid note
  // A loop until release plays as a forward loop; a loop past the data is dropped.
  samples[2] = {.name = "Pad", .samples = Ramp(40, -500), .rate = 44100, .rootKey = 48, .fineTune = 7,
                .looped = true, .loopStart = 4, .loopEnd = 36, .loopType = 1};
  // The loop's end of 41 is one past the 40 samples there are. The loop is dropped, but the sample
  // itself stays playable. The first sample, whose loop ends at 80 of 80, shows that ending right
  // at the last sample is allowed.
  samples[3] = {.name = "Broken loop", .samples = Ramp(40, 3), .rate = 44100, .looped = true, .loopStart = 30,
                .loopEnd = 41};
  const std::vector<std::uint8_t> file = test::RiffBytes(test::DlsFile(samples));
  const SoundBank bank = Read(file);

  EXPECT_EQ(bank.format, BankFormat::kDls);
  ASSERT_EQ(bank.samples.size(), 4u);
  const Expected expected[] = {
      {"Piano C5", 22050, 72, -30, true, 20, 80},
      {"wave 1", 11025, 60, 0, false, 0, 0},
      {"Pad", 44100, 48, 7, true, 4, 36},
      {"Broken loop", 44100, 60, 0, false, 0, 0},
  };
  ExpectSamples(file, bank, samples, expected);
}

// Samples a bank layer can't play are listed with the reason, and the rest
// of the file still reads.
TEST_F(SoundBankTest, SamplesThatAreNotSixteenBitMonoPcmAreListedAsUnplayable) {
  struct Case {
    const char* what;
    bool dls;
    // Spoils the first of two samples before the file is built; the second stays sound and shows
    // that one bad entry doesn't affect its neighbour.
    std::function<void(TestBankSample&)> change;
    const char* problem;
  };
  const Case cases[] = {
      {"ROM sample", false, [](TestBankSample& s) { s.soundFontType = 0x8001; },
       "a ROM sample, whose data is not in the file"},
      {"compressed sample", false, [](TestBankSample& s) { s.soundFontType = 0x11; }, "compressed"},
      {"unknown type", false, [](TestBankSample& s) { s.soundFontType = 3; }, "of unknown sample type 3"},
      {"rate 0", false, [](TestBankSample& s) { s.rate = 0; }, "recorded at a rate of 0 Hz"},
      {"no frames", false, [](TestBankSample& s) { s.samples.clear(); }, "empty"},
      {"8-bit wave", true, [](TestBankSample& s) { s.bitsPerSample = 8; }, "8-bit PCM"},
      {"stereo wave", true, [](TestBankSample& s) { s.channels = 2; }, "2-channel"},
      {"ADPCM wave", true, [](TestBankSample& s) { s.formatTag = 2; }, "in data format 0x0002, not PCM"},
      {"rate 0 wave", true, [](TestBankSample& s) { s.rate = 0; }, "recorded at a rate of 0 Hz"},
      {"empty wave", true, [](TestBankSample& s) { s.samples.clear(); }, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TestBankSample> samples(2);
    samples[0] = {.name = "Odd", .samples = Ramp(20, 0)};
    samples[1] = {.name = "Fine", .samples = Ramp(20, 5)};
    // Applied before the file is made, so what reaches the reader is a well-formed file that
    // describes a sample the player can't use, not a damaged one.
    c.change(samples[0]);
    const SoundBank bank = Read(test::RiffBytes(c.dls ? test::DlsFile(samples) : test::SoundFontFile(samples)));
    ASSERT_EQ(bank.samples.size(), 2u);
    EXPECT_FALSE(bank.samples[0].playable);
    // Compared in full, unlike the reasons for refused files, because these texts hold no byte
    // positions.
    EXPECT_EQ(bank.samples[0].problem, c.problem);
    EXPECT_TRUE(bank.samples[1].playable);
  }

  // Headers without the sample data chunk point at nothing.
  RiffChunk noData = test::SoundFontFile({{.name = "Ghost", .samples = Ramp(20, 0)}});
  // Remove reports how many chunks it took out; with any count but 1 the file wouldn't test what
  // it is meant to.
  ASSERT_EQ(noData.Remove("sdta"), 1);
  const SoundBank bank = Read(test::RiffBytes(noData));
  ASSERT_EQ(bank.samples.size(), 1u);
  EXPECT_FALSE(bank.samples[0].playable);
  EXPECT_EQ(bank.samples[0].problem, "outside the sample data chunk");
}

// The bytes are promoted to int, where the first three fit after shifting. The top byte is made
// unsigned first, because 0x80 or more shifted by 24 would run into the sign bit. The caller must
// make sure four bytes are there.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Overwrites four bytes in place and leaves the length alone, so it can falsify a size field
// without moving anything else.
void SetLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void SetLe16(std::vector<std::uint8_t>& data, std::size_t at, std::uint16_t v) {
  data[at] = static_cast<std::uint8_t>(v);
  data[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Searches the raw bytes and returns the first match, with no regard to chunk borders. In a RIFF
// file the chunk's size follows 4 bytes after the place returned. Adding 4 on the left side keeps
// the test right for inputs shorter than 4 bytes, where size - 4 would wrap.
std::size_t FindId(const std::vector<std::uint8_t>& b, const char* id) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (std::memcmp(&b[i], id, 4) == 0) return i;
  ADD_FAILURE() << "no " << id;
  return 0;
}

TEST_F(SoundBankTest, BrokenFilesAreRefusedWithTheReason) {
  const std::vector<TestBankSample> one = {
      {.name = "One", .samples = Ramp(20, 0), .looped = true, .loopStart = 2, .loopEnd = 18}};
  // Builds a new bank for each call, so damage from one case doesn't reach the next. The change is
  // made on the chunk tree and the sizes are written afterwards, which gives files that are sound
  // as RIFF but wrong in content. Damage to the sizes themselves has to be done on the finished
  // bytes.
  const auto soundFont = [&](const std::function<void(RiffChunk&)>& change) {
    RiffChunk riff = test::SoundFontFile(one);
    change(riff);
    return test::RiffBytes(riff);
  };
  const auto dls = [&](const std::function<void(RiffChunk&)>& change) {
    RiffChunk riff = test::DlsFile(one);
    change(riff);
    return test::RiffBytes(riff);
  };
  struct Case {
    const char* what;
    // A function rather than finished bytes, so a file is built when its case runs and not while
    // the table is set up.
    std::function<std::vector<std::uint8_t>()> bytes;
    const char* reason;
  };
  // Offsets for the cases that alter indices: an instrument record is 22 bytes with its zone index
  // at byte 20, so 22 + 20 = 42 is the index in the closing record, which ends instrument 0's
  // zones. Zone records are 4 bytes, so byte 4 starts the second. Generators are 4 bytes with the
  // value at byte 2, so byte 6 is the second one's value. The two sample headers, one of them
  // closing, are 92 bytes; one more makes 93.
  const Case cases[] = {
      {"empty file", [] { return std::vector<std::uint8_t>{}; }, "too short for a RIFF file (0 bytes)"},
      {"another container", [] { return std::vector<std::uint8_t>{'O', 'g', 'g', 'S', 0, 0, 0, 0, 0, 0, 0, 0}; },
       "not a RIFF file: it starts with 'OggS'"},
      {"a wave file", [] { return test::RiffBytes({"RIFF", "WAVE", {}, {}}); },
       "a RIFF file of form 'WAVE', neither a SoundFont nor a DLS bank"},
      {"RIFF without room for its form",
       [] { return std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 2, 0, 0, 0, 's', 'f', 'b', 'k'}; },
       "the RIFF chunk is too short to name its form"},
      {"file cut short",
       [&] {
         std::vector<std::uint8_t> b = soundFont([](RiffChunk&) {});
         // The size in the RIFF header stays as it was and now promises 10 bytes more than the
         // file has.
         b.resize(b.size() - 10);
         return b;
       },
       "the file is cut short"},
      {"chunk larger than its list",
       [&] {
         std::vector<std::uint8_t> b = soundFont([](RiffChunk&) {});
         // Raises the size field behind the id far beyond what the enclosing list holds. The id
         // and the data stay in place.
         SetLe32(b, FindId(b, "shdr") + 4, 0x7FFFFFFF);
         return b;
       },
       "chunk 'shdr' at byte"},
      {"stray bytes after the last chunk",
       [&] {
         std::vector<std::uint8_t> b = soundFont([](RiffChunk&) {});
         b.insert(b.end(), {1, 2, 3});
         // The RIFF size at byte 4 grows by the same 3 bytes, so they lie inside the RIFF chunk,
         // too few to form the 8-byte header of another chunk.
         SetLe32(b, 4, Le32(b, 4) + 3);
         return b;
       },
       "3 stray bytes at byte"},
      {"LIST without room for its form",
       [&] { return soundFont([](RiffChunk& r) { r.children.push_back({"LIST", "", {1, 2}, {}}); }); },
       "is too short to name its form"},
      {"no preset data", [&] { return soundFont([](RiffChunk& r) { r.Remove("pdta"); }); }, "no preset data"},
      {"no sample headers", [&] { return soundFont([](RiffChunk& r) { r.Remove("shdr"); }); },
       "no sample header chunk ('shdr') in the preset data"},
      {"no instrument generators", [&] { return soundFont([](RiffChunk& r) { r.Remove("igen"); }); },
       "no instrument generator chunk ('igen')"},
      {"two sample header chunks",
       [&] { return soundFont([](RiffChunk& r) { r.Find("pdta")->children.push_back(*r.Find("shdr")); }); },
       "two sample header (shdr) chunks"},
      {"sample headers of a broken size",
       [&] { return soundFont([](RiffChunk& r) { r.Find("shdr")->data.push_back(0); }); },
       "the sample header chunk is 93 bytes, not a multiple of 46"},
      {"no closing sample header", [&] { return soundFont([](RiffChunk& r) { r.Find("shdr")->data.clear(); }); },
       "the sample header chunk lacks its closing record"},
      {"more generators than 16-bit indices reach",
       [&] { return soundFont([](RiffChunk& r) { r.Find("igen")->data.resize(65538 * 4); }); },
       "the instrument generator chunk holds 65538 records, more than 16-bit indices can reach"},
      {"instrument zones past the zone list",
       [&] { return soundFont([](RiffChunk& r) { SetLe16(r.Find("inst")->data, 42, 9); }); },
       "instrument 0's zones 0 to 9 don't fit the 1 zones listed"},
      {"zone generators past the generator list",
       [&] { return soundFont([](RiffChunk& r) { SetLe16(r.Find("ibag")->data, 4, 40); }); },
       "instrument zone 0's generators 0 to 40 don't fit the 2 generators listed"},
      {"zone playing a sample that doesn't exist",
       [&] { return soundFont([](RiffChunk& r) { SetLe16(r.Find("igen")->data, 6, 7); }); },
       "instrument zone 0 plays sample 7, but the bank has 1"},
      {"no wave pool", [&] { return dls([](RiffChunk& r) { r.Remove("wvpl"); }); }, "no wave pool (LIST wvpl)"},
      {"wave without format", [&] { return dls([](RiffChunk& r) { r.Remove("fmt "); }); },
       "wave 0 has no format chunk ('fmt ')"},
      {"wave without data", [&] { return dls([](RiffChunk& r) { r.Remove("data"); }); }, "wave 0 has no data chunk"},
      {"two data chunks", [&] { return dls([](RiffChunk& r) { r.Find("wave")->children.push_back(*r.Find("data")); }); },
       "two wave 0 data chunks"},
      {"short format", [&] { return dls([](RiffChunk& r) { r.Find("fmt ")->data.resize(14); }); },
       "wave 0's format chunk is 14 bytes, fewer than 16"},
      {"short wave sample chunk", [&] { return dls([](RiffChunk& r) { r.Find("wsmp")->data.resize(12); }); },
       "wave 0's sample chunk (wsmp) is 12 bytes, fewer than 20"},
      {"loop outside the wave sample chunk", [&] { return dls([](RiffChunk& r) { r.Find("wsmp")->data.resize(24); }); },
       "wave 0's sample chunk (wsmp) announces a loop that lies outside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundBank bank;
    // Starts from a bank that already holds three entries, to show that a refusal empties it and
    // leaves nothing of an earlier read.
    bank.samples.resize(3);
    std::string problem;
    EXPECT_FALSE(ReadSoundBank(Write(c.bytes()), bank, problem));
    // Looks for the reason within the message, because some messages go on with byte positions
    // that depend on how the test file is laid out.
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_TRUE(bank.samples.empty());
  }

  SoundBank bank;
  std::string problem;
  EXPECT_FALSE(ReadSoundBank(dir + "/missing.sf2", bank, problem));
  // For a file that can't be opened, the system's own error text is passed on.
  EXPECT_EQ(problem, "No such file or directory");
}

// Whatever bytes a bank holds, the reader either refuses it with a reason
// or lists samples that lie inside the file with loops inside the samples.
TEST_F(SoundBankTest, CorruptedFilesAreRefusedOrListedWithinTheFile) {
  const std::vector<TestBankSample> samples = {
      {.name = "A", .samples = Ramp(30, 0), .looped = true, .loopStart = 3, .loopEnd = 25},
      {.name = "B", .samples = Ramp(12, 9), .rate = 8000, .rootKey = 40}};
  const std::vector<std::uint8_t> originals[] = {test::RiffBytes(test::SoundFontFile(samples)),
                                                 test::RiffBytes(test::DlsFile(samples))};
  // A fixed seed makes the rounds repeatable, and the standard fixes the output of mt19937. Taking
  // remainders instead of using a distribution keeps the corruptions the same across standard
  // libraries as well.
  std::mt19937 random(12345);
  int refused = 0;
  int listed = 0;
  for (int round = 0; round < 600; ++round) {
    // Even rounds damage the SoundFont file and odd rounds the DLS file, 300 each, starting from a
    // whole copy.
    std::vector<std::uint8_t> bytes = originals[round % 2];
    // One to four bytes are replaced. A new byte may equal the old one, so a round can leave the
    // file as it was; such a file must simply be listed.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < flips; ++k) {
      const std::size_t at = random() % bytes.size();
      // Small and large values both: sizes, counts and indices are the targets.
      bytes[at] = (random() % 2 == 0) ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(0xFF);
    }
    // Every seventh round, 86 of the 600, also cuts the file at a random place, down to nothing at
    // the shortest.
    if (round % 7 == 0) bytes.resize(random() % bytes.size());
    SoundBank bank;
    std::string problem;
    if (!ReadSoundBank(Write(bytes), bank, problem)) {
      EXPECT_FALSE(problem.empty());
      ++refused;
      continue;
    }
    ++listed;
    for (const BankSample& s : bank.samples) {
      // The promises below hold for playable samples; one listed as unplayable may well point
      // outside the file.
      if (!s.playable) continue;
      EXPECT_LE(s.offset + s.length, bytes.size()) << "round " << round;
      EXPECT_GT(s.length, 0u);
      if (s.looped) {
        // Halving the length turns bytes into samples. The end may equal the count, since it is
        // exclusive, but an empty loop isn't allowed.
        EXPECT_TRUE(s.loopStart < s.loopEnd && s.loopEnd <= s.length / 2) << "round " << round;
      }
      EXPECT_LE(s.rootKey, 127);
    }
  }
  // Both outcomes occur, so the corruptions reach past the headers.
  EXPECT_GT(refused, 50) << listed;
  EXPECT_GT(listed, 50) << refused;
}

TEST_F(SoundBankTest, TheImageHoldsTheFirstFourMebibytesExactly) {
  struct Case {
    std::uint64_t offset, length;
    bool within;
  };
  // Steps across the border from both sides: the last two bytes are inside, while a sample of two
  // bytes that starts one byte before the end is not. An empty sample right at the end still fits.
  // The offset of 2^40 would turn into 0 if it were cut to 32 bits, and would then pass wrongly.
  const Case cases[] = {
      {0, 2, true},
      {kBankImageSize - 2, 2, true},
      {kBankImageSize - 2, 4, false},
      {kBankImageSize - 1, 2, false},
      {kBankImageSize, 0, true},
      {0, kBankImageSize, true},
      {1, kBankImageSize, false},
      {std::uint64_t{1} << 40, 2, false},
  };
  for (const Case& c : cases) {
    // Sets just the offset and the length, the two values these cases are about; the rest of the
    // sample keeps its defaults.
    BankSample s;
    s.offset = c.offset;
    s.length = c.length;
    EXPECT_EQ(WithinBankImage(s), c.within) << c.offset << " + " << c.length;
  }
}

TEST_F(SoundBankTest, LookupPrefersAUsableSampleAndSuggestsNearNames) {
  std::vector<TestBankSample> samples(5);
  // The first of the two equal names is a ROM sample and unplayable, so a plain search for the
  // first match would return the wrong one.
  samples[0] = {.name = "Dup", .samples = Ramp(4, 0), .soundFontType = 0x8001};
  samples[1] = {.name = "Dup", .samples = Ramp(4, 1)};
  samples[2] = {.name = "Piano", .samples = Ramp(4, 2)};
  samples[3] = {.name = "piano2", .samples = Ramp(4, 3)};
  samples[4] = {.name = "Organ", .samples = Ramp(4, 4), .soundFontType = 0x8001};
  const SoundBank bank = Read(test::RiffBytes(test::SoundFontFile(samples)));

  // Compares addresses: the lookup returns a pointer into the bank's own list, so it is good for
  // as long as that list is neither changed nor destroyed.
  EXPECT_EQ(FindBankSample(bank, "Dup"), &bank.samples[1]);
  EXPECT_EQ(FindBankSample(bank, "Organ"), &bank.samples[4]);  // unusable, but it is the only one
  EXPECT_EQ(FindBankSample(bank, "piano"), nullptr);           // names match exactly

  // Suggestions look past letter case, unlike the lookup, and may include a sample that can't be
  // played, as Organ here.
  EXPECT_EQ(NearestBankSampleNames(bank, "Pianno", 3), (std::vector<std::string>{"Piano", "piano2", "Organ"}));
  // Asks for ten names where four different ones exist: the list just ends early, and the name
  // that two samples share appears once.
  EXPECT_EQ(NearestBankSampleNames(bank, "Dupe", 10),
            (std::vector<std::string>{"Dup", "Piano", "Organ", "piano2"}));  // each name once
}

// The player's step at the root key is the sample's rate over the output
// rate, raised by the fine tune: the step that plays the recording at its
// recorded pitch.
TEST_F(SoundBankTest, RateScaleGivesTheRecordedSpeedAtTheRootKey) {
  SamplePlayer fresh;
  ResetSamplePlayer(fresh);
  // A 44,100 Hz recording of note 60 takes the player's own default.
  EXPECT_EQ(BankRateScale(44100, 60, 0), fresh.rateScale);

  struct Case {
    std::uint32_t rate;
    int root, cents;
  };
  const Case cases[] = {{44100, 60, 0}, {22050, 69, 0}, {32000, 72, -50}, {11025, 36, 37},
                        {48000, 0, 0},  {8000, 127, -99}, {22500, 79, 43}};
  // One over 44,100 as a float. A more precise value would test different arithmetic from that of
  // a float sample period.
  constexpr float kInvSampleRate = 2.2675737e-05f;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, root " << c.root << ", " << c.cents << " cents");
    const float scale = BankRateScale(c.rate, c.root, c.cents);
    // Rounds to float after each product, to include the loss of float steps in the result.
    // NotePitch gives the key's frequency, the first product turns it into cycles per output
    // sample, and the scale turns that into source samples per output sample.
    const auto f1 = static_cast<float>(NotePitch(c.root, 0, 0, 8, 0.0f) * double{kInvSampleRate});
    const auto step = static_cast<float>(double{f1} * double{scale});
    // There are 1,200 cents to an octave. 22,050 Hz without fine tune wants a step of 0.5; 32,000
    // Hz at -50 cents wants 0.7256 * 0.9715, about 0.705.
    const double wanted = c.rate / 44100.0 * std::pow(2.0, c.cents / 1200.0);
    // The tolerance is relative to the step. Rounding to float costs up to about 6e-8 each time,
    // so 4e-7 has room for a few roundings but not for a wrong table entry.
    EXPECT_NEAR(step, wanted, wanted * 4e-7);
  }
}

TEST_F(SoundBankTest, TheInstalledGeneralMidiSoundFontListsSamplesWithinTheImage) {
  const char* path = sources::kDefaultBankPath;
  // The bank belongs to the machine and not to the tests, so its absence skips the test instead of
  // failing it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
  SoundBank bank;
  std::string problem;
  ASSERT_TRUE(ReadSoundBank(path, bank, problem)) << problem;
  EXPECT_EQ(bank.fileSize, std::filesystem::file_size(path));
  std::size_t usable = 0;
  for (const BankSample& s : bank.samples) {
    SCOPED_TRACE(s.name);
    if (!s.playable) continue;
    EXPECT_GT(s.length, 0u);
    EXPECT_LE(s.offset + s.length, bank.fileSize);
    EXPECT_LE(s.rootKey, 127);
    if (s.looped) {
      EXPECT_LT(s.loopStart, s.loopEnd);
      EXPECT_LE(s.loopEnd, s.length / 2);
    }
    // A bank may be larger than the image and have samples beyond it. They are still listed, so
    // the test asks for no more than one usable sample.
    if (WithinBankImage(s)) ++usable;
  }
  EXPECT_GE(usable, 1u);
}

}  // namespace
}  // namespace ks::authoring
