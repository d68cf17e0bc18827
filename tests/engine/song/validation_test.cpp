// Untrusted containers: each broken one is refused with the command, the
// stream and the byte at fault, and leaves the song empty.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "song_test_support.h"
#include "support/broken_songs.h"

namespace ks::test {
namespace {

class ValidationTest : public SongTest {};

TEST_F(ValidationTest, BrokenContainersAreRefusedWithTheirPlaceAndLeaveNothing) {
  RecordingSources sources;
  sources.decoded = {1, 2, 3};
  for (const BrokenSong& c : BrokenSongs()) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t>& bytes = c.bytes;
    const LoadError& expected = c.expected;
    // Taken before each load, so the last check shows that a refused container gives back what it
    // took from the arena. The cases share one arena and one song, so leftovers of one would reach
    // the next.
    std::uint8_t* arenaTop = ArenaMark(arena_);

    EXPECT_FALSE(Load(bytes, &sources));
    EXPECT_EQ(error_.command, expected.command);
    EXPECT_EQ(error_.stream, expected.stream);
    EXPECT_EQ(error_.offset, expected.offset);
    EXPECT_EQ(error_.detail, expected.detail);
    EXPECT_EQ(error_.Text(), expected.Text());
    EXPECT_EQ(song_.synth, nullptr);
    EXPECT_EQ(song_.sequence, nullptr);
    EXPECT_EQ(song_.objects, nullptr);
    EXPECT_EQ(song_.objectCount, 0u);
    EXPECT_EQ(song_.stats.channelsConfigured, 0u);
    EXPECT_EQ(ArenaMark(arena_), arenaTop);
  }
}

TEST_F(ValidationTest, TheReportNamesCommandStreamAndByte) {
  ContainerWriter w;
  OpenPatch(w);
  BeginLayer(w, 0, LayerSettings{});
  Ends(w, 5);
  // The layer's type is already written as one byte; the format now announces two, so the reader
  // runs out one byte early.
  w.SetFormat(sLayerType, kReadUnsigned, kElemU16);
  ASSERT_FALSE(Load(w));
  // The byte position depends on the stream layout, so it is looked up in bytes_, which Load has
  // just filled from the writer.
  const std::uint64_t end = LayoutOf(bytes_).end[sLayerType];
  EXPECT_EQ(error_.Text(), "CmdLayer: stream 282 ends at byte " + std::to_string(end) + ", 1 byte short");
}

TEST_F(ValidationTest, ALoadThatFailsEmptiesASongLoadedBefore) {
  ASSERT_TRUE(Load(ValidSong())) << error_.Text();
  ASSERT_NE(song_.synth, nullptr);
  // Ten zero bytes are no container. Nothing clears song_ between the two loads, so the failing
  // one has to drop the first song's pointers itself.
  EXPECT_FALSE(Load(std::vector<std::uint8_t>(10, 0)));
  EXPECT_EQ(song_.synth, nullptr);
  EXPECT_EQ(song_.objects, nullptr);
}

// The limits themselves are accepted.
TEST_F(ValidationTest, ValuesAtTheirLimitsLoad) {
  const std::vector<std::pair<const char*, std::function<std::vector<std::uint8_t>()>>> cases = {
      {"a sequence inside a synth and a synth inside a sequence",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         BeginSequence(w, 1.0, {});
         Ends(w, 2);
         BeginSequence(w, 1.0, {});
         BeginSynth(w, 1.0f);
         // Closes the synth, the sequence around it and the container.
         Ends(w, 3);
         return Finished(w);
       }},
      {"bytes after the last stream",
       [] {
         auto bytes = ValidSong();
         bytes.insert(bytes.end(), {1, 2, 3});
         return bytes;
       }},
      {"64 levels of nesting",
       [] {
         ContainerWriter w;
         for (int i = 0; i < 64; ++i) w.Begin(kCmdControllerReset);
         // One more end than there are levels: the last closes the container.
         Ends(w, 65);
         return Finished(w);
       }},
      {"1024 objects",
       [] {
         ContainerWriter w;
         for (int i = 0; i < 1024; ++i) {
           BeginCompressedSample(w, {}, {});
           w.End();
         }
         w.End();
         return Finished(w);
       }},
      {"channel 15, patch 7, layer 1, polyphony 8, keymap 7 and 4095 text words",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         ChannelSettings channel;
         channel.polyphony = 8;
         std::fill(std::begin(channel.keymap), std::end(channel.keymap), 7u);
         BeginChannel(w, 15, channel);
         BeginPatch(w, 7);
         LayerSettings layer;
         // 16,380 characters fill 4095 words of four bytes.
         layer.text = std::string(4 * 4095, 'a');
         BeginLayer(w, 1, layer);
         Ends(w, 5);
         return Finished(w);
       }},
      {"an event at sample 2^31 - 1, a full delta table, sequence channel 15",
       [] {
         ContainerWriter w;
         // All table steps are 1, so a single event lands on tick 1 whichever index it uses, and 1
         // x 2147483647 puts it exactly on the limit.
         BeginSequence(w, 2147483647.0, std::vector<std::uint32_t>(1024, 1));
         w.Begin(kCmdSequenceChannel, 15);
         NoteOns(w, 1, 1023);
         Ends(w, 3);
         return Finished(w);
       }},
      {"a tick count of 2^31 - 1",
       [] {
         ContainerWriter w;
         // 128 steps of 16,777,215 make 2,147,483,520, and the last step of 127 brings the tick to
         // 2^31 - 1. At 0 samples per tick each event stays at sample 0, so only the tick count
         // reaches its limit.
         BeginSequence(w, 0.0, {0xFFFFFF, 127});
         w.Begin(kCmdNoteOnList, 129);
         for (int i = 0; i < 128; ++i) {
           w.Int(sNoteOnDelta, 0);
           w.Int(sNoteOnNote, 1);
           w.Int(sNoteOnVelocity, 1);
         }
         w.Int(sNoteOnDelta, 1);
         w.Int(sNoteOnNote, 1);
         w.Int(sNoteOnVelocity, 1);
         Ends(w, 3);
         return Finished(w);
       }},
  };
  for (const auto& [name, build] : cases) {
    SCOPED_TRACE(name);
    // No sample sources are passed, so the 1024 compressed samples with their empty data must load
    // without a decoder.
    EXPECT_TRUE(Load(build())) << error_.Text();
  }
}

}  // namespace
}  // namespace ks::test
