// The C interface: the samples `kilosynth render` writes, whatever the
// number of frames per call; independent players; live events; the end of a
// song; refusals and warnings; NULL arguments.
#include "kilosynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/song/resolved_samples.h"
#include "support/broken_songs.h"
#include "support/container_writer.h"
#include "support/run_program.h"
#include "support/song_fixture.h"
#include "wav_reader.h"

namespace ks {
namespace {

// The bytes are owned here, and data() and size() give the pair that the open calls take. Several
// tests open a temporary Song, as in Open(DemoSong()), which is destroyed as soon as the statement
// ends, so they rely on the player not needing the caller's bytes once it is open.
struct Song {
  std::vector<std::uint8_t> bytes;
  const void* data() const { return bytes.data(); }
  std::size_t size() const { return bytes.size(); }
};

Song ReferenceSong(const char* name) {
  return {test::ReadFileBytes(std::string(KS_REFERENCE_DIR) + "/" + name + ".bin")};
}

// Copied into a Song so that the embedded song and the reference files go through the same Open.
Song DemoSong() {
  std::size_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(ks_embedded_song(&size));
  return {std::vector<std::uint8_t>(data, data + size)};
}

// The buffer starts as "unset", so the check for an empty string shows that a successful open
// clears it. The checks are not fatal: after a failed open the caller goes on with a null player.
// The caller closes what it gets.
ks_player* Open(const Song& song) {
  char error[256] = "unset";
  ks_player* player = ks_player_open(song.data(), song.size(), nullptr, error, sizeof error);
  EXPECT_NE(player, nullptr) << error;
  EXPECT_STREQ(error, "");
  return player;
}

// Renders frames in calls whose sizes cycle through sizes.
template <typename Sample, typename RenderFn>
std::vector<Sample> RenderChunked(ks_player* player, std::size_t frames, const std::vector<std::size_t>& sizes,
                                  RenderFn render) {
  // Two samples a frame, left and right interleaved, hence the factor 2 here and in the offset
  // below.
  std::vector<Sample> out(2 * frames);
  for (std::size_t done = 0, k = 0; done < frames; ++k) {
    // The last call is cut to what is left, so nothing is written past the end: 44,100 frames in
    // calls of 4,096 are ten full calls and one of 3,140.
    const std::size_t n = std::min(sizes[k % sizes.size()], frames - done);
    EXPECT_EQ(render(player, out.data() + 2 * done, n), n);
    // Moves on by the frames asked for, not by those returned, so the loop ends even when a render
    // comes back short; the check above reports that.
    done += n;
  }
  return out;
}

// Sizes just below, at and above the 256-frame block, and some of many blocks. One pass adds up to
// 12,298 frames, 10 more than 48 blocks, so the next pass meets the block boundaries at other
// places.
const std::vector<std::size_t> kChunkSizes = {1, 5000, 2, 256, 3, 255, 257, 1000, 4999, 13, 512};

TEST(LibraryTest, ChunkedRendersGiveTheProgramsRenderWhateverTheCallSizes) {
  // 20 s of the demo song in whole blocks, as `kilosynth render` writes them.
  const std::string dir = test::MakeTempDir();
  // 881,920 frames, 80 short of 20 s, because the count has to be a multiple of 256.
  constexpr std::size_t kFrames = 3445 * 256;
  for (const bool asFloat : {false, true}) {
    std::vector<std::string> args = {"render", "--frames", std::to_string(kFrames), "-o", dir + "/demo.wav"};
    if (asFloat) args.push_back("--float");
    ASSERT_EQ(test::RunProgram(KS_BINARY, args).exitCode, 0);
    const test::WavData wav = test::ReadWav(dir + "/demo.wav");
    ASSERT_EQ(wav.shorts.size(), 2 * kFrames);

    // The second list asks for one frame at a time, so each block is handed out over 256 calls.
    for (const std::vector<std::size_t>& sizes : {kChunkSizes, std::vector<std::size_t>{1}}) {
      ks_player* player = Open(DemoSong());
      if (asFloat) {
        EXPECT_EQ(RenderChunked<float>(player, kFrames, sizes, ks_player_render_f32), wav.floats);
      } else {
        EXPECT_EQ(RenderChunked<std::int16_t>(player, kFrames, sizes, ks_player_render_i16),
                  std::vector<std::int16_t>(wav.shorts.begin(), wav.shorts.end()));
      }
      // The position counts frames, not samples, so it is kFrames and not twice that.
      EXPECT_EQ(ks_player_position(player), kFrames);
      ks_player_close(player);
    }
  }
}

// Each song is first rendered by a player with no other one open. State shared between players
// would make the interleaved renders differ from these.
TEST(LibraryTest, TwoPlayersInterleavedGiveWhatEachGivesAlone) {
  constexpr std::size_t kFrames = 2 * 44100;
  const Song songs[2] = {DemoSong(), ReferenceSong("layer_pluck")};
  std::vector<float> alone[2];
  for (int s = 0; s < 2; ++s) {
    ks_player* player = Open(songs[s]);
    alone[s] = RenderChunked<float>(player, kFrames, {4096}, ks_player_render_f32);
    ks_player_close(player);
  }
  // Both are open before either renders, so opening the second can't hide behind a finished first.
  ks_player* players[2] = {Open(songs[0]), Open(songs[1])};
  std::vector<float> together[2] = {std::vector<float>(2 * kFrames), std::vector<float>(2 * kFrames)};
  std::size_t done[2] = {0, 0};
  // Runs until both are done. The sizes differ, so one player can finish earlier; it is then asked
  // for 0 frames, which must do no harm.
  for (std::size_t k = 0; done[0] < kFrames || done[1] < kFrames; ++k) {
    for (int s = 0; s < 2; ++s) {
      // The second song is three entries ahead in the list: in the first round song 0 gets 1 frame
      // and song 1 gets 256.
      const std::size_t n = std::min(kChunkSizes[(k + 3 * s) % kChunkSizes.size()], kFrames - done[s]);
      ks_player_render_f32(players[s], together[s].data() + 2 * done[s], n);
      done[s] += n;
    }
  }
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(together[s], alone[s]) << "song " << s;
    ks_player_close(players[s]);
  }
}

// The renders to compare with are made one after the other in calls of 512. The threaded ones use
// kChunkSizes, so equality here also needs the result to be independent of the call sizes.
TEST(LibraryTest, PlayersOpenAndRenderOnTheirOwnThreads) {
  constexpr std::size_t kFrames = 44100;
  const Song songs[2] = {ReferenceSong("source_speech"), ReferenceSong("source_compressed")};
  std::vector<float> alone[2], threaded[2];
  for (int s = 0; s < 2; ++s) {
    ks_player* player = Open(songs[s]);
    alone[s] = RenderChunked<float>(player, kFrames, {512}, ks_player_render_f32);
    ks_player_close(player);
  }
  // Opens, renders and closes on the calling thread. Each run writes only its own element of
  // threaded, so the two need no lock.
  auto run = [&](int s) {
    ks_player* player = Open(songs[s]);
    threaded[s] = RenderChunked<float>(player, kFrames, kChunkSizes, ks_player_render_f32);
    ks_player_close(player);
  };
  std::thread other(run, 0);
  run(1);
  // Must come before threaded is read, and before the locals that run captures by reference go
  // away.
  other.join();
  for (int s = 0; s < 2; ++s) EXPECT_EQ(threaded[s], alone[s]) << "song " << s;
}

TEST(LibraryTest, LiveEventsSoundFromTheNextBlockAndOutOfRangeOnesAreIgnored) {
  const Song song = ReferenceSong("layer_saw");
  // 86 blocks are 22,016 frames. The events are sent 100 frames before that boundary, at frame
  // 21,916, which is 156 frames into the last of these blocks.
  constexpr std::size_t kBefore = 86 * 256, kAfter = 4 * 256;
  ks_player* plain = Open(song);
  const std::vector<float> expected = RenderChunked<float>(plain, kBefore + kAfter, {1000}, ks_player_render_f32);
  ks_player_close(plain);

  ks_player* ignored = Open(song);
  ks_player* played = Open(song);
  EXPECT_EQ(RenderChunked<float>(ignored, kBefore - 100, {1000}, ks_player_render_f32),
            std::vector<float>(expected.begin(), expected.begin() + 2 * (kBefore - 100)));
  EXPECT_EQ(RenderChunked<float>(played, kBefore - 100, {1000}, ks_player_render_f32),
            std::vector<float>(expected.begin(), expected.begin() + 2 * (kBefore - 100)));
  // One value out of range in each call: channels are 0 to 15; notes, velocities, controller
  // numbers and controller values are 0 to 127. This player must go on exactly like the one that
  // got no events.
  ks_player_note_on(ignored, 16, 60, 100);
  ks_player_note_on(ignored, -1, 60, 100);
  ks_player_note_on(ignored, 0, 128, 100);
  ks_player_note_on(ignored, 0, 60, 128);
  ks_player_controller(ignored, 0, 128, 10);
  ks_player_controller(ignored, 0, 2, -1);
  ks_player_note_off(ignored, 0, -5);
  // The same moment as the ignored events, but with every value in range.
  ks_player_note_on(played, 0, 84, 127);
  // The rest of the current block is already rendered: the note starts with the next one.
  const std::vector<float> rest = RenderChunked<float>(ignored, 100 + kAfter, {7}, ks_player_render_f32);
  const std::vector<float> live = RenderChunked<float>(played, 100 + kAfter, {7}, ks_player_render_f32);
  EXPECT_EQ(rest, std::vector<float>(expected.begin() + 2 * (kBefore - 100), expected.end()));
  // 200 samples are the 100 frames left of the block that was under way. Up to there the two
  // players must agree, and after it the note must make a difference.
  EXPECT_EQ(std::vector<float>(live.begin(), live.begin() + 200), std::vector<float>(rest.begin(), rest.begin() + 200));
  EXPECT_NE(std::vector<float>(live.begin() + 200, live.end()), std::vector<float>(rest.begin() + 200, rest.end()));
  ks_player_close(ignored);
  ks_player_close(played);
}

TEST(LibraryTest, APlayerOfTheChannelsAloneLeavesTheSongsEventsOutAndPlaysLiveOnes) {
  const Song song = ReferenceSong("layer_saw");
  constexpr std::size_t kFrames = 86 * 256;
  ks_player* whole = Open(song);
  char error[256] = "unset";
  ks_player* channels = ks_player_open_channels(song.data(), song.size(), nullptr, error, sizeof error);
  ASSERT_NE(channels, nullptr) << error;
  EXPECT_STREQ(error, "");
  // The largest absolute sample over both channels.
  const auto peak = [](const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::abs(v));
    return p;
  };
  // Shows that the song's own events are heard within kFrames; without this, silence from the
  // other player would prove nothing.
  EXPECT_GT(peak(RenderChunked<float>(whole, kFrames, {1000}, ks_player_render_f32)), 0.01f);
  // Compared with a tiny bound instead of zero, so a residue far below one 16-bit step still
  // counts as silence.
  EXPECT_LT(peak(RenderChunked<float>(channels, kFrames, {1000}, ks_player_render_f32)), 1e-6f);
  ks_player_note_on(channels, 0, 84, 127);
  EXPECT_GT(peak(RenderChunked<float>(channels, kFrames, {1000}, ks_player_render_f32)), 0.01f);
  ks_player_close(whole);
  ks_player_close(channels);
}

TEST(LibraryTest, ASongFinishesWhenItsSoundHasDiedAwayAsTheProgramsRenderEnds) {
  const std::string dir = test::MakeTempDir();
  const std::string song = std::string(KS_REFERENCE_DIR) + "/effect_echo.bin";
  ASSERT_EQ(test::RunProgram(KS_BINARY, {"render", song, "-o", dir + "/out.wav"}).exitCode, 0);
  // Samples to frames. The test expects the program's file to end with the last frame that isn't
  // zero.
  const std::size_t audible = test::ReadWav(dir + "/out.wav").shorts.size() / 2;

  ks_player* player = Open(ReferenceSong("effect_echo"));
  std::array<std::int16_t, 2 * 256> block{};
  std::size_t lastAudible = 0;
  // The end is asked for between blocks of 256 frames, so it can be noticed up to 255 frames late.
  while (!ks_player_finished(player)) {
    const std::uint64_t at = ks_player_position(player);
    ks_player_render_i16(player, block.data(), 256);
    for (std::size_t i = 0; i < 256; ++i)
      if (block[2 * i] != 0 || block[2 * i + 1] != 0) lastAudible = at + i + 1;
    // Ten seconds at most, so a song that never reports its end fails the test instead of hanging
    // it.
    ASSERT_LT(at, 10u * 44100) << "never finished";
  }
  EXPECT_EQ(lastAudible, audible);
  // 66,150 frames are 1.5 s at 44,100 Hz. The upper bound allows for less than one block more,
  // since the loop renders whole blocks.
  const std::uint64_t silence = ks_player_position(player) - lastAudible;
  EXPECT_GE(silence, 66150u);
  EXPECT_LT(silence, 66150u + 256);
  ks_player_close(player);
}

TEST(LibraryTest, ASongThatCannotBeLoadedGivesNullAndTheProgramsMessage) {
  for (const test::BrokenSong& c : test::BrokenSongs()) {
    // Left uninitialised on purpose of the comparison below: the call itself has to write the
    // whole message and its terminating zero.
    char error[512];
    EXPECT_EQ(ks_player_open(c.bytes.data(), c.bytes.size(), nullptr, error, sizeof error), nullptr) << c.name;
    EXPECT_EQ(std::string(error), c.expected.Text()) << c.name;
  }
  // Eight bytes hold seven characters and the terminating zero, which is just "no song".
  char error[8] = "unset";
  EXPECT_EQ(ks_player_open(nullptr, 100, nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "no song");  // cut to fit
  EXPECT_EQ(ks_player_open(nullptr, 0, nullptr, nullptr, 0), nullptr);
  // There is room for the terminating zero alone; starting from 'x' shows that it gets written.
  char one[1] = {'x'};
  EXPECT_EQ(ks_player_open(nullptr, 0, nullptr, one, 1), nullptr);
  EXPECT_EQ(one[0], '\0');
}

TEST(LibraryTest, SampleSourceProblemsGoToTheWarningCallback) {
  ContainerWriter w;
  const std::uint8_t format[16] = {};  // format tag 0: nothing decodes it
  const std::uint8_t data[4] = {1, 2, 3, 4};
  // Leaves the sample open, so the first End closes the sample and the second the list around it.
  BeginCompressedSample(w, format, data);
  w.End();
  w.End();  // the song's command list
  const std::vector<std::uint8_t> song = test::FinishSong(w);
  std::vector<std::string> warnings;
  // The callback is a lambda without captures, which converts to a plain C function pointer; the
  // vector reaches it through the user pointer, the last field.
  ks_config config{"/nonexistent/bank.sf2", "en", [](void* user, const char* message) {
                     static_cast<std::vector<std::string>*>(user)->push_back(message);
                   },
                   &warnings};
  char error[256];
  ks_player* player = ks_player_open(song.data(), song.size(), &config, error, sizeof error);
  // A sample that can't be decoded is a warning, not a refusal: the player still opens.
  ASSERT_NE(player, nullptr) << error;
  // The bank path leads nowhere, yet the compressed sample gives the only warning, as the song
  // asks for nothing from a bank.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("compressed sample 1: ", 0), 0u) << warnings[0];
  ks_player_close(player);
}

TEST(LibraryTest, AResolvedPlayerTakesOnlyTheSampleDataOfItsSong) {
  ContainerWriter w;
  const std::uint8_t format[16] = {};
  const std::uint8_t data[4] = {1, 2, 3, 4};
  BeginCompressedSample(w, format, data);
  w.End();
  w.End();
  const std::vector<std::uint8_t> song = test::FinishSong(w);
  // Turns a list of answers into the bytes that ks_player_open_resolved reads.
  auto pack = [](std::vector<ResolvedAnswer> answers) {
    ResolvedSamples samples;
    samples.answers = std::move(answers);
    return WriteResolvedSamples(samples);
  };
  // One answer, of the kind and number that the song's single compressed sample calls for. The
  // cases below each break this match or spoil the input in another way.
  const std::vector<std::uint8_t> ours = pack({{ResolvedKind::kCompressed, 0, {}, {5, -5, 5}}});
  char error[256] = "unset";
  ks_player* player = ks_player_open_resolved(song.data(), song.size(), ours.data(), ours.size(), error, sizeof error);
  EXPECT_NE(player, nullptr);
  EXPECT_STREQ(error, "");
  ks_player_close(player);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> song;
    std::vector<std::uint8_t> samples;
    std::string expected;
  };
  const test::BrokenSong broken = test::BrokenSongs().front();
  // The answers must fit the song exactly: a wrong number, a missing answer and one too many get
  // the same message. The last case shows that a broken song is reported with the loader's own
  // message.
  const Case cases[] = {
      {"another object", song, pack({{ResolvedKind::kCompressed, 1, {}, {5}}}), "sample data: made for another song"},
      {"nothing for the sample", song, pack({}), "sample data: made for another song"},
      {"an answer left over", song,
       pack({{ResolvedKind::kCompressed, 0, {}, {5}}, {ResolvedKind::kSpeech, 0, "hi", {5}}}),
       "sample data: made for another song"},
      {"not sample data", song, {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "sample data: not resolved sample data"},
      {"a song the loader refuses", broken.bytes, pack({}), broken.expected.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ks_player_open_resolved(c.song.data(), c.song.size(), c.samples.data(), c.samples.size(), error,
                                      sizeof error),
              nullptr);
    EXPECT_EQ(std::string(error), c.expected);
  }
  // A null pointer with a size of 4 has a message of its own, apart from data that can't be read.
  EXPECT_EQ(ks_player_open_resolved(song.data(), song.size(), nullptr, 4, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "no sample data given");
}

TEST(LibraryTest, NullPlayersAndBuffersAreSafe) {
  float f[2];
  std::int16_t s[2];
  EXPECT_EQ(ks_player_render_f32(nullptr, f, 1), 0u);
  EXPECT_EQ(ks_player_render_i16(nullptr, s, 1), 0u);
  ks_player* player = Open(ReferenceSong("layer_saw"));
  EXPECT_EQ(ks_player_render_f32(player, nullptr, 1), 0u);
  EXPECT_EQ(ks_player_render_i16(player, nullptr, 1), 0u);
  // The refused renders above must not have moved the player on.
  EXPECT_EQ(ks_player_position(player), 0u);
  ks_player_close(player);
  ks_player_note_on(nullptr, 0, 60, 100);
  ks_player_note_off(nullptr, 0, 60);
  ks_player_controller(nullptr, 0, 1, 1);
  EXPECT_EQ(ks_player_position(nullptr), 0u);
  EXPECT_EQ(ks_player_finished(nullptr), 0);
  ks_player_close(nullptr);
  // The size is optional; the song's address comes back without it.
  EXPECT_NE(ks_embedded_song(nullptr), nullptr);
}

}  // namespace
}  // namespace ks
