// Escape typed in the controlling terminal. While the player runs in the
// foreground its terminal is switched to unbuffered, unechoed input (signal
// keys such as Ctrl+C keep working) and restored afterwards.
#pragma once

#include <termios.h>

namespace ks::app {

struct TerminalKeys {
  int fd = -1;  // -1 when standard input is not a usable terminal
  bool changed = false;
  termios saved{};
};

void OpenTerminalKeys(TerminalKeys& terminal);

// Waits up to waitMs for input, then reads what is there.
bool WaitTerminalEscape(TerminalKeys& terminal, int waitMs);

// Reads what has been typed without waiting; true on a lone Escape (the
// escape sequences that cursor and function keys send do not count).
bool PollTerminalEscape(TerminalKeys& terminal);

void CloseTerminalKeys(TerminalKeys& terminal);

// True when bytes hold an Escape key press rather than only key sequences.
bool HasLoneEscape(const unsigned char* bytes, int count);

}  // namespace ks::app
