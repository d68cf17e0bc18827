#include "app/terminal_keys.h"

#include <poll.h>
#include <unistd.h>

namespace ks::app {
namespace {

constexpr unsigned char kEscape = 0x1B;

// A background job reading its terminal would be stopped by SIGTTIN.
bool InForeground(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group == -1 || group == getpgrp();
}

}  // namespace

bool HasLoneEscape(const unsigned char* bytes, int count) {
  int i = 0;
  while (i < count) {
    if (bytes[i] != kEscape) {
      ++i;
      continue;
    }
    if (i + 1 == count || bytes[i + 1] == kEscape) return true;
    if (bytes[i + 1] == '[') {
      // Control sequence: parameter and intermediate bytes, then one final byte.
      i += 2;
      while (i < count && bytes[i] >= 0x20 && bytes[i] <= 0x3F) ++i;
      ++i;
    } else if (bytes[i + 1] == 'O') {
      i += 3;  // a function or keypad key
    } else {
      i += 2;  // Alt with a key
    }
  }
  return false;
}

void OpenTerminalKeys(TerminalKeys& terminal) {
  terminal = TerminalKeys{};
  if (isatty(STDIN_FILENO) != 1 || !InForeground(STDIN_FILENO)) return;
  if (tcgetattr(STDIN_FILENO, &terminal.saved) != 0) return;
  termios raw = terminal.saved;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  terminal.fd = STDIN_FILENO;
  terminal.changed = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

bool PollTerminalEscape(TerminalKeys& terminal) {
  if (terminal.fd < 0 || !InForeground(terminal.fd)) return false;
  bool escape = false;
  unsigned char bytes[64];
  for (;;) {
    pollfd p{terminal.fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) break;
    const ssize_t n = (p.revents & POLLIN) != 0 ? read(terminal.fd, bytes, sizeof bytes) : -1;
    if (n <= 0) {
      // The terminal has gone (hang-up): stop watching it rather than spin.
      terminal.fd = -1;
      break;
    }
    escape = escape || HasLoneEscape(bytes, static_cast<int>(n));
  }
  return escape;
}

bool WaitTerminalEscape(TerminalKeys& terminal, int waitMs) {
  if (terminal.fd < 0) {
    poll(nullptr, 0, waitMs);
    return false;
  }
  pollfd p{terminal.fd, POLLIN, 0};
  poll(&p, 1, waitMs);
  return PollTerminalEscape(terminal);
}

void CloseTerminalKeys(TerminalKeys& terminal) {
  if (terminal.changed) tcsetattr(terminal.fd >= 0 ? terminal.fd : STDIN_FILENO, TCSANOW, &terminal.saved);
  terminal = TerminalKeys{};
}

}  // namespace ks::app
