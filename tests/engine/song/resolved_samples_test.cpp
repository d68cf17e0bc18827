// Resolved sample data: what is recorded of a load's sources, the bytes it
// is kept in, damaged bytes, and the replay that refuses another song's
// answers.
#include "engine/song/resolved_samples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ks {
namespace {

// Answers every question with samples that tell the question apart.
class CannedSources final : public SampleSources {
 public:
  // The compressed bytes are ignored; the object index comes back as the first sample, so an
  // answer shows which object was asked about.
  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                             std::uint32_t objectIndex) override {
    return {static_cast<std::int16_t>(objectIndex), -7};
  }
  // Gives one sample per character before the terminating zero: "hello\r" yields 6 and "hello"
  // would yield 5.
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override {
    return std::vector<std::int16_t>(std::string(reinterpret_cast<const char*>(text)).size(), -32768);
  }
  std::span<const std::uint8_t> BankImage() override { return image; }

  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(1000);
};

const std::uint8_t* Text(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// A record with one of everything: two bank ranges, both kinds of answer.
ResolvedSamples Recorded() {
  CannedSources canned;
  // Neighbouring bytes differ, so a range copied from the wrong offset shows: byte 100 is 701 mod
  // 256 = 189.
  for (std::size_t i = 0; i < canned.image.size(); ++i) canned.image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Passes questions on to the canned sources and keeps their answers in the order asked, which is
  // the order a replay must follow.
  RecordingSources recording(canned);
  recording.DecodeCompressed({}, {}, 3);
  // Covers bytes 100 to 149. With the next two ranges it grows to 159 and then 163, making one
  // range of 64 bytes.
  recording.NoteBankRange(100, 50);
  recording.Speak(Text("hello\r"));
  recording.NoteBankRange(140, 20);  // overlaps the first: merged
  recording.NoteBankRange(160, 4);   // touches it: merged
  recording.NoteBankRange(990, 40);  // past the image's end: cut
  recording.NoteBankRange(2000, 8);  // wholly past it: nothing to keep
  recording.NoteBankRange(500, 0);
  return recording.Resolved();
}

TEST(ResolvedSamplesTest, TheRecordKeepsEachAnswerAndTheBankBytesReadOnce) {
  const ResolvedSamples samples = Recorded();
  ASSERT_EQ(samples.answers.size(), 2u);
  EXPECT_EQ(samples.answers[0].kind, ResolvedKind::kCompressed);
  EXPECT_EQ(samples.answers[0].object, 3u);
  EXPECT_EQ(samples.answers[0].pcm, (std::vector<std::int16_t>{3, -7}));
  EXPECT_EQ(samples.answers[1].kind, ResolvedKind::kSpeech);
  EXPECT_EQ(samples.answers[1].text, "hello\r");
  EXPECT_EQ(samples.answers[1].pcm, std::vector<std::int16_t>(6, -32768));
  // The full size of the bank is recorded although only 64 + 10 of its bytes are kept, so a replay
  // can rebuild a bank of the same length.
  EXPECT_EQ(samples.bankSize, 1000u);
  ASSERT_EQ(samples.bankRanges.size(), 2u);
  EXPECT_EQ(samples.bankRanges[0].offset, 100u);
  EXPECT_EQ(samples.bankRanges[0].bytes.size(), 64u);
  EXPECT_EQ(samples.bankRanges[0].bytes[0], static_cast<std::uint8_t>(100 * 7 + 1));
  EXPECT_EQ(samples.bankRanges[1].offset, 990u);
  EXPECT_EQ(samples.bankRanges[1].bytes.size(), 10u);
}

TEST(ResolvedSamplesTest, TheBytesReadBackToTheSameRecordAndReplayIt) {
  const std::vector<std::uint8_t> bytes = WriteResolvedSamples(Recorded());
  ResolvedSamples read;
  std::string error;
  ASSERT_TRUE(ReadResolvedSamples(bytes, read, error)) << error;
  // Writing the read record again compares everything the format stores in one step.
  EXPECT_EQ(WriteResolvedSamples(read), bytes);

  ResolvedSources replay(std::move(read));
  EXPECT_FALSE(replay.Matched());  // answers not yet asked for
  EXPECT_EQ(replay.DecodeCompressed({}, {}, 3), (std::vector<std::int16_t>{3, -7}));
  EXPECT_EQ(replay.Speak(Text("hello\r")), std::vector<std::int16_t>(6, -32768));
  EXPECT_TRUE(replay.Matched());
  // The bank reads as the original where a load reads it, and as zero elsewhere.
  const std::span<const std::uint8_t> bank = replay.BankImage();
  // Indices 99 and 164 lie just outside the merged range and 163 is its last byte, so an error of
  // one at either end would show.
  ASSERT_EQ(bank.size(), 1000u);
  EXPECT_EQ(bank[99], 0);
  EXPECT_EQ(bank[100], static_cast<std::uint8_t>(100 * 7 + 1));
  EXPECT_EQ(bank[163], static_cast<std::uint8_t>(163 * 7 + 1));
  EXPECT_EQ(bank[164], 0);
  EXPECT_EQ(bank[999], static_cast<std::uint8_t>(999 * 7 + 1));
}

TEST(ResolvedSamplesTest, NoBankStaysNoBank) {
  ResolvedSamples none;
  std::string error;
  ASSERT_TRUE(ReadResolvedSamples(WriteResolvedSamples(none), none, error)) << error;
  ResolvedSources replay(none);
  EXPECT_TRUE(replay.BankImage().empty());
  // With no recorded answers there is nothing left to ask, so the replay matches from the start.
  EXPECT_TRUE(replay.Matched());
}

TEST(ResolvedSamplesTest, QuestionsOfAnotherSongGetNothingAndAreNoticed) {
  struct Case {
    const char* name;
    void (*ask)(ResolvedSources&);
  };
  // Against a record of object 3 followed by "hello\r", these vary the object, the order, the text
  // (no final \r) and the number of questions. The last case first replays the whole record
  // correctly, so only the extra question spoils the match.
  const Case cases[] = {
      {"another object", [](ResolvedSources& r) { r.DecodeCompressed({}, {}, 4); }},
      {"speech first", [](ResolvedSources& r) { r.Speak(Text("hello\r")); }},
      {"another text",
       [](ResolvedSources& r) {
         r.DecodeCompressed({}, {}, 3);
         r.Speak(Text("hello"));
       }},
      {"one question more",
       [](ResolvedSources& r) {
         r.DecodeCompressed({}, {}, 3);
         r.Speak(Text("hello\r"));
         EXPECT_TRUE(r.Speak(Text("hello\r")).empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedSources replay(Recorded());
    c.ask(replay);
    EXPECT_FALSE(replay.Matched());
  }
  ResolvedSources replay(Recorded());
  // A mismatched question gets an empty answer, not the samples recorded for object 3.
  EXPECT_TRUE(replay.DecodeCompressed({}, {}, 9).empty());
}

TEST(ResolvedSamplesTest, DamagedBytesAreRefusedWithAReason) {
  const std::vector<std::uint8_t> good = WriteResolvedSamples(Recorded());
  ResolvedSamples read;
  std::string error;
  // Tries every proper prefix, from no bytes to one short of the whole, so a cut inside any field
  // must be refused. A refusal must also leave no answers or ranges behind in the output.
  for (std::size_t size = 0; size < good.size(); ++size) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    ASSERT_FALSE(ReadResolvedSamples(cut, read, error)) << size;
    ASSERT_FALSE(error.empty()) << size;
    ASSERT_TRUE(read.answers.empty() && read.bankRanges.empty()) << size;
  }

  // Byte positions in the record above: magic 0, version 4, bank size 8,
  // range count 12, first range 16 (offset, length, 64 bytes), second 88.
  struct Case {
    const char* name;
    std::size_t at;
    std::vector<std::uint8_t> bytes;  // written over the good record at `at`
    const char* reason;
  };
  // Numbers are little-endian: 1, 0, 0x40, 0 is 0x400001, one more than 4 MiB. Moving the second
  // range to 120 puts it inside the first, 100 to 163, and a bank of 100 bytes ends just where the
  // first range begins. The second range ends at 88 + 8 + 10 = 106; the first answer's kind is
  // four bytes on, at 110.
  const Case cases[] = {
      {"another file", 0, {'R', 'I', 'F', 'F'}, "not resolved sample data"},
      {"a later version", 4, {2}, "of version 2, this player reads version 1"},
      {"a bank beyond 4 MiB", 8, {1, 0, 0x40, 0}, "more than a song reads"},
      {"overlapping ranges", 88, {120, 0}, "bank range at byte 120 overlaps another or lies outside the bank"},
      {"a range past the bank", 8, {100, 0, 0, 0}, "bank range at byte 100 overlaps"},
      {"an unknown answer", 110, {9}, "an answer of unknown kind 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    // Overwrites in place and keeps the length, so the refusal comes from the changed value and
    // not from a missing or extra byte.
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_FALSE(ReadResolvedSamples(bad, read, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::vector<std::uint8_t> longer = good;
  // The record itself is still whole here; the single extra byte after it is enough for a refusal.
  longer.push_back(0);
  EXPECT_FALSE(ReadResolvedSamples(longer, read, error));
  EXPECT_EQ(error, "bytes left over after the last answer");
}

}  // namespace
}  // namespace ks
