/*
 * Pairs broken songs with the exact error that loading them should report. A song is written with
 * a ContainerWriter or patched byte by byte, and its expected error is worked out afterwards from
 * the layout of the finished bytes, so offsets follow the real stream positions. OpenPatch and
 * BeginSequence leave their lists open for the caller to close with Ends, whose count must also
 * include the top-level list; NoteOns closes its own. A list left open would be an error of its
 * own, which could take the place of the intended one.
 */
#include "support/broken_songs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace ks::test {

Layout LayoutOf(const std::vector<std::uint8_t>& bytes) {
  Layout l;
  l.size = bytes.size();
  // A file shorter than the header has no complete length table to read, so only size is filled
  // in.
  if (bytes.size() < kHeaderSize) return l;
  std::uint32_t position = kHeaderSize;
  for (int s = 0; s < kStreamCount; ++s) {
    l.start[s] = position;
    // Lengths are 16-bit little-endian and streams lie back to back after the header: lengths 3, 0
    // and 5 give 1316 to 1319, 1319 to 1319 and 1319 to 1324. The sum is not checked against the
    // file size, which the case with a missing last byte relies on.
    position += bytes[2 * s] | (bytes[2 * s + 1] << 8);
    l.end[s] = position;
  }
  return l;
}

namespace {

std::string At(std::uint64_t offset) { return "at byte " + std::to_string(offset) + ": "; }
// The offset is the end of the stream, not the start of the value that did not fit, and missing
// counts only the bytes beyond that end.
std::string Short(std::uint64_t end, int missing) {
  return "ends at byte " + std::to_string(end) + ", " + std::to_string(missing) + (missing == 1 ? " byte" : " bytes") +
         " short";
}

}  // namespace

std::vector<std::uint8_t> Finished(const ContainerWriter& w) {
  std::vector<std::uint8_t> bytes;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void; on
  // failure the bytes are returned as they are.
  EXPECT_TRUE(w.Finish(bytes));
  return bytes;
}

void Ends(ContainerWriter& w, int n) {
  for (int i = 0; i < n; ++i) w.End();
}

// Synth 0, channel 0, patch 0: three lists to close.
void OpenPatch(ContainerWriter& w) {
  BeginSynth(w, 1.0f);
  BeginChannel(w, 0, ChannelSettings{});
  BeginPatch(w, 0);
}

void BeginSequence(ContainerWriter& w, double samplesPerTick, const std::vector<std::uint32_t>& deltas) {
  w.Begin(kCmdSequence);
  // One double goes out as two 32-bit values in the same stream, low half first: 1.0 is 0 and then
  // 0x3FF00000.
  const auto bits = std::bit_cast<std::uint64_t>(samplesPerTick);
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits));
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits >> 32));
  // No table is written for an empty list, which the case without a delta table needs. The
  // sequence stays open either way; only the table is closed here.
  if (deltas.empty()) return;
  w.Begin(kCmdDeltaTable, static_cast<std::uint32_t>(deltas.size()));
  for (std::uint32_t d : deltas) {
    // Each delta is split over three streams, a byte in each, so its range is 24 bits: 0x012345
    // becomes 0x45, 0x23 and 0x01, and higher bits are lost.
    w.Int(sDeltaByte0, d & 0xFF);
    w.Int(sDeltaByte1, (d >> 8) & 0xFF);
    w.Int(sDeltaByte2, (d >> 16) & 0xFF);
  }
  w.End();
}

// One note-on list of n events, each with delta index d.
void NoteOns(ContainerWriter& w, std::uint32_t n, std::uint32_t d) {
  // d picks an entry of the delta table and is not itself a tick count. Ticks add up from event to
  // event: n events on an entry of 5 put the last one at tick 5n when the list comes first.
  w.Begin(kCmdNoteOnList, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    w.Int(sNoteOnDelta, d);
    w.Int(sNoteOnNote, 1);
    w.Int(sNoteOnVelocity, 1);
  }
  w.End();
}

std::vector<std::uint8_t> ValidSong() {
  ContainerWriter w;
  OpenPatch(w);
  BeginLayer(w, 0, LayerSettings{});
  // Five ends: layer, patch, channel, synth and the top-level list.
  Ends(w, 5);
  return Finished(w);
}

namespace {
// expected is a function because its offsets are known only once build has produced the bytes.
struct Case {
  const char* name;
  std::function<std::vector<std::uint8_t>()> build;
  std::function<LoadError(const Layout&)> expected;
};
}  // namespace

std::vector<BrokenSong> BrokenSongs() {
  // A LoadError holds the place in the song, the stream number or -1, the byte offset in the file
  // and the message. In the songs below a command or an end takes one byte of stream 327 and two
  // bytes of stream 328, so after n earlier ones the next has its code at start + n and its
  // argument at start + 2n.
  const std::vector<Case> cases = {
      // --- header ---------------------------------------------------------------
      {"a file shorter than the header", [] { return std::vector<std::uint8_t>(100, 0); },
       [](const Layout&) { return LoadError{"header", -1, 100, "the file has 100 bytes, fewer than the 1316 of the header"}; }},
      {"an empty file", [] { return std::vector<std::uint8_t>{}; },
       [](const Layout&) { return LoadError{"header", -1, 0, "the file has 0 bytes, fewer than the 1316 of the header"}; }},
      {"stream lengths running past the file",
       [] {
         // Stream 328 is the last one, so the dropped byte is missing from its end: its range then
         // reaches one byte past the file.
         auto bytes = ValidSong();
         bytes.pop_back();
         return bytes;
       },
       [](const Layout& l) {
         return LoadError{"header", 328, l.size,
                          "of " + std::to_string(l.end[328] - l.start[328]) + " bytes runs from byte " +
                              std::to_string(l.start[328]) + " past the end of the file at byte " + std::to_string(l.size)};
       }},
      {"an undefined reader kind, even of an unused stream",
       [] {
         auto bytes = ValidSong();
         // The header holds 2 * 329 = 658 length bytes, then one reader kind per stream, then from
         // 987 one element type per stream, up to 1316. Patching a single byte keeps the rest of a
         // valid song, so nothing else can cause the error.
         bytes[658 + 5] = 11;
         return bytes;
       },
       [](const Layout&) { return LoadError{"header", 5, 658 + 5, "has reader kind 11, which is not defined"}; }},
      {"an undefined element type",
       [] {
         auto bytes = ValidSong();
         bytes[987 + 300] = 15;
         return bytes;
       },
       [](const Layout&) { return LoadError{"header", 300, 987 + 300, "has element type 15, which is not defined"}; }},
      {"a multi-value read of more than 16 bytes",
       [] {
         ContainerWriter w;
         // Six values of 4 bytes are 24, over the limit of 16. No layer follows, so the format has
         // to be refused from the header alone, before the stream is used.
         w.SetFormat(sLayerSustain, kReadFloat6, kElemU32);
         w.End();
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"header", 290, 658 + 290,
                          "has reader kind 8 with element type 3, reading 24 bytes at once, more than 16"};
       }},

      // --- reads past a stream ------------------------------------------------------
      {"no command list at all", [] { return Finished(ContainerWriter{}); },
       [](const Layout& l) { return LoadError{"top level", 327, l.end[327], Short(l.end[327], 1)}; }},
      {"a top-level list that is never closed",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         // Closes only the synth; the loader then looks for another code at the top level and
         // finds the stream used up.
         w.End();
         return Finished(w);
       },
       [](const Layout& l) { return LoadError{"top level", 327, l.end[327], Short(l.end[327], 1)}; }},
      {"a code without its argument",
       [] {
         ContainerWriter w;
         // Writes the code straight into its stream, so that the two argument bytes that go with
         // it stay absent.
         w.Int(sCommandCode, 0);
         return Finished(w);
       },
       [](const Layout& l) { return LoadError{"top level", 328, l.end[328], Short(l.end[328], 2)}; }},
      {"a layer value one byte short",
       [] {
         ContainerWriter w;
         OpenPatch(w);
         BeginLayer(w, 0, LayerSettings{});  // the type is written as one byte...
         Ends(w, 5);
         w.SetFormat(sLayerType, kReadUnsigned, kElemU16);  // ...and read as two
         return Finished(w);
       },
       [](const Layout& l) { return LoadError{"CmdLayer", 282, l.end[282], Short(l.end[282], 1)}; }},
      {"compressed data shorter than its size",
       [] {
         ContainerWriter w;
         w.Begin(kCmdCompressedSample);
         w.Int(sFormatSize, 2);
         // The stated size is 5000000 but only 10 bytes follow, so 4999990 are missing.
         w.Int(sDataSize, 5000000);
         w.Raw(sFormatBytes, std::vector<std::uint8_t>{1, 2});
         w.Raw(sDataBytes, std::vector<std::uint8_t>(10, 0));
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) { return LoadError{"CmdCompressedSample", 315, l.end[315], Short(l.end[315], 4999990)}; }},

      // --- readers that do not suit their field ---------------------------------------
      {"a float field read as an integer",
       [] {
         ContainerWriter w;
         // The kind and the type are each defined, so the header passes. The mismatch shows only
         // when a command reads the field, which is why the error names that command while its
         // offset points into the header.
         w.SetFormat(sMasterGain, kReadUnsigned, kElemU16);
         BeginSynth(w, 1.0f);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"CmdSynth", 256, 658 + 256,
                          "has reader kind 1, which does not suit a float field, which needs reader kind 3"};
       }},
      {"a float field with an integer element type",
       [] {
         ContainerWriter w;
         // The reader kind suits a float here, so the offset points into the element types, from
         // 987, and not into the reader kinds, from 658.
         w.SetFormat(sPan, kReadFloat1, kElemI16);
         BeginSynth(w, 1.0f);
         BeginChannel(w, 0, ChannelSettings{});
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"CmdChannel", 259, 987 + 259,
                          "has element type 5, which does not suit a float field (7 to 12 or 14)"};
       }},
      {"an integer field read as a float",
       [] {
         ContainerWriter w;
         w.SetFormat(sPolyphony, kReadFloat1, kElemF7);
         BeginSynth(w, 1.0f);
         BeginChannel(w, 0, ChannelSettings{});
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"CmdChannel", 257, 658 + 257,
                          "has reader kind 3, which does not suit an integer field, which needs reader kind 1 or 2"};
       }},
      {"command codes read by a multi-value reader",
       [] {
         ContainerWriter w;
         // Six one-byte values stay within 16 bytes, so the header passes and reading the first
         // command code fails.
         w.SetFormat(sCommandCode, kReadFloat6, kElemU8);
         w.End();
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"top level", 327, 658 + 327,
                          "has reader kind 8, which does not suit an integer field, which needs reader kind 1 or 2"};
       }},
      {"a reference read as an integer",
       [] {
         ContainerWriter w;
         w.SetFormat(sSource, kReadUnsigned, kElemU16);
         OpenPatch(w);
         BeginLayer(w, 0, LayerSettings{});
         BeginSamplePlayer(w, 0, SamplePlayerSettings{});
         Ends(w, 6);
         return Finished(w);
       },
       [](const Layout&) {
         return LoadError{"CmdSamplePlayer", 311, 658 + 311,
                          "has reader kind 1, which does not suit a reference field, which needs reader kind 9"};
       }},

      // --- references ------------------------------------------------------------------
      {"a reference to an object not made yet",
       [] {
         ContainerWriter w;
         OpenPatch(w);
         BeginLayer(w, 0, LayerSettings{});
         SamplePlayerSettings player;
         // No object exists when the player is read. The sample comes later in the file, and a
         // reference cannot point forward.
         player.source = 1;
         BeginSamplePlayer(w, 0, player);
         Ends(w, 6);
         BeginCompressedSample(w, {}, {});
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSamplePlayer", 311, l.start[311],
                          At(l.start[311]) + "object reference 1, but only 0 objects made so far"};
       }},

      // --- codes and contexts ------------------------------------------------------------
      {"a code without a handler",
       [] {
         ContainerWriter w;
         w.Begin(12);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"top level", 327, l.start[327], At(l.start[327]) + "command code 12 has no handler"};
       }},
      {"a code above the table inside a synth",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         // The error names the enclosing CmdSynth, as a code without a handler has no name of its
         // own.
         w.Begin(66);
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSynth", 327, l.start[327] + 1, At(l.start[327] + 1) + "command code 66 has no handler"};
       }},
      {"a channel at the top level",
       [] {
         ContainerWriter w;
         BeginChannel(w, 0, ChannelSettings{});
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdChannel", 327, l.start[327],
                          At(l.start[327]) + "needs a Synth to act on, but its context is null"};
       }},
      {"a layer under a channel",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         BeginChannel(w, 0, ChannelSettings{});
         BeginLayer(w, 0, LayerSettings{});
         Ends(w, 4);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdLayer", 327, l.start[327] + 2,
                          At(l.start[327] + 2) + "needs a Patch to act on, but its context is a Channel"};
       }},
      {"a sample player under a sample player",
       [] {
         ContainerWriter w;
         OpenPatch(w);
         BeginLayer(w, 0, LayerSettings{});
         BeginSamplePlayer(w, 0, SamplePlayerSettings{});
         BeginSamplePlayer(w, 1, SamplePlayerSettings{});
         Ends(w, 7);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSamplePlayer", 327, l.start[327] + 5,
                          At(l.start[327] + 5) + "needs a Layer to act on, but its context is a SamplePlayer"};
       }},
      {"a note list in a synth",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         // An empty list: no event is read, so the context alone must cause the error.
         NoteOns(w, 0, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 327, l.start[327] + 1,
                          At(l.start[327] + 1) + "needs a Sequence to act on, but its context is a Synth"};
       }},
      {"a note list under a pass-through command at the top level",
       [] {
         ContainerWriter w;
         // This command hands its context on unchanged, so the list inside it sees the null of the
         // top level.
         w.Begin(kCmdSequenceChannel, 0);
         w.Begin(kCmdControllerList, 0);
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdControllerList", 327, l.start[327] + 1,
                          At(l.start[327] + 1) + "needs a Sequence to act on, but its context is null"};
       }},

      // --- indices and counts --------------------------------------------------------------
      {"channel 16",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         BeginChannel(w, 16, ChannelSettings{});
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdChannel", 328, l.start[328] + 2, At(l.start[328] + 2) + "channel index 16 is above 15"};
       }},
      {"sequence channel 16",
       [] {
         ContainerWriter w;
         w.Begin(kCmdSequenceChannel, 16);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSequenceChannel", 328, l.start[328], At(l.start[328]) + "sequenceChannel channel 16 is above 15"};
       }},
      {"patch 8",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         BeginChannel(w, 0, ChannelSettings{});
         BeginPatch(w, 8);
         Ends(w, 4);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdPatch", 328, l.start[328] + 4, At(l.start[328] + 4) + "patch index 8 is above 7"};
       }},
      {"layer 2",
       [] {
         ContainerWriter w;
         OpenPatch(w);
         BeginLayer(w, 2, LayerSettings{});
         Ends(w, 5);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdLayer", 328, l.start[328] + 6, At(l.start[328] + 6) + "layer index 2 is above 1"};
       }},
      {"polyphony 0",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         ChannelSettings settings;
         settings.polyphony = 0;
         BeginChannel(w, 0, settings);
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdChannel", 257, l.start[257], At(l.start[257]) + "polyphony 0 is outside 1 to 8"};
       }},
      {"polyphony 9 in a second channel",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         BeginChannel(w, 0, ChannelSettings{});
         // Closes channel 0, whose valid polyphony takes the first byte of stream 257, so the bad
         // one is the second byte.
         w.End();
         ChannelSettings settings;
         settings.polyphony = 9;
         BeginChannel(w, 1, settings);
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdChannel", 257, l.start[257] + 1, At(l.start[257] + 1) + "polyphony 9 is outside 1 to 8"};
       }},
      {"keymap entry 8",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         ChannelSettings settings;
         settings.keymap[3] = 8;
         BeginChannel(w, 0, settings);
         Ends(w, 3);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdChannel", 260, l.start[260] + 3, At(l.start[260] + 3) + "keymap entry 8 is above 7"};
       }},
      {"a 1025th object",
       [] {
         ContainerWriter w;
         // The End in the loop keeps the samples side by side, clear of the nesting limit. The
         // first 1024 write 2048 codes, which is where the 1025th begins.
         for (int i = 0; i < 1025; ++i) {
           BeginCompressedSample(w, {}, {});
           w.End();
         }
         w.End();
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdCompressedSample", 327, l.start[327] + 2048,
                          At(l.start[327] + 2048) + "the object table is full (1024 objects)"};
       }},
      {"a text of 4096 words",
       [] {
         ContainerWriter w;
         OpenPatch(w);
         LayerSettings settings;
         // Text is counted in words of 4 characters: 16384 / 4 = 4096, one above the limit.
         settings.text = std::string(4 * 4096, 'a');
         BeginLayer(w, 0, settings);
         Ends(w, 5);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdLayer", 305, l.start[305], At(l.start[305]) + "text length 4096 words is above 4095"};
       }},
      {"a delta index beyond the delta table",
       [] {
         ContainerWriter w;
         BeginSequence(w, 1.0, {5});
         // Two valid events on entry 0 take the first two bytes of stream 320, so the failing
         // index lies at start + 2.
         NoteOns(w, 2, 0);
         NoteOns(w, 1, 1);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320] + 2,
                          At(l.start[320] + 2) + "delta index 1 is beyond the 1 entry of the last delta table"};
       }},
      {"a delta index with no delta table",
       [] {
         ContainerWriter w;
         BeginSequence(w, 1.0, {});
         NoteOns(w, 1, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320],
                          At(l.start[320]) + "delta index 0 is beyond the 0 entries of the last delta table"};
       }},
      {"a delta table of 1025 entries",
       [] {
         ContainerWriter w;
         // The count has to be checked before an entry is read: none are written here, so a later
         // check would report a stream that is too short.
         w.Begin(kCmdDeltaTable, 1025);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdDeltaTable", 328, l.start[328],
                          At(l.start[328]) + "deltaTable holds 1025 entries, more than 1024"};
       }},
      {"more events than a sequence holds",
       [] {
         // Readers that store nothing make events out of no bytes at all.
         ContainerWriter w;
         w.SetFormat(sNoteOffDelta, kReadSigned, kElemU8);
         w.SetFormat(sNoteOffNote, kReadSigned, kElemU8);
         BeginSequence(w, 1.0, {0});
         // 16 lists of 65535 make 1048560 events and leave room for 16, so the 17th list
         // overfills. Events of one byte each would not fit in the file, as a stream's 16-bit
         // length allows at most 65535 bytes.
         for (int i = 0; i < 17; ++i) {
           w.Begin(kCmdNoteOffList, 65535);
           w.End();
         }
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         const std::uint32_t at = l.start[328] + 2 + 4 + 16 * 4;  // sequence, delta table and its end, 16 lists
         return LoadError{"CmdNoteOffList", 328, at,
                          At(at) + "65535 more events overfill the sequence (1048560 of 1048576 taken)"};
       }},
      {"an event at sample 2^31",
       [] {
         ContainerWriter w;
         // One tick of 2^31 samples lands one past the largest signed 32-bit value, 2147483647.
         BeginSequence(w, 2147483648.0, {1});
         NoteOns(w, 1, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320],
                          At(l.start[320]) + "event at tick 1 lands at sample 2147483648, outside 0 to 2^31 - 1"};
       }},
      {"an event before the start",
       [] {
         ContainerWriter w;
         // 3 * -0.5 is -1.5, and the message gives -1: the position is cut toward zero, not
         // rounded down.
         BeginSequence(w, -0.5, {3});
         NoteOns(w, 1, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320],
                          At(l.start[320]) + "event at tick 3 lands at sample -1, outside 0 to 2^31 - 1"};
       }},
      {"samples per tick not a number",
       [] {
         ContainerWriter w;
         // Even tick 0 gives NaN, as 0 * NaN is NaN. Ordered comparisons with NaN are false, so a
         // check for below 0 or above the limit would let it through.
         BeginSequence(w, std::numeric_limits<double>::quiet_NaN(), {0});
         NoteOns(w, 1, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320],
                          At(l.start[320]) + "event at tick 0 lands at not a number, outside 0 to 2^31 - 1"};
       }},
      {"a tick count beyond 32 bits",
       [] {
         ContainerWriter w;
         // At 0 samples per tick every event lands on sample 0, so the position check stays quiet.
         // 128 deltas of 16777215 add up to 2147483520, still within range; the 129th passes
         // 2147483647, hence start + 128.
         BeginSequence(w, 0.0, {0xFFFFFF});
         NoteOns(w, 129, 0);
         Ends(w, 2);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdNoteOnList", 320, l.start[320] + 128,
                          At(l.start[320] + 128) + "the tick count passes 2^31 - 1"};
       }},

      {"a synth inside a synth",
       [] {
         ContainerWriter w;
         BeginSynth(w, 1.0f);
         // The channel in between shows that the rule covers indirect nesting, not just a synth as
         // the direct parent.
         BeginChannel(w, 0, ChannelSettings{});
         BeginSynth(w, 1.0f);
         Ends(w, 4);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSynth", 327, l.start[327] + 2,
                          At(l.start[327] + 2) + "nested inside a CmdSynth still being built"};
       }},
      {"a sequence inside a sequence",
       [] {
         ContainerWriter w;
         BeginSequence(w, 1.0, {});
         w.Begin(kCmdSequenceChannel, 0);
         BeginSequence(w, 1.0, {});
         Ends(w, 4);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSequence", 327, l.start[327] + 2,
                          At(l.start[327] + 2) + "nested inside a CmdSequence still being built"};
       }},

      // --- nesting ------------------------------------------------------------------------
      {"65 levels of nesting",
       [] {
         ContainerWriter w;
         // 64 levels are allowed, so the 65th, at start + 64, is the first to fail. The 66 ends
         // close these and the top-level list.
         for (int i = 0; i < 65; ++i) w.Begin(kCmdControllerReset);
         Ends(w, 66);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdControllerReset", 327, l.start[327] + 64,
                          At(l.start[327] + 64) + "nested deeper than 64 levels"};
       }},
      {"10,000 nested compressed samples",
       [] {
         ContainerWriter w;
         // Same limit, far deeper: loading has to stop at level 65 instead of recursing on. 10000
         // still fits the format: 20001 codes with two argument bytes each need 40002 bytes, under
         // the 65535 a stream length can state.
         for (int i = 0; i < 10000; ++i) BeginCompressedSample(w, {}, {});
         Ends(w, 10001);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdCompressedSample", 327, l.start[327] + 64,
                          At(l.start[327] + 64) + "nested deeper than 64 levels"};
       }},
      {"10,000 levels of a command that reads nothing",
       [] {
         ContainerWriter w;
         for (int i = 0; i < 10000; ++i) w.Begin(kCmdSequenceChannel, 1);
         Ends(w, 10001);
         return Finished(w);
       },
       [](const Layout& l) {
         return LoadError{"CmdSequenceChannel", 327, l.start[327] + 64,
                          At(l.start[327] + 64) + "nested deeper than 64 levels"};
       }},
  };
  std::vector<BrokenSong> songs;
  for (const Case& c : cases) {
    auto bytes = c.build();
    // Must come before the move below, since LayoutOf reads the bytes that the move hands over.
    const LoadError expected = c.expected(LayoutOf(bytes));
    songs.push_back({c.name, std::move(bytes), expected});
  }
  return songs;
}

}  // namespace ks::test
