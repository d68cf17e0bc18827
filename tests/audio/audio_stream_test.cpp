// The looping output ring and its refill, without a sound device: the test
// plays the device's part by moving the play cursor itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "audio/audio_stream.h"
#include "engine/song/playback.h"
#include "engine/song/song_player.h"
#include "support/song_fixture.h"

namespace ks {
namespace {

// Drives the output ring by hand and compares its bytes with a render made separately. A test
// publishes a player, sets the write position and the play cursor, and calls RefillStream, which
// fills the stretch between the two. ReferenceBytes renders a fresh copy of the same song in
// chosen block sizes, so the tests can tell whether the refill kept to whole blocks of 256 frames.
// The song's clock shows how far the sequencer ran, and this fill value shows which bytes were
// never written.
constexpr std::uint8_t kUntouched = 0xAB;  // what the ring holds before a refill

// Notes that start inside blocks, so that where the renderer cuts its blocks
// decides which block dispatches them and so the bytes it writes.
std::vector<std::uint8_t> OffBlockSong() {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  for (int ch = 0; ch < 2; ++ch) {
    ChannelSettings channel;
    channel.polyphony = 4;
    channel.volume = 0.6f;
    BeginChannel(w, ch, channel);
    BeginPatch(w, 0);
    LayerSettings layer;
    layer.type = ch == 0 ? 0 : 2;
    layer.attack = 0.95f;  // instant: a note sounds from its first frame
    layer.sustain = 0.8f;
    layer.release = 1.0f;
    BeginLayer(w, 0, layer);
    w.End();
    w.End();  // patch
    w.End();  // channel
  }
  w.End();  // synth
  // The times are in samples, as one tick is one sample. The note at 1010 matters for the refills
  // of 1000 frames: a whole fourth block covers 768 to 1023 and takes it in, while a block cut at
  // 1000 does not.
  const std::vector<TimedEvent> events = {
      {1, 0, 0x90, 57, 100},   {150, 1, 0x90, 64, 90},  {300, 0, 0x90, 60, 110}, {450, 1, 0x80, 64, 0},
      {470, 1, 0x90, 69, 120}, {700, 0, 0x80, 57, 0},   {900, 0, 0x90, 67, 80},  {1010, 1, 0x90, 74, 100},
      {1100, 1, 0x90, 72, 100},
      {1300, 0, 0x80, 60, 0},  {1500, 1, 0x90, 76, 90}, {1800, 0, 0x90, 48, 127},
  };
  std::string error;
  EXPECT_TRUE(WriteSequence(w, 1.0, events, &error)) << error;
  w.End();
  return test::FinishSong(w);
}

// The 16-bit little-endian frames a renderer that cuts the given blocks
// writes, from sample 0 of a fresh copy of the song; with whole blocks cut
// short at the end, what `kilosynth render` writes.
std::vector<std::uint8_t> ReferenceBytes(const std::vector<std::uint32_t>& blocks) {
  // Rendering moves the song's clock and the state of its voices, so each call loads a new copy to
  // start at sample 0.
  LoadedSong song;
  EXPECT_TRUE(test::LoadOrFail(OffBlockSong(), song));
  std::vector<std::uint8_t> bytes;
  // Room for one block, so no entry in blocks may exceed 256.
  float left[256], right[256];
  for (std::uint32_t c : blocks) {
    RenderSongFrames(*song.synth, *song.sequence, left, right, c);
    for (std::uint32_t i = 0; i < c; ++i) {
      for (float x : {left[i], right[i]}) {
        // The unsigned copy keeps the bit pattern, so the shift brings in no sign bits: -2 is
        // 0xFFFE and is stored as FE FF.
        const auto bits = static_cast<std::uint16_t>(ToPcm16(x));
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      }
    }
  }
  return bytes;
}

std::vector<std::uint8_t> RenderedBytes(std::uint32_t frames) {
  // Rounds up to whole blocks and then cuts the bytes: 1000 frames take four blocks, 1024 frames,
  // of which the first 4000 bytes stay.
  std::vector<std::uint8_t> bytes = ReferenceBytes(std::vector<std::uint32_t>((frames + 255) / 256, 256));
  bytes.resize(std::size_t(frames) * kStreamFrameBytes);
  return bytes;
}

class AudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadOrFail(OffBlockSong(), song_));
    player_ = std::make_unique<SongPlayer>(song_);
    CreateStreamBuffer(stream_, ring_.data());
    // Must follow CreateStreamBuffer, which fills the ring with silence and would wipe out the
    // marker.
    std::memset(ring_.data(), kUntouched, ring_.size());
  }

  void Publish(bool player, bool playing) {
    // The player is stored before playback starts, so a test with both set has a complete source
    // by its first refill.
    source_.player.store(player ? player_.get() : nullptr);
    if (playing) StartPlayback(source_);
  }
  // Where the last refill stopped and where the device has played to since.
  void Positions(std::uint32_t writeFrame, std::uint32_t cursorFrame) {
    stream_.writePosition.store(writeFrame * kStreamFrameBytes);
    stream_.playCursor.store(cursorFrame * kStreamFrameBytes);
  }
  std::vector<std::uint8_t> Ring(std::uint32_t frame, std::uint32_t frames) const {
    const auto* at = ring_.data() + std::size_t(frame) * kStreamFrameBytes;
    return {at, at + std::size_t(frames) * kStreamFrameBytes};
  }
  std::int32_t Clock() const { return song_.sequence->clock; }

  LoadedSong song_;
  std::unique_ptr<SongPlayer> player_;
  std::vector<std::uint8_t> ring_ = std::vector<std::uint8_t>(kStreamBytes);
  AudioStream stream_;
  PlaybackSource source_;
};

TEST_F(AudioStreamTest, BytesPlayedSinceCountsForwardAroundTheRing) {
  struct Case {
    std::uint32_t position, cursor, played;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 4000, 4000},
      {4000, 4000, 0},
      {4000, 0, kStreamBytes - 4000},           // wrapped: the rest of the ring, then nothing
      {kStreamBytes - 1600, 2400, 1600 + 2400},  // wrapped: 400 frames, then 600
      {8, 4, kStreamBytes - 4},
  };
  for (const Case& c : cases) {
    stream_.playCursor.store(c.cursor);
    // A value that no case uses, so the check on cursor below proves that the call wrote it.
    std::uint32_t cursor = 12345;
    EXPECT_EQ(BytesPlayedSince(stream_, c.position, cursor), c.played) << c.position << " -> " << c.cursor;
    EXPECT_EQ(cursor, c.cursor);
  }
}

TEST_F(AudioStreamTest, ARefillOfAThousandFramesWritesTheRendersFirstThousandFrames) {
  const auto expected = RenderedBytes(1000);
  // The song is laid out so that other cuts give other bytes.
  ASSERT_NE(expected, ReferenceBytes({256, 256, 256, 232}));
  // Blocks cut at other places also give other bytes, so a match with expected shows that the
  // refill used whole blocks from sample 0.
  ASSERT_NE(expected, ReferenceBytes({200, 256, 256, 256, 32}));

  Publish(true, true);
  Positions(0, 1000);
  RefillStream(stream_, source_);
  EXPECT_EQ(Ring(0, 1000), expected);
  EXPECT_EQ(Ring(1000, 1), std::vector<std::uint8_t>(4, kUntouched)) << "nothing past the play cursor";
  EXPECT_EQ(stream_.writePosition.load(), 1000 * kStreamFrameBytes);
  // 1024 frames were rendered and 1000 written. The other 24 wait for the next refill, and the
  // clock already counts them.
  EXPECT_EQ(Clock(), 1024) << "four whole blocks, the last one's rest kept";
}

TEST_F(AudioStreamTest, ARefillThatWrapsRendersTheEndOfTheRingThenItsStart) {
  constexpr std::uint32_t kRingFrames = kStreamBytes / kStreamFrameBytes;
  const auto expected = RenderedBytes(1000);

  Publish(true, true);
  // The stretch runs from 400 frames before the end to frame 600, so 1000 frames are due in two
  // pieces.
  Positions(kRingFrames - 400, 600);
  RefillStream(stream_, source_);
  const std::vector<std::uint8_t> first(expected.begin(), expected.begin() + 400 * kStreamFrameBytes);
  const std::vector<std::uint8_t> second(expected.begin() + 400 * kStreamFrameBytes, expected.end());
  EXPECT_EQ(Ring(kRingFrames - 400, 400), first);
  EXPECT_EQ(Ring(0, 600), second);
  EXPECT_EQ(Ring(600, 1), std::vector<std::uint8_t>(4, kUntouched));
  // The frame just before the write position must keep its marker too, so the refill wrote on
  // neither side of its stretch.
  EXPECT_EQ(Ring(kRingFrames - 401, 1), std::vector<std::uint8_t>(4, kUntouched));
  EXPECT_EQ(Clock(), 1024) << "the clock moves by both regions";
  EXPECT_EQ(stream_.writePosition.load(), 600 * kStreamFrameBytes);
}

TEST_F(AudioStreamTest, ARefillWithoutCursorMovementDoesNothing) {
  Publish(true, true);
  // Equal positions mean that nothing has been played, not that a whole ring is due.
  Positions(2000, 2000);
  RefillStream(stream_, source_);
  EXPECT_EQ(std::count(ring_.begin(), ring_.end(), kUntouched), std::ptrdiff_t(ring_.size()));
  EXPECT_EQ(Clock(), 0);
  EXPECT_EQ(stream_.writePosition.load(), 2000 * kStreamFrameBytes);
}

TEST_F(AudioStreamTest, TheOutputIsSilenceUntilThePlayerAndPlayingAreBothSet) {
  struct Case {
    bool player, playing;
  };
  const Case missing[] = {{false, false}, {true, false}, {false, true}};
  for (const Case& c : missing) {
    SCOPED_TRACE(::testing::Message() << "player " << c.player << ", playing " << c.playing);
    // A new source for each case, so a flag set in one does not carry over. The fields are stored
    // directly because one case needs playing set without a player.
    PlaybackSource source;
    source.player.store(c.player ? player_.get() : nullptr);
    source.playing.store(c.playing);
    std::memset(ring_.data(), kUntouched, ring_.size());
    Positions(0, 1000);
    RefillStream(stream_, source);
    // Zeros and not the marker: the refill still writes its stretch, so old sound is not played
    // again.
    EXPECT_EQ(Ring(0, 1000), std::vector<std::uint8_t>(1000 * kStreamFrameBytes, 0));
    EXPECT_EQ(Clock(), 0) << "the sequencer does not run";
  }
}

TEST_F(AudioStreamTest, ASecondStartPlaybackChangesNothing) {
  Publish(true, true);
  Positions(0, 1000);
  RefillStream(stream_, source_);
  EXPECT_FALSE(StartPlayback(source_));
  EXPECT_TRUE(source_.playing.load());
  stream_.playCursor.store(2000 * kStreamFrameBytes);
  RefillStream(stream_, source_);
  // The second refill first uses the 24 frames kept from the first and then needs 976 more, which
  // takes four further blocks. That brings the clock to 2048.
  EXPECT_EQ(Ring(0, 2000), RenderedBytes(2000)) << "the song goes on from where it was";
  EXPECT_EQ(Clock(), 2048);
}

TEST_F(AudioStreamTest, TheDevicePlaysTheRingInALoopAndMovesTheCursorInWholeFrames) {
  // The pattern repeats every 251 bytes, so a byte taken from a few places off does not match.
  for (std::size_t i = 0; i < ring_.size(); ++i) ring_[i] = static_cast<std::uint8_t>(i % 251);
  // Two frames before the end of the ring, so the four whole frames asked for cross the seam and
  // the cursor ends at byte 8.
  stream_.playCursor.store(kStreamBytes - 8);
  std::vector<std::uint8_t> out(16 + 3, 0xEE);  // four frames and a stray part-frame
  PlayStream(stream_, out.data(), static_cast<std::uint32_t>(out.size()));
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(out[i], ring_[(kStreamBytes - 8 + i) % kStreamBytes]) << i;
  }
  // The part-frame is filled with silence and not left at 0xEE, and the cursor does not count it.
  EXPECT_EQ(out[16], 0);
  EXPECT_EQ(out[18], 0);
  EXPECT_EQ(stream_.playCursor.load(), 8u);
}

TEST(AudioStreamLifecycle, CreatingTheStreamSilencesTheRingAndStartsBothCursorsAtZero) {
  std::vector<std::uint8_t> storage(kStreamBytes, kUntouched);
  AudioStream stream;
  CreateStreamBuffer(stream, storage.data());
  // One second of sound: 44100 frames of two 16-bit samples, 4 bytes each frame.
  EXPECT_EQ(stream.size, 176400u);
  EXPECT_EQ(stream.sampleRate, 44100u);
  EXPECT_EQ(stream.stereo, 1u);
  EXPECT_EQ(stream.writePosition.load(), 0u);
  EXPECT_EQ(stream.playCursor.load(), 0u);
  EXPECT_EQ(std::count(storage.begin(), storage.end(), 0), std::ptrdiff_t(kStreamBytes));
}

TEST(PcmConversion, ClipsScalesBy32767AndTruncatesTowardZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  // 0.5 * 32767 is 16383.5 and becomes 16383, where rounding would give 16384. -3.1e-5 scales to
  // about -1.016 and becomes -1, while 3.0e-5 scales to 0.98 and becomes 0. The lowest result is
  // -32767, so both signs clip at the same size.
  const Case cases[] = {{1.5f, 32767},   {-1.5f, -32767}, {1.0f, 32767},  {-1.0f, -32767},
                        {0.5f, 16383},   {-0.5f, -16383}, {0.0f, 0},      {-0.0f, 0},
                        {3.0e-5f, 0},    {-3.1e-5f, -1},  {1e30f, 32767}, {-1e30f, -32767}};
  for (const Case& c : cases) EXPECT_EQ(ToPcm16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ks
