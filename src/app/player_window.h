// The player's credits window and its Escape key: a 200 x 100 window at the
// top-left corner that draws nothing and hides the pointer. Escape counts
// when the window receives it and, on X11, when it is down anywhere on the
// display while another window has the focus.
#pragma once

#include <string>

struct SDL_Window;
struct _XDisplay;

namespace ks::app {

inline constexpr const char* kPlayerWindowTitle = "music by tolm, code by quibe";
inline constexpr int kPlayerWindowWidth = 200;
inline constexpr int kPlayerWindowHeight = 100;

struct PlayerWindow {
  bool video = false;                // the display connection is up
  SDL_Window* window = nullptr;      // null once the user has closed it
  _XDisplay* keyDisplay = nullptr;   // own X connection for the global key poll
  unsigned char escapeKeycode = 0;
};

// Sets the SDL hints the player relies on; call before any SDL subsystem starts.
void PreparePlayerSdl();

// Opens the display and the window. Without a display returns false and says why.
bool CreatePlayerWindow(PlayerWindow& player, std::string& why);

// Drains the window's events, waiting up to waitMs for the first one. Returns
// true when Escape was pressed. Closing the window only removes the window.
bool PumpPlayerWindow(PlayerWindow& player, int waitMs);

void DestroyPlayerWindow(PlayerWindow& player);

// The start-up failure box where a display exists (does nothing otherwise).
void ShowStartupFailureBox(const char* caption, const char* text);

}  // namespace ks::app
