// kilosynth live against a real JACK server (scripts/test_services.sh starts
// one on the dummy back-end): a client of the test's own sends a note to the
// program's MIDI port and records its audio ports, both in the server's
// frame time. The note's first sound must follow its note-on within 15 ms,
// at the pitch an offline render of the same note has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authoring/analysis/fft.h"
#include "authoring/instruments/instrument_levels.h"
#include "authoring/instruments/instrument_set.h"

extern char** environ;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::int64_t kMaxLatency = kRate * 15 / 1000;  // 15 ms, 661 frames
constexpr std::uint32_t kLeadPeriods = 16;  // silence recorded before the note
constexpr std::uint32_t kNoteFrames = kRate;
constexpr std::uint32_t kRecordFrames = 2 * kRate;
constexpr int kVelocity = 100;
// The first sound: the first sample above -100 dBFS.
constexpr float kSoundThreshold = 1e-5f;
// The pitch is read past the attack, over a Hann-windowed stretch.
constexpr std::size_t kPitchSkip = 4096;
constexpr std::size_t kPitchWindow = 16384;
// A semitone is 5.9 %: 1 % tells a wrong note from a right one.
constexpr double kPitchTolerance = 0.01;

// The test's JACK client: a MIDI output that plays one note and two audio
// inputs recorded from the period the note is sent in minus kLeadPeriods.
struct Recorder {
  jack_client_t* client = nullptr;
  jack_port_t* midiOut = nullptr;
  jack_port_t* in[2] = {};
  std::uint32_t noteOffset = 0;  // frame of its period the note-on is sent at
  int note = 60;
  std::vector<float> audio = std::vector<float>(kRecordFrames, 0.0f);  // left + right
  std::atomic<bool> armed{false};
  std::atomic<bool> done{false};
  std::uint32_t periods = 0;
  std::uint32_t recorded = 0;      // frames from audio[0] to the end of the last period
  jack_nframes_t startFrame = 0;   // frame time of audio[0]
  jack_nframes_t noteOnFrame = 0;  // frame time of the note-on
};

int Process(jack_nframes_t frames, void* arg) {
  auto* r = static_cast<Recorder*>(arg);
  void* midi = jack_port_get_buffer(r->midiOut, frames);
  jack_midi_clear_buffer(midi);
  if (!r->armed.load(std::memory_order_acquire) || r->done.load(std::memory_order_relaxed)) return 0;
  const jack_nframes_t now = jack_last_frame_time(r->client);
  if (r->periods == 0) r->startFrame = now;
  const auto* left = static_cast<const float*>(jack_port_get_buffer(r->in[0], frames));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(r->in[1], frames));
  // Placed by frame time: a period the server skipped (an xrun on a busy
  // machine) leaves its frames silent instead of shifting the rest.
  const std::uint32_t at = now - r->startFrame;
  for (jack_nframes_t i = 0; i < frames && at + i < kRecordFrames; ++i) r->audio[at + i] = left[i] + right[i];
  r->recorded = std::min<std::uint32_t>(at + frames, kRecordFrames);
  if (r->periods == kLeadPeriods) {
    const unsigned char on[3] = {0x90, static_cast<unsigned char>(r->note), kVelocity};
    jack_midi_event_write(midi, r->noteOffset, on, 3);
    r->noteOnFrame = now + r->noteOffset;
  } else if (r->periods > kLeadPeriods && now - r->noteOnFrame >= kNoteFrames) {
    const unsigned char off[3] = {0x80, static_cast<unsigned char>(r->note), 0};
    if (now - r->noteOnFrame < kNoteFrames + frames) jack_midi_event_write(midi, 0, off, 3);
  }
  ++r->periods;
  if (r->recorded == kRecordFrames) r->done.store(true, std::memory_order_release);
  return 0;
}

std::size_t FirstSound(const std::vector<float>& audio, std::size_t from = 0) {
  for (std::size_t i = from; i < audio.size(); ++i)
    if (std::fabs(audio[i]) > kSoundThreshold) return i;
  return audio.size();
}

// The dominant pitch over the window from start: the peak of the harmonic
// product spectrum (each bin's magnitude times those at twice and three
// times its frequency), so that a strong overtone is not taken for the
// note, refined between bins by the parabola through the peak's neighbours
// in the plain spectrum.
double DominantFrequency(const std::vector<float>& audio, std::size_t start) {
  std::vector<std::complex<double>> bins(kPitchWindow);
  for (std::size_t i = 0; i < kPitchWindow; ++i)
    bins[i] = start + i < audio.size() ? audio[start + i] * ks::authoring::HannWeight(i, kPitchWindow) : 0.0;
  ks::authoring::Fft(bins);
  constexpr std::size_t kHarmonics = 3;
  const std::size_t top = kPitchWindow / 2 / kHarmonics;
  const auto product = [&](std::size_t k) {
    double p = 1;
    for (std::size_t h = 1; h <= kHarmonics; ++h) p *= std::abs(bins[k * h]);
    return p;
  };
  std::size_t peak = 2;
  for (std::size_t k = 2; k + 1 < top; ++k)
    if (product(k) > product(peak)) peak = k;
  const double a = std::log(std::abs(bins[peak - 1]) + 1e-30), b = std::log(std::abs(bins[peak]) + 1e-30),
               c = std::log(std::abs(bins[peak + 1]) + 1e-30);
  const double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
  return (static_cast<double>(peak) + shift) * kRate / kPitchWindow;
}

// The same note rendered offline, as `kilosynth audition` renders phrases.
std::vector<float> OfflineNote(const std::string& instrument, int note) {
  const ks::authoring::InstrumentSet set = ks::authoring::LoadBundledInstruments();
  const ks::authoring::Instrument* found = set.Find(instrument);
  EXPECT_NE(found, nullptr) << instrument;
  if (found == nullptr) return {};
  ks::authoring::ReferencePhrase phrase;
  phrase.notes.push_back({0, kNoteFrames, note, kVelocity});
  phrase.frames = kRecordFrames;
  ks::authoring::RenderedPhrase rendered;
  std::string error;
  EXPECT_TRUE(ks::authoring::RenderPhrase(*found, phrase, rendered, error)) << error;
  std::vector<float> mono(rendered.left.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = rendered.left[i] + rendered.right[i];
  return mono;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Case {
  const char* instrument;
  int note;
  std::uint32_t offset;  // where in its period the note-on is sent
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.instrument << " note " << c.note << " at " << c.offset; }

// One run of the program: started, sent the note, recorded, stopped. The
// test server runs synchronously, so a busy machine delays periods but
// never drops one from the recording.
struct Take {
  std::unique_ptr<Recorder> recorder = std::make_unique<Recorder>();
  std::string log;  // the program's stderr
  int exitStatus = -1;
  std::string failure;  // why the take could not be made
};

class LiveCommandTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* server = std::getenv("KILOSYNTH_TEST_JACK_SERVER");
    if (server == nullptr || *server == '\0')
      GTEST_SKIP() << "no test JACK server (scripts/test_services.sh starts one and sets KILOSYNTH_TEST_JACK_SERVER)";
    // The program inherits both: it finds the same server and never starts one.
    setenv("JACK_DEFAULT_SERVER", server, 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    dir_ = std::filesystem::temp_directory_path() /
           ("kilosynth-live-" + std::to_string(getpid()) + "-" + GetParam().instrument);
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    StopProgram(nullptr);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool StartProgram(const std::string& instrument) {
    const std::string log = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {KS_BINARY, "live", "--instrument", instrument};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool started = posix_spawn(&program_, KS_BINARY, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started;
  }

  // Waits for the program's ports; false when it ended or never made them.
  bool WaitForPorts(jack_client_t* client, std::string& midiIn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(program_, &status, WNOHANG) == program_) {
        program_ = 0;
        return false;
      }
      const char** midi = jack_get_ports(client, "kilosynth", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
      const bool audio = jack_port_by_name(client, "kilosynth:out_right") != nullptr;
      if (midi != nullptr) {
        midiIn = midi[0];
        jack_free(midi);
        if (audio) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void StopProgram(int* exitStatus) {
    if (program_ <= 0) return;
    kill(program_, SIGTERM);
    int status = 0;
    waitpid(program_, &status, 0);
    program_ = 0;
    if (exitStatus != nullptr) *exitStatus = status;
  }

  Take MakeTake(const Case& c) {
    Take take;
    Recorder& r = *take.recorder;
    r.note = c.note;
    r.noteOffset = c.offset;
    jack_status_t status{};
    r.client = jack_client_open("kilosynth-test", JackNoStartServer, &status);
    if (r.client == nullptr) return take.failure = "the test JACK server refused a client", std::move(take);
    r.midiOut = jack_port_register(r.client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    r.in[0] = jack_port_register(r.client, "in_left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    r.in[1] = jack_port_register(r.client, "in_right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(r.client, Process, &r);
    std::string midiIn;
    const std::string self = jack_get_client_name(r.client);
    if (jack_get_sample_rate(r.client) != kRate || jack_get_buffer_size(r.client) <= c.offset) {
      take.failure = "the test JACK server runs at another rate or a shorter period";
    } else if (!r.midiOut || !r.in[0] || !r.in[1] || jack_activate(r.client) != 0) {
      take.failure = "the test client's ports could not be made";
    } else if (!StartProgram(c.instrument) || !WaitForPorts(r.client, midiIn)) {
      take.failure = "kilosynth live made no ports";
    } else if (jack_connect(r.client, (self + ":midi_out").c_str(), midiIn.c_str()) != 0 ||
               jack_connect(r.client, "kilosynth:out_left", (self + ":in_left").c_str()) != 0 ||
               jack_connect(r.client, "kilosynth:out_right", (self + ":in_right").c_str()) != 0) {
      take.failure = "the test client could not connect to kilosynth's ports";
    } else {
      r.armed.store(true, std::memory_order_release);
      while (!r.done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    jack_client_close(r.client);
    r.client = nullptr;
    StopProgram(&take.exitStatus);
    take.log = ReadText(dir_ / "stderr.txt");
    return take;
  }

  std::filesystem::path dir_;
  pid_t program_ = 0;
};

TEST_P(LiveCommandTest, NoteSoundsWithin15MsAtTheOfflinePitch) {
  const Case c = GetParam();
  const Take take = MakeTake(c);
  ASSERT_TRUE(take.failure.empty()) << take.failure << "\n" << take.log;
  const Recorder& r = *take.recorder;
  EXPECT_TRUE(WIFEXITED(take.exitStatus) && WEXITSTATUS(take.exitStatus) == 0) << take.log;
  EXPECT_NE(take.log.find("latency"), std::string::npos) << take.log;

  // Nothing sounds before the period the note-on was sent in.
  const std::vector<float>& audio = r.audio;
  const std::size_t noteCycle = r.noteOnFrame - c.offset - r.startFrame;
  const std::size_t first = FirstSound(audio);
  ASSERT_LT(first, audio.size()) << "the note never sounded\n" << take.log;
  EXPECT_GE(first, noteCycle) << "sound before the note-on";
  const std::int64_t latency =
      static_cast<std::int64_t>(r.startFrame + first) - static_cast<std::int64_t>(r.noteOnFrame);
  std::printf("%s note %d: first sound %lld frames (%.2f ms) after the note-on\n", c.instrument, c.note,
              static_cast<long long>(latency), latency * 1000.0 / kRate);
  EXPECT_LE(latency, kMaxLatency);

  const std::vector<float> offline = OfflineNote(c.instrument, c.note);
  const std::size_t offlineFirst = FirstSound(offline);
  ASSERT_LT(offlineFirst, offline.size());
  ASSERT_LE(first + kPitchSkip + kPitchWindow, audio.size());
  const double live = DominantFrequency(audio, first + kPitchSkip);
  const double reference = DominantFrequency(offline, offlineFirst + kPitchSkip);
  EXPECT_NEAR(live / reference, 1.0, kPitchTolerance) << "live " << live << " Hz, offline " << reference << " Hz";
}

// Instruments of quick attack across the register, the note-on early, mid
// and late in its period.
INSTANTIATE_TEST_SUITE_P(Instruments, LiveCommandTest,
                         testing::Values(Case{"flute", 72, 0}, Case{"piano", 69, 100}, Case{"finger_bass", 40, 200},
                                         Case{"pluck", 76, 255}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.instrument); });

}  // namespace
