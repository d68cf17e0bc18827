// The kilosynth player as a user runs it: through a real sound server into a
// null sink whose monitor is recorded, and with its window on a real X
// display. The services come from scripts/test.sh; without them these tests
// are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/player_harness.h"
#include "support/container_writer.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::test {
namespace {

constexpr const char* kTitle = "music by tolm, code by quibe";
constexpr double kSamplesPerTick = 441.0;  // 10 ms ticks
constexpr std::uint32_t kSongTicks = 2500;  // 25 s
constexpr std::uint32_t kMelodyStart = 30;  // before it only the drone sounds
constexpr std::size_t kEnvelopeWindow = 441;

// A song that never falls silent and whose loudness keeps changing: a held
// drone under a melody of notes of irregular length and velocity, so that any
// stretch of it can be told from any other.
std::vector<std::uint8_t> SteadyNotesSong() {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  for (int ch = 0; ch < 2; ++ch) {
    ChannelSettings channel;
    channel.polyphony = 2;
    channel.volume = ch == 0 ? 0.25f : 0.6f;
    BeginChannel(w, ch, channel);
    BeginPatch(w, 0);
    LayerSettings layer;
    layer.type = ch == 0 ? 0 : 2;
    layer.glide = 0.0f;
    layer.attack = 0.95f;
    layer.sustain = 0.9f;
    layer.release = 1.0f;
    BeginLayer(w, 0, layer);
    w.End();
    w.End();  // patch
    w.End();  // channel
  }
  w.End();  // synth

  std::vector<TimedEvent> events = {{0, 0, 0x90, 45, 100}, {kSongTicks, 0, 0x80, 45, 0}};
  static constexpr std::uint8_t kScale[] = {57, 60, 62, 64, 67, 69, 72, 74, 76};
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % range;
  };
  for (std::uint32_t t = kMelodyStart; t < kSongTicks - 40;) {
    const std::uint32_t length = 6 + next(25);
    const auto note = kScale[next(sizeof kScale)];
    const auto velocity = static_cast<std::uint8_t>(30 + next(98));
    events.push_back({t, 1, 0x90, note, velocity});
    events.push_back({t + length, 1, 0x80, note, 0});
    t += length + 2 + next(14);
  }
  std::string error;
  EXPECT_TRUE(WriteSequence(w, kSamplesPerTick, events, &error)) << error;
  w.End();
  return FinishSong(w);
}

struct SongFiles {
  std::string dir, song, reference;
  std::vector<std::int16_t> rendered;
};

// Writes a song and its 25-second reference render into a fresh directory.
SongFiles WriteSongFiles(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  SongFiles f;
  f.dir = MakeTempDir();
  f.song = f.dir + "/" + name + ".ksong";
  f.reference = f.dir + "/" + name + ".wav";
  WriteFileBytes(f.song, bytes);
  const auto r = RunProgram(KS_BINARY, {"render", f.song, "-o", f.reference, "--seconds", "25"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  f.rendered = ReadPcm16Wav(f.reference);
  return f;
}

const SongFiles& TestSong() {
  static const SongFiles files = WriteSongFiles("steady", SteadyNotesSong());
  return files;
}

// The heaviest song there is: 16 channels of 8 voices, every effect on,
// sounding for 22 s.
const SongFiles& DenseTestSong() {
  static const SongFiles files = WriteSongFiles("dense", DenseSong(true));
  return files;
}

const TestServices& Services() {
  static const TestServices services = FindTestServices();
  return services;
}

bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// --- fixtures ---------------------------------------------------------------------

class PlayerSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Services().pulseServer.empty()) {
      GTEST_SKIP() << "no test sound server (scripts/test.sh starts one and sets KILOSYNTH_TEST_PULSE_SERVER)";
    }
    ASSERT_FALSE(TestSong().rendered.empty());
    sink_ = std::make_unique<NullSink>(Services().pulseServer);
    ASSERT_TRUE(sink_->ok());
  }

  EnvChanges PlayerEnv(bool withDisplay) const {
    return {{"PULSE_SERVER", Services().pulseServer},
            {"PULSE_SINK", sink_->name()},
            {"SDL_AUDIODRIVER", std::string("pulseaudio")},
            {"DISPLAY", withDisplay ? std::optional<std::string>(Services().display) : std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            // The test machine has no session bus. Without an address libdbus
            // tries to launch one for the display and leaks a buffer when that
            // fails, which the leak checker of the sanitizer build reports.
            {"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/kilosynth-test-bus")}};
  }
  std::unique_ptr<Recorder> Record() const {
    auto recorder = std::make_unique<Recorder>(Services().pulseServer, sink_->name());
    EXPECT_TRUE(recorder->WaitUntilSteady(22050, milliseconds(10000))) << "parec records nothing";
    return recorder;
  }
  void PlaysUnderLoadWithoutAGap(const SongFiles& song) const;

  std::unique_ptr<NullSink> sink_;
};

class PlayerWindowTest : public PlayerSoundTest {
 protected:
  void SetUp() override {
    if (Services().display.empty()) {
      GTEST_SKIP() << "no test X display (scripts/test.sh starts Xvfb and sets KILOSYNTH_TEST_DISPLAY)";
    }
    PlayerSoundTest::SetUp();
    if (IsSkipped()) return;
    x_ = std::make_unique<XConnection>(Services().display);
    ASSERT_TRUE(x_->ok());
  }
  std::unique_ptr<XConnection> x_;
};

// --- sound ------------------------------------------------------------------------

// Twenty seconds of a song under two busy loops: no gap, nothing replayed.
void PlayerSoundTest::PlaysUnderLoadWithoutAGap(const SongFiles& song) const {
  BusyLoops load(2);
  auto recorder = Record();
  Child player({KS_BINARY, "play", song.song, "--no-window"}, PlayerEnv(false));
  std::this_thread::sleep_for(milliseconds(20000));
  ASSERT_TRUE(player.Running()) << player.Stderr();
  ASSERT_TRUE(player.Signal(SIGTERM));
  EXPECT_EQ(player.WaitExit(milliseconds(2000)), std::optional<int>(0)) << player.Stderr();
  recorder->Stop();

  const auto recording = recorder->Samples();
  const auto& reference = song.rendered;
  const std::size_t onset = FirstSoundingFrame(recording, 0);  // the sink was silent until the song
  ASSERT_NE(onset, std::string::npos);
  const std::size_t expected = onset - FirstSoundingFrame(reference, 0);
  ASSERT_GT(expected, 2048u);
  const Alignment aligned = AlignEnvelopes(recording, reference, expected - 2048, expected + 2048, 8,
                                           2 * 44100, kEnvelopeWindow);
  ASSERT_GE(aligned.correlation, 0.9);
  // The music ends some time after SIGTERM, as the device drains; under
  // load the recorder's clock is too rough to say exactly when. Half a
  // second before the last sound is still well inside the run.
  const std::size_t last = LastSoundingFrame(recording);
  ASSERT_NE(last, std::string::npos);
  const std::size_t end = last - 22050;
  ASSERT_GT(end, aligned.lag + 17 * 44100) << "the song plays for at least 17 s";

  // The song itself never stops sounding, so a stretch of digital silence in
  // the recording is a gap (an underrun, or a refill that came too late).
  constexpr std::size_t kGap = 64;  // 1.5 ms; the waveforms touch zero for a few frames
  // Both from the song's first sound on: a song may start by fading in.
  const std::size_t firstSound = FirstSoundingFrame(reference, 0);
  EXPECT_LT(LongestSilence(reference, firstSound, end - aligned.lag), kGap);
  EXPECT_LT(LongestSilence(recording, aligned.lag + firstSound, end), kGap);

  // Every half second lines up with the song at the same lag: a replayed
  // buffer or lost audio would shift or scramble what follows.
  constexpr std::size_t kSegment = 22050;
  int segments = 0;
  for (std::size_t at = 0; aligned.lag + at + kSegment <= end; at += kSegment, ++segments) {
    const double c = PearsonCorrelation(LoudnessEnvelope(recording, aligned.lag + at, kSegment, kEnvelopeWindow),
                                        LoudnessEnvelope(reference, at, kSegment, kEnvelopeWindow));
    EXPECT_GE(c, 0.8) << "segment at " << double(at) / kRate << " s";
  }
  EXPECT_GE(segments, 34);
}

TEST_F(PlayerSoundTest, UnderCpuLoadTwentySecondsPlayWithoutAGap) {
  // The sanitizers slow rendering several times over: whether it keeps up in
  // real time is a question for the optimised build.
  if (SanitizedBuild()) GTEST_SKIP() << "real-time margins are measured in the optimised build";
  // A light song, and the heaviest: every channel, voice and effect.
  for (const SongFiles* song : {&TestSong(), &DenseTestSong()}) {
    SCOPED_TRACE(song->song);
    PlaysUnderLoadWithoutAGap(*song);
  }
}

TEST_F(PlayerSoundTest, TheSongIsHeardOneSecondAfterPlaybackStartsAsTheRenderHasIt) {
  auto recorder = Record();
  Child player({KS_BINARY, "play", TestSong().song, "--no-window", "--verbose"}, PlayerEnv(false));
  const auto playing = player.WaitForLine("kilosynth: playing", milliseconds(10000));
  ASSERT_TRUE(playing.has_value()) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(5000));
  const Clock::time_point stopAt = Clock::now();
  ASSERT_TRUE(player.Signal(SIGTERM));
  // A sanitized program's exit runs the leak check, which alone can take
  // over a second on a busy machine.
  const milliseconds exitWithin(SanitizedBuild() ? 5000 : 1000);
  EXPECT_EQ(player.WaitExit(exitWithin), std::optional<int>(0)) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(200));
  recorder->Stop();

  const auto recording = recorder->Samples();
  const auto& reference = TestSong().rendered;
  const std::size_t start = recorder->FrameAt(*playing);
  const std::size_t stopped = recorder->FrameAt(stopAt);
  const std::size_t onset = FirstSoundingFrame(recording, start);
  ASSERT_NE(onset, std::string::npos) << "nothing was heard";
  const double silence = double(onset - start) / kRate;
  // One second of ring, then the sound server's buffer: up to two device
  // periods of 372 ms.
  EXPECT_GT(silence, 0.95) << "the first second of the looping buffer is silent";
  EXPECT_LT(silence, 1.8);

  // Loudness envelopes over three seconds, searched around the onset.
  const std::size_t refOnset = FirstSoundingFrame(reference, 0);
  const std::size_t expected = onset - refOnset;
  ASSERT_GT(expected, 2048u);
  ASSERT_GT(recording.size() / 2, expected + 3 * 44100) << "three seconds of the song were recorded";
  const Alignment best = AlignEnvelopes(recording, reference, expected - 2048, expected + 2048, 8,
                                        3 * 44100, kEnvelopeWindow);
  EXPECT_GE(best.correlation, 0.9);
  EXPECT_LE(std::max(best.lag, expected) - std::min(best.lag, expected), 256u);

  // The player plays what `kilosynth render` writes: every sample of the song
  // recorded until shortly before the player was stopped.
  const std::size_t kStopMargin = 22050;
  ASSERT_GT(stopped, expected + kStopMargin + 2 * 44100) << "two seconds of the song were recorded";
  const std::size_t compared = stopped - kStopMargin - expected;
  std::size_t same = 0;
  for (std::size_t i = 0; i < compared; ++i) {
    same += recording[2 * (expected + i)] == reference[2 * i] &&
            recording[2 * (expected + i) + 1] == reference[2 * i + 1];
  }
  EXPECT_EQ(same, compared) << "the song's samples arrive unchanged";
}


TEST_F(PlayerSoundTest, SignalsEndPlaybackCleanly) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    Child player({KS_BINARY, "play", TestSong().song, "--no-window"}, PlayerEnv(false));
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_TRUE(player.Running()) << player.Stderr();
    ASSERT_TRUE(player.Signal(signal));
    EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0));
    EXPECT_EQ(player.Stderr(), "");
  }
}

// An audition plays its phrase and ends by itself once the sound has died
// away and the ring has played out.
TEST_F(PlayerSoundTest, AnAuditionPlaysItsPhraseAndEnds) {
  auto recorder = Record();
  const auto start = Clock::now();
  Child player({KS_BINARY, "audition", "drum_kit", "--no-window"}, PlayerEnv(false));
  const std::optional<int> exit = player.WaitExit(milliseconds(30000));
  recorder->Stop();
  EXPECT_EQ(exit, std::optional<int>(0)) << player.Stderr();
  EXPECT_GT(Clock::now() - start, milliseconds(2000)) << "the phrase played";
  EXPECT_NE(FirstSoundingFrame(recorder->Samples(), 0), std::string::npos) << "the phrase was heard";
}

// --watch: a song text edited while it plays. A broken edit prints its error
// once and the old song plays on; a good one takes over at the very frame
// playback has reached, so every recorded frame is the old song's render up
// to one point and the new song's render from there on.
TEST_F(PlayerSoundTest, AnEditedSongPlaysOnFromTheSamePositionWithoutAGap) {
  const std::string dir = MakeTempDir();
  const std::string song = dir + "/watched.yaml";
  const auto dumped = RunProgram(KS_BINARY, {"dump", TestSong().song, "-o", song});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  const auto bytes = ReadFileBytes(song);
  const std::string original(bytes.begin(), bytes.end());
  std::string edited = original;
  const std::size_t gain = edited.find("masterGain: 1\n");
  ASSERT_NE(gain, std::string::npos);
  edited.replace(gain, 13, "masterGain: 0.5");
  // Editors save into a new file and rename it over the old one.
  const auto save = [&](const std::string& text) {
    WriteFileBytes(dir + "/saving", std::vector<unsigned char>(text.begin(), text.end()));
    ASSERT_EQ(std::rename((dir + "/saving").c_str(), song.c_str()), 0);
  };
  const auto render = [&](const std::string& name, const std::string& text) {
    save(text);
    const std::string wav = dir + "/" + name + ".wav";
    const auto r = RunProgram(KS_BINARY, {"render", song, "-o", wav, "--seconds", "25"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ReadPcm16Wav(wav);
  };
  const auto before = render("before", original);
  const auto after = render("after", edited);
  save(original);

  auto recorder = Record();
  Child player({KS_BINARY, "play", song, "--watch", "--no-window", "--verbose"}, PlayerEnv(false));
  ASSERT_TRUE(player.WaitForLine("kilosynth: playing", milliseconds(10000)).has_value()) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(3000));
  save("song: [\n");
  ASSERT_TRUE(player.WaitForLine(song + ":", milliseconds(5000)).has_value()) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(1500));
  const Clock::time_point editAt = Clock::now();
  save(edited);
  ASSERT_TRUE(player.WaitForLine("kilosynth: reloaded", milliseconds(10000)).has_value()) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(4000));
  const Clock::time_point stopAt = Clock::now();
  ASSERT_TRUE(player.Signal(SIGTERM));
  EXPECT_EQ(player.WaitExit(milliseconds(2000)), std::optional<int>(0)) << player.Stderr();
  recorder->Stop();

  const std::string err = player.Stderr();
  std::size_t errors = 0;
  for (std::size_t at = err.find(song + ":"); at != std::string::npos; at = err.find(song + ":", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << err;

  const auto recording = recorder->Samples();
  const std::size_t onset = FirstSoundingFrame(recording, 0);
  ASSERT_NE(onset, std::string::npos);
  const std::size_t lag = onset - FirstSoundingFrame(before, 0);
  const std::size_t end = recorder->FrameAt(stopAt) - 22050;
  ASSERT_LT(end - lag, after.size() / 2);
  const auto same = [&](const std::vector<std::int16_t>& reference, std::size_t frame) {
    return recording[2 * frame] == reference[2 * (frame - lag)] &&
           recording[2 * frame + 1] == reference[2 * (frame - lag) + 1];
  };
  std::size_t swap = lag;
  while (swap < end && same(before, swap)) ++swap;
  // Playback runs a second ahead of what is heard: the new song is heard
  // about a second after the edit.
  EXPECT_GT(swap, recorder->FrameAt(editAt) + 22050);
  EXPECT_LT(swap, end - 44100) << "the new version was heard";
  std::size_t unlike = 0;
  for (std::size_t frame = swap; frame < end; ++frame) unlike += same(after, frame) ? 0 : 1;
  EXPECT_EQ(unlike, 0u) << "from frame " << swap - lag << " of the song on";
}

TEST_F(PlayerSoundTest, WithoutADisplayItPlaysWithoutAWindowAndSaysSo) {
  auto recorder = Record();
  // No arguments at all: the embedded song, in its window if there is a display.
  Child player({KS_BINARY}, PlayerEnv(false));
  ASSERT_TRUE(player.WaitForLine("no display", milliseconds(10000)).has_value()) << player.Stderr();
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(player.Running());
  ASSERT_TRUE(player.Signal(SIGINT));
  EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0));
  recorder->Stop();
  const std::string err = player.Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(FirstSoundingFrame(recorder->Samples(), 0), std::string::npos) << "the song played";
}

TEST_F(PlayerSoundTest, EscapeTypedInTheTerminalEndsPlaybackAndRestoresTheTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  Child player({KS_BINARY, "play", TestSong().song, "--no-window"}, PlayerEnv(false), slave);
  const auto deadline = Clock::now() + milliseconds(10000);
  termios during{};
  while (tcgetattr(slave, &during) == 0 && (during.c_lflag & ICANON) && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO)) << "keys arrive one by one, unechoed";
  EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl+C still interrupts";

  ASSERT_EQ(write(master, "\x1b[A\x1bOP", 6), 6);  // cursor up and F1 are not Escape
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(player.Running());
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0)) << player.Stderr();
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(slave);
  close(master);
}

// --- window -----------------------------------------------------------------------

TEST_F(PlayerWindowTest, TheWindowHasItsTitleSizeAndPlaceAndEscapeInItEndsPlayback) {
  Child player({KS_BINARY, "play", TestSong().song}, PlayerEnv(true));
  const unsigned long window = x_->WaitFor(kTitle, milliseconds(10000));
  ASSERT_NE(window, 0u) << player.Stderr();
  const std::string id = std::to_string(window);

  const auto names = RunTool({"xprop", "-display", Services().display, "-id", id, "WM_NAME", "_NET_WM_NAME"});
  EXPECT_NE(names.out.find(std::string("WM_NAME(STRING) = \"") + kTitle + "\""), std::string::npos) << names.out;
  EXPECT_NE(names.out.find(std::string("_NET_WM_NAME(UTF8_STRING) = \"") + kTitle + "\""), std::string::npos);
  const auto info = RunTool({"xwininfo", "-display", Services().display, "-id", id});
  for (const char* line : {"Absolute upper-left X:  0\n", "Absolute upper-left Y:  0\n", "Width: 200\n",
                           "Height: 100\n", "Map State: IsViewable\n"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
  }

  // Nothing is drawn: every pixel of the client area has one colour.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(x_->PixelsUnlike(window, 200, 100), 0);

  EXPECT_EQ(RunTool({"xdotool", "windowfocus", "--sync", id}, {{"DISPLAY", Services().display}}).exitCode, 0);
  ASSERT_TRUE(player.Running());
  const auto pressed = Clock::now();
  EXPECT_EQ(RunTool({"xdotool", "key", "Escape"}, {{"DISPLAY", Services().display}}).exitCode, 0);
  EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0)) << player.Stderr();
  EXPECT_LT(Clock::now() - pressed, milliseconds(1000));
  EXPECT_EQ(player.Stderr(), "");
}

TEST_F(PlayerWindowTest, EscapeEndsPlaybackWhileAnotherWindowHasTheFocus) {
  Child player({KS_BINARY, "play", TestSong().song}, PlayerEnv(true));
  ASSERT_NE(x_->WaitFor(kTitle, milliseconds(10000)), 0u) << player.Stderr();

  ASSERT_TRUE(x_->FocusOwnWindow());

  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(player.Running());
  const EnvChanges env = {{"DISPLAY", Services().display}};
  EXPECT_EQ(RunTool({"xdotool", "keydown", "Escape", "sleep", "0.08", "keyup", "Escape"}, env).exitCode, 0);
  EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0)) << player.Stderr();
}

TEST_F(PlayerWindowTest, ClosingTheWindowLeavesTheMusicPlaying) {
  auto recorder = Record();
  Child player({KS_BINARY, "play", TestSong().song}, PlayerEnv(true));
  const unsigned long window = x_->WaitFor(kTitle, milliseconds(10000));
  ASSERT_NE(window, 0u) << player.Stderr();
  ASSERT_TRUE(recorder->WaitForSound(milliseconds(10000))) << "the music has started";
  std::this_thread::sleep_for(milliseconds(500));

  x_->AskToClose(window);
  ASSERT_TRUE(x_->WaitGone(kTitle, milliseconds(2000))) << "the window goes away";
  const auto closed = Clock::now();
  std::this_thread::sleep_for(milliseconds(2000));
  ASSERT_TRUE(player.Running()) << player.Stderr();
  ASSERT_TRUE(player.Signal(SIGTERM));
  EXPECT_EQ(player.WaitExit(milliseconds(1000)), std::optional<int>(0)) << player.Stderr();
  recorder->Stop();

  const auto recording = recorder->Samples();
  const std::size_t from = recorder->FrameAt(closed) + 4410;
  ASSERT_GT(recording.size() / 2, from + 44100);
  EXPECT_LT(LongestSilence(recording, from, from + 44100), 64u) << "the music goes on after the window closed";
}

// --- start-up failures ------------------------------------------------------------

TEST(PlayerStartup, WithoutAnAudioDeviceItExitsWithCode2AndOneLine) {
  struct Case {
    const char* driver;
  };
  // The ALSA case also shows that the library's own complaints stay off stderr.
  for (const Case c : {Case{"pulseaudio"}, Case{"alsa"}}) {
    SCOPED_TRACE(c.driver);
    Child player({KS_BINARY, "play", "--no-window"},
                 {{"SDL_AUDIODRIVER", std::string(c.driver)},
                  {"PULSE_SERVER", std::string("unix:/nonexistent/kilosynth-test")},
                  {"ALSA_CARD", std::string("kilosynth_no_such_card")},
                  {"DISPLAY", std::nullopt}});
    EXPECT_EQ(player.WaitExit(milliseconds(10000)), std::optional<int>(2));
    const std::string err = player.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("kilosynth: no audio device", 0), 0u) << err;
    EXPECT_NE(err.find("\"kilosynth render\""), std::string::npos) << err;
  }
}

TEST(PlayerStartup, WhenTheArenaCannotBeReservedNothingElseStarts) {
  if (SanitizedBuild()) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
  // 64 MiB of address space holds the program but not its 80 MiB arena.
  const std::vector<std::string> limited = {"prlimit", "--as=67108864", "--", KS_BINARY};

  Child headless(limited, {{"DISPLAY", std::nullopt},
                           {"SDL_AUDIODRIVER", std::string("pulseaudio")},
                           {"PULSE_SERVER", Services().pulseServer.empty() ? std::nullopt
                                                                           : std::optional(Services().pulseServer)}});
  EXPECT_EQ(headless.WaitExit(milliseconds(10000)), std::optional<int>(1));
  EXPECT_EQ(headless.Stderr(), "kilosynth: error: failed to init memory handler\n");

  if (Services().display.empty()) return;
  XConnection x(Services().display);
  Child boxed(limited, {{"DISPLAY", Services().display}});
  const unsigned long box = x.WaitFor("failed to init memory handler", milliseconds(10000));
  ASSERT_NE(box, 0u) << "a message box shows the failure";
  EXPECT_EQ(x.Find(kTitle), 0u) << "no player window";
  EXPECT_TRUE(boxed.Running()) << "the box waits for the user";
  const EnvChanges env = {{"DISPLAY", Services().display}};
  RunTool({"xdotool", "windowfocus", "--sync", std::to_string(box)}, env);
  RunTool({"xdotool", "key", "Return"}, env);
  EXPECT_EQ(boxed.WaitExit(milliseconds(5000)), std::optional<int>(1));
  EXPECT_EQ(boxed.Stderr(), "kilosynth: error: failed to init memory handler\n");
}

}  // namespace
}  // namespace ks::test
