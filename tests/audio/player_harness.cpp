/*
 * Runs programs as child processes and measures what they print, play and show. Spawn starts the
 * processes behind RunTool, Child and Recorder; the last two each hand a pipe to a reader thread,
 * which fills buffers under a mutex while the test thread polls or waits. There the process has to
 * end before the reader is joined, because the read loop stops only when the pipe's last write end
 * closes. XConnection looks at windows through Xlib. The measurements at the end reduce
 * interleaved stereo samples to loudness envelopes and silence runs, so that a recording can be
 * laid over a reference render.
 */
#include "audio/player_harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace ks::test {
namespace {

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    // The "=" belongs to the prefix so that a change to DISPLAY leaves a variable such as
    // DISPLAY_X alone. Old entries go before the new one is added, so a name never appears twice
    // and the last change to a name wins.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// Starts args[0] (searched on PATH). Descriptors < 0 mean /dev/null.
pid_t Spawn(const std::vector<std::string>& args, const EnvChanges& changes, int in, int out, int err) {
  // Each child leads a process group of its own, so that whatever it forks
  // (a message box helper) can be cleaned up with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in, out, err};
  // The duplicates made here stay open across exec even when the source descriptor is
  // close-on-exec, so a pipe end reaches the child as its standard stream and not under its old
  // number as well.
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<std::string> env = ChildEnvironment(changes);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only now that env is complete: growing the vector could move the strings
  // and leave earlier pointers dangling. env and args must both outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number and does not promise a usable pid on failure, so pid is
  // set back to -1; callers test for pid > 0.
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// Follows the shell's convention: exit(2) gives 2, and death by SIGKILL (9) gives 128 + 9 = 137.
// The status has to come from a waitpid that reported the process as ended.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Asks the server for its details and takes exit code 0 as proof that it answers. A missing pactl
// therefore counts as unreachable too.
bool PulseReachable(const std::string& server) {
  return RunTool({"pactl", "--server=" + server, "info"}).exitCode == 0;
}

bool DisplayReachable(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

std::uint16_t Le16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t at) {
  // The top byte is widened to unsigned before its shift, since a value of 128 or more shifted by
  // 24 does not fit in an int. The lower three bytes reach at most 0xFFFFFF and do fit.
  return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// A variable that is unset, empty or names a service that does not answer leaves its field empty,
// and the fixtures skip their tests on an empty field.
TestServices FindTestServices() {
  TestServices services;
  const char* pulse = std::getenv("KILOSYNTH_TEST_PULSE_SERVER");
  if (pulse != nullptr && *pulse != '\0' && PulseReachable(pulse)) services.pulseServer = pulse;
  const char* display = std::getenv("KILOSYNTH_TEST_DISPLAY");
  if (display != nullptr && *display != '\0' && DisplayReachable(display)) services.display = display;
  return services;
}

ToolResult RunTool(const std::vector<std::string>& args, const EnvChanges& env) {
  ToolResult result;
  int fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile; one that inherited the
  // write end would hold back end-of-file here.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = Spawn(args, env, -1, fds[1], -1);
  // The parent's copy of the write end has to go before reading, or read would never report
  // end-of-file. If Spawn failed this was the last copy, so the loop below ends at once.
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, std::size_t(n));
  close(fds[0]);
  // Waiting comes after the output is drained: a tool that fills the pipe blocks until someone
  // reads, and would never exit. When nothing was started, exitCode keeps its -1.
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = ExitCodeOf(status);
  }
  return result;
}

// --- Child ---------------------------------------------------------------------

Child::Child(const std::vector<std::string>& args, const EnvChanges& env, int stdinFd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = Spawn(args, env, stdinFd, -1, fds[1]);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { ReadStderr(fd); });
}

Child::~Child() {
  // The negative pid addresses the whole process group. It is sent even if the child itself has
  // already been reaped, because a helper it forked may still hold stderr open and would keep the
  // join below waiting.
  if (pid_ > 0) kill(-pid_, SIGKILL);
  if (pid_ > 0 && !exitCode_) WaitExit(milliseconds(5000));
  if (reader_.joinable()) reader_.join();
}

// Runs on the reader thread and owns fd. All text goes to err_ at once, while lines_ receives
// complete lines only: "ab" followed by "c\n" becomes one line "abc", stamped with the time of the
// second read. A last line without a newline is found in err_ but never in lines_.
void Child::ReadStderr(int fd) {
  char buffer[1024];
  std::string partial;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    // Taken before the lock, so that waiting for a test that holds the mutex does not make the
    // lines look later than they were.
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    err_.append(buffer, std::size_t(n));
    partial.append(buffer, std::size_t(n));
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
      lines_.emplace_back(now, partial.substr(0, end));
      partial.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  close(fd);
}

bool Child::Signal(int signal) const { return pid_ > 0 && kill(pid_, signal) == 0; }

std::optional<int> Child::WaitExit(milliseconds timeout) {
  // A process can be reaped only once, so the first result is kept and returned from then on. A
  // child that was never started also yields nullopt; started() tells the two apart.
  if (exitCode_ || pid_ <= 0) return exitCode_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polled before the deadline is checked, so a timeout of 0 still makes one real check, which
    // is what Running relies on.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = ExitCodeOf(status);
      return exitCode_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

std::optional<Clock::time_point> Child::WaitForLine(const std::string& text, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Clock::time_point> found;
  // The predicate searches from the oldest line and runs once before any waiting, so a line that
  // arrived before the call counts and gives its own arrival time. If the child ends without
  // printing the text, the full timeout passes.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& [when, line] : lines_) {
      if (line.find(text) != std::string::npos) {
        found = when;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string Child::Stderr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

// --- NullSink ------------------------------------------------------------------

NullSink::NullSink(const std::string& server) : server_(server) {
  static std::atomic<int> count{0};
  // The pid separates test programs sharing a server and the counter separates sinks within one
  // program: process 4321 makes kilosynth_test_4321_0, then kilosynth_test_4321_1.
  name_ = "kilosynth_test_" + std::to_string(getpid()) + "_" + std::to_string(count++);
  const ToolResult r = RunTool({"pactl", "--server=" + server, "load-module", "module-null-sink",
                                "sink_name=" + name_, "rate=44100", "format=s16le", "channels=2"});
  if (r.exitCode == 0) {
    // pactl prints the index of the loaded module, which is what unload-module needs later.
    // Stripped of its newline it also serves as the success flag, since ok() tests for a non-empty
    // string.
    module_ = r.out;
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
  }
}

NullSink::~NullSink() {
  if (ok()) RunTool({"pactl", "--server=" + server_, "unload-module", module_});
}

// --- Recorder ------------------------------------------------------------------

Recorder::Recorder(const std::string& server, const std::string& sink) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Rate, sample format and channels match those NullSink loads, so the recording needs no
  // conversion. The 10 ms latency asks for small pieces, about 441 frames each, which keeps the
  // arrival times fine enough for FrameAt.
  pid_ = Spawn({"parec", "--server=" + server, "--device=" + sink + ".monitor", "--format=s16le", "--rate=44100",
                "--channels=2", "--raw", "--latency-msec=10"},
               {}, -1, fds[1], -1);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
}

Recorder::~Recorder() { Stop(); }

void Recorder::Read(int fd) {
  std::vector<std::uint8_t> buffer(1 << 16);
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + n);
    // A frame is 4 bytes, two channels of 16 bits. A read may end inside a frame; the division
    // leaves the fragment out of the count until the next piece completes it.
    arrivals_.emplace_back(bytes_.size() / 4, now);
  }
  close(fd);
}

bool Recorder::WaitUntilSteady(std::size_t frames, milliseconds timeout) {
  // The first pieces may come late and in a burst while the stream starts:
  // after the first data, let it run a while before trusting arrival times.
  const auto deadline = Clock::now() + timeout;
  while (Frames() == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  std::this_thread::sleep_for(milliseconds(300));
  // Counting starts afresh after the settling time, so the start-up burst does not count towards
  // frames. For 22050 frames the call takes roughly 0.3 s + 0.5 s after the first data, all within
  // the one timeout.
  const std::size_t base = Frames();
  while (Frames() < base + frames) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

bool Recorder::WaitForSound(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      // The inner block releases the lock before the sleep; otherwise the reader could not add the
      // very data being waited for.
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::any_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b != 0; })) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

void Recorder::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second call harmless: the destructor calls Stop again after a test has done so, and
    // must not signal or wait for a pid that is already reaped. The recorded data stays available.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::size_t Recorder::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_.size() / 4;
}

std::vector<std::int16_t> Recorder::Samples() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Dividing before multiplying drops an incomplete last frame: 10 bytes give 2 frames, so 4
  // samples.
  std::vector<std::int16_t> samples(bytes_.size() / 4 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8));
  }
  return samples;
}

// Finds the first piece that arrived at or after t and counts back from its end at the sample
// rate. If the total reached 48000 frames 10 ms after t, the result is 48000 - 441 = 47559. A t
// later than the last arrival gives the total recorded so far.
std::size_t Recorder::FrameAt(Clock::time_point t) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [frames, when] : arrivals_) {
    if (when < t) continue;
    const double early = std::chrono::duration<double>(when - t).count() * kRate;
    // The comparison keeps the unsigned subtraction from wrapping when t lies before the recording
    // began.
    return frames > early ? frames - static_cast<std::size_t>(early) : 0;
  }
  return bytes_.size() / 4;
}

// --- BusyLoops -----------------------------------------------------------------

BusyLoops::BusyLoops(int count) {
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // volatile forces each increment to be carried out, so the compiler cannot drop the loop.
      // The forked child never leaves it and so never runs any of the test's own code.
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

BusyLoops::~BusyLoops() {
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// --- XConnection ---------------------------------------------------------------

namespace {
// Windows come and go while the tests look at them; a request about one that
// has just gone is no reason to end the test program, as Xlib's default does.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
}  // namespace

XConnection::XConnection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Xlib has one error handler for the whole process, so this covers every connection and outlives
  // this object. Failed requests then show only in return values, which the methods below check.
  XSetErrorHandler(IgnoreXError);
}

XConnection::~XConnection() {
  if (display_ == nullptr) return;
  if (own_ != 0) XDestroyWindow(display_, own_);
  XCloseDisplay(display_);
}

// Looks only at direct children of the root window, so a window placed inside a window manager's
// frame is not found. The title must match in full. Like the other methods that use the display,
// it needs ok() to be true.
unsigned long XConnection::Find(const std::string& title) const {
  Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    // Titles come as STRING or UTF8_STRING; an ASCII title has the same bytes in both.
    XTextProperty name{};
    if (XGetWMName(display_, children[i], &name) != 0 && name.value != nullptr) {
      if (title == std::string(reinterpret_cast<const char*>(name.value), name.nitems)) found = children[i];
      XFree(name.value);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

unsigned long XConnection::WaitFor(const std::string& title, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const unsigned long w = Find(title)) return w;
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

bool XConnection::WaitGone(const std::string& title, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (Find(title) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

void XConnection::AskToClose(unsigned long window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides what to do with it, so callers follow up with WaitGone. The XSync after it
  // makes sure the request has left Xlib's buffer.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XSync(display_, False);
}

int XConnection::PixelsUnlike(unsigned long window, int width, int height) const {
  XImage* image = XGetImage(display_, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  // XGetImage fails when, for example, the window is not viewable or the area reaches beyond it;
  // -1 keeps that distinct from 0, a window of one colour.
  if (image == nullptr) return -1;
  const unsigned long first = XGetPixel(image, 0, 0);
  int different = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) different += XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return different;
}

bool XConnection::FocusOwnWindow() {
  const Window root = DefaultRootWindow(display_);
  own_ = XCreateSimpleWindow(display_, root, 400, 300, 100, 100, 0, 0, 0);
  XStoreName(display_, own_, "another application");
  XMapRaised(display_, own_);
  XSync(display_, False);
  // The window must be viewable before it can take the focus.
  for (int i = 0; i < 100; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, own_, &attributes) != 0 && attributes.map_state == IsViewable) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  XSetInputFocus(display_, own_, RevertToParent, CurrentTime);
  XSync(display_, False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus == own_;
}

// --- measurements --------------------------------------------------------------

std::vector<std::int16_t> ReadPcm16Wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<unsigned char> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> samples;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return samples;
  }
  bool pcm16Stereo = false;
  // Walks the RIFF chunks, each an 8-byte header and a body. With a 16-byte fmt chunk at 12, its
  // body starts at 20, the data header is at 36 and the samples begin at 44. Data counts only
  // after a suitable fmt chunk; without both the result is empty.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = Le32(b, at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && body + 16 <= b.size()) {
      pcm16Stereo = Le16(b, body) == 1 && Le16(b, body + 2) == 2 && Le16(b, body + 14) == 16;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0 && pcm16Stereo) {
      // A size field larger than the file is cut to what is there, and the loop condition below
      // ignores an odd last byte.
      const std::size_t end = std::min<std::size_t>(b.size(), body + size);
      for (std::size_t i = body; i + 1 < end; i += 2) samples.push_back(static_cast<std::int16_t>(Le16(b, i)));
      return samples;
    }
    // Chunk bodies are padded to an even length, and the size field does not include the padding
    // byte.
    at = body + size + (size & 1);
  }
  return samples;
}

std::vector<double> LoudnessEnvelope(const std::vector<std::int16_t>& stereo, std::size_t firstFrame,
                                     std::size_t frames, std::size_t window) {
  std::vector<double> envelope;
  const std::size_t total = stereo.size() / 2;
  // Only whole windows count: 22050 frames in windows of 441 give 50 values, and a start too close
  // to the end gives none. window must be above 0 or the loop would not advance.
  for (std::size_t w = firstFrame; w + window <= std::min(total, firstFrame + frames); w += window) {
    double sum = 0.0;
    for (std::size_t i = w; i < w + window; ++i) {
      const double mid = (double(stereo[2 * i]) + double(stereo[2 * i + 1])) * 0.5;
      sum += mid * mid;
    }
    envelope.push_back(std::sqrt(sum / double(window)));
  }
  return envelope;
}

double PearsonCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // -1.0 stands for "no match" where a correlation is undefined: fewer than two common values or,
  // below, a constant series. Subtracting the means and dividing by the spread makes the result
  // independent of overall volume.
  if (n < 2) return -1.0;
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= double(n);
  mb /= double(n);
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : -1.0;
}

std::size_t FirstSoundingFrame(const std::vector<std::int16_t>& stereo, std::size_t from) {
  for (std::size_t i = from; i < stereo.size() / 2; ++i) {
    if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) return i;
  }
  return std::string::npos;
}

std::size_t LastSoundingFrame(const std::vector<std::int16_t>& stereo) {
  // The test reads i before the decrement, so the body sees the last frame down to 0 and an empty
  // recording skips the loop, without the unsigned index wrapping.
  for (std::size_t i = stereo.size() / 2; i-- > 0;) {
    if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) return i;
  }
  return std::string::npos;
}

std::size_t LongestSilence(const std::vector<std::int16_t>& stereo, std::size_t from, std::size_t to) {
  std::size_t longest = 0, run = 0;
  to = std::min(to, stereo.size() / 2);
  for (std::size_t i = from; i < to; ++i) {
    // One non-zero sample in either channel ends the run. An empty range returns 0.
    run = (stereo[2 * i] == 0 && stereo[2 * i + 1] == 0) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Tries each lag by brute force: with low and high 4096 frames apart and a step of 8, that is 513
// envelopes compared with the one of the reference. step must be above 0.
Alignment AlignEnvelopes(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& reference,
                         std::size_t low, std::size_t high, std::size_t step, std::size_t frames,
                         std::size_t window) {
  const std::vector<double> wanted = LoudnessEnvelope(reference, 0, frames, window);
  Alignment best;
  for (std::size_t lag = low; lag <= high; lag += step) {
    const double c = PearsonCorrelation(LoudnessEnvelope(recording, lag, frames, window), wanted);
    // The strict comparison keeps the smallest lag among equals. If no lag does better than -1,
    // the default stays: lag 0 with correlation -1, so callers should check the correlation before
    // using the lag.
    if (c > best.correlation) best = {lag, c};
  }
  return best;
}

}  // namespace ks::test
