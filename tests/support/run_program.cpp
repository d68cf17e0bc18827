#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

extern char** environ;

namespace ks::test {
namespace {

// A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The directories a test program made, removed when it ends: a whole test
// run leaves nothing behind to fill the disk. A forked child that returns
// through exit() leaves them to its parent.
class MadeDirs {
 public:
  ~MadeDirs() {
    if (getpid() != owner_) return;
    std::error_code ignored;
    for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ignored);
  }
  void Add(const std::string& dir) {
    const std::lock_guard<std::mutex> hold(mutex_);
    dirs_.push_back(dir);
  }

 private:
  const pid_t owner_ = getpid();
  std::mutex mutex_;
  std::vector<std::string> dirs_;
};

}  // namespace

std::string MakeTempDir() {
  static MadeDirs made;
  std::string pattern = "/tmp/kilosynth-test-XXXXXX";
  // Without its own directory a test would share /tmp's files with every
  // other one (a full disk, say): it stops at once and says why.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("kilosynth tests: cannot make a directory in /tmp");
    std::abort();
  }
  made.Add(pattern);
  return pattern;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args) {
  const std::string dir = MakeTempDir();
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input sees the end of it at once instead of waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The list starts with the program's path and must end with a null pointer. It borrows the
  // callers' strings, which outlive the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProgramResult result;
  pid_t pid = 0;
  // The path is used as given, without a search of PATH. If the spawn fails, exitCode keeps its
  // -1.
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus its number, so an abort, signal 6, gives 134.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  // rmdir removes only an empty directory, so both files go first.
  rmdir(dir.c_str());
  return result;
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ks::test
