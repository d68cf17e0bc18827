// Running the real-time player against real services: child processes with
// their stderr lines timed as they arrive, a private null sink on the test
// sound server, a recording of its monitor, and the measurements that line a
// recording up with an offline render.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace ks::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kRate = 44100.0;

// The services scripts/test.sh starts for these tests, named by
// KILOSYNTH_TEST_PULSE_SERVER and KILOSYNTH_TEST_DISPLAY. A developer's own
// sound server and desktop are never used.
struct TestServices {
  std::string pulseServer;  // empty, or reachable
  std::string display;      // empty, or reachable
};
TestServices FindTestServices();

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ToolResult {
  int exitCode = -1;
  std::string out;
};
// Runs a program found on PATH and collects its standard output.
ToolResult RunTool(const std::vector<std::string>& args, const EnvChanges& env = {});

class Child {
 public:
  // stdinFd < 0: /dev/null. Standard output is discarded.
  Child(const std::vector<std::string>& args, const EnvChanges& env, int stdinFd = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  bool Signal(int signal) const;
  // The exit code (128 + signal number after a signal) once the child ends
  // within timeout; nullopt while it still runs.
  std::optional<int> WaitExit(milliseconds timeout);
  bool Running() { return !WaitExit(milliseconds(0)).has_value(); }
  // When the first stderr line containing text arrived.
  std::optional<Clock::time_point> WaitForLine(const std::string& text, milliseconds timeout);
  std::string Stderr();

 private:
  void ReadStderr(int fd);

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string err_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// A null sink of its own on the test server, so that tests never hear each other.
class NullSink {
 public:
  explicit NullSink(const std::string& server);
  ~NullSink();
  bool ok() const { return !module_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::string server_, name_, module_;
};

// Records a sink's monitor as 16-bit stereo at 44,100 Hz, noting when each
// piece arrives so that a frame can be placed in time.
class Recorder {
 public:
  Recorder(const std::string& server, const std::string& sink);
  ~Recorder();
  // Waits until the recording has run steadily for at least frames.
  bool WaitUntilSteady(std::size_t frames, milliseconds timeout);
  // Waits until something other than digital silence has been recorded.
  bool WaitForSound(milliseconds timeout);
  void Stop();
  std::size_t Frames();
  std::vector<std::int16_t> Samples();  // interleaved, left first
  // The first frame captured at or after t.
  std::size_t FrameAt(Clock::time_point t);

 private:
  void Read(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;  // frames so far, when
};

// CPU hogs: processes that spin until destroyed.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  ~BusyLoops();

 private:
  std::vector<pid_t> pids_;
};

// A connection to the test display (Xlib stays out of the tests, whose
// macros clash with it). Windows are X window ids.
class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The top-level window named title (0 when there is none).
  unsigned long Find(const std::string& title) const;
  unsigned long WaitFor(const std::string& title, milliseconds timeout) const;
  bool WaitGone(const std::string& title, milliseconds timeout) const;
  // What a window manager sends when the user clicks the close box.
  void AskToClose(unsigned long window) const;
  // Pixels of the window's area that differ from its top-left pixel (-1: unreadable).
  int PixelsUnlike(unsigned long window, int width, int height) const;
  // Maps a window of the test's own and gives it the keyboard focus; true
  // once the server reports the focus there.
  bool FocusOwnWindow();

 private:
  _XDisplay* display_ = nullptr;
  unsigned long own_ = 0;
};

// The 16-bit stereo samples of a WAV file the program wrote (empty on error).
std::vector<std::int16_t> ReadPcm16Wav(const std::string& path);

// Root-mean-square loudness of the mid signal in consecutive windows.
std::vector<double> LoudnessEnvelope(const std::vector<std::int16_t>& stereo, std::size_t firstFrame,
                                     std::size_t frames, std::size_t window);

double PearsonCorrelation(const std::vector<double>& a, const std::vector<double>& b);

// The first frame at or after from that is not digital silence (npos: none).
std::size_t FirstSoundingFrame(const std::vector<std::int16_t>& stereo, std::size_t from);

// The last frame that is not digital silence (npos: none).
std::size_t LastSoundingFrame(const std::vector<std::int16_t>& stereo);

// The longest run of digitally silent frames in [from, to).
std::size_t LongestSilence(const std::vector<std::int16_t>& stereo, std::size_t from, std::size_t to);

struct Alignment {
  std::size_t lag = 0;  // recording frame of reference frame 0
  double correlation = -1.0;
};
// The lag in [low, high] (in steps of step frames) at which the loudness
// envelope of recording best matches reference's first frames.
Alignment AlignEnvelopes(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& reference,
                         std::size_t low, std::size_t high, std::size_t step, std::size_t frames,
                         std::size_t window);

}  // namespace ks::test
