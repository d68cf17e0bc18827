// A render that takes more than a second shows a progress bar with the time
// left when stderr is a terminal, and clears it before its last line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/run_program.h"

namespace ks {
namespace {

TEST(ProgressBarTest, ALongRenderOnATerminalShowsTheBarAndClearsIt) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const std::string out = test::MakeTempDir() + "/demo.wav";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(slave, STDERR_FILENO);
    execl(KS_BINARY, KS_BINARY, "render", "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string seen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // the child closed the terminal's last descriptor
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;

  EXPECT_NE(seen.find("\rrendering [#"), std::string::npos) << seen;
  EXPECT_NE(seen.find("%, "), std::string::npos) << seen;
  EXPECT_NE(seen.find(" s left"), std::string::npos) << seen;
  // The bar goes before the last line, which stands alone.
  const std::size_t cleared = seen.rfind("\r\033[K");
  ASSERT_NE(cleared, std::string::npos) << seen;
  const std::string last = seen.substr(cleared + 4);
  EXPECT_EQ(last.rfind(out + ": peak ", 0), 0u) << last;
}

}  // namespace
}  // namespace ks
