// A render or a compile that takes more than a second shows a progress bar
// with the time left when stderr is a terminal, and clears it before its
// last line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace ks {
namespace {

// Runs the program with stderr on a terminal; returns what it wrote there.
std::string RunOnATerminal(const std::vector<std::string>& args) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  std::vector<char*> argv = {const_cast<char*>(KS_BINARY)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    dup2(slave, STDERR_FILENO);
    execv(KS_BINARY, argv.data());
    _exit(127);
  }
  close(slave);
  std::string seen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // the child closed the terminal's last descriptor
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  return seen;
}

TEST(ProgressBarTest, LongWorkOnATerminalShowsTheBarAndClearsIt) {
  const std::string dir = test::MakeTempDir();
  const std::string midi =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "data/midi/be_sharp_bw_redfarn.mid").string();
  struct Case {
    std::vector<std::string> args;
    std::string task;
    std::string last;  // how the line after the bar starts
  };
  const Case cases[] = {
      {{"render", "-o", dir + "/demo.wav"}, "rendering", dir + "/demo.wav: peak "},
      {{"compile", midi, "-o", dir + "/song.bin"}, "compiling " + midi, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const std::string seen = RunOnATerminal(c.args);
    EXPECT_NE(seen.find("\r" + c.task + " [#"), std::string::npos) << seen;
    EXPECT_NE(seen.find("%, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" s left"), std::string::npos) << seen;
    // The bar is cleared before anything else is said.
    const std::size_t cleared = seen.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << seen;
    const std::string after = seen.substr(cleared + 4);
    EXPECT_EQ(after.find('['), std::string::npos) << after;
    EXPECT_EQ(after.rfind(c.last, 0), 0u) << after;
  }
}

}  // namespace
}  // namespace ks
