/*
 * Shows the player's window through SDL and gathers Escape from two places: the window's own key
 * events and, under X11, the keyboard state of the whole display. PreparePlayerSdl comes first,
 * then CreatePlayerWindow, then PumpPlayerWindow on every pass of the main loop, and
 * DestroyPlayerWindow at the end. What is open is recorded in PlayerWindow, so teardown also works
 * after a partial start.
 */
#include "app/player_window.h"

#include <SDL.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

namespace ks::app {
namespace {

// The client area stays cleared, in the colour of a plain dialog face.
void ClearWindow(SDL_Window* window) {
  // Fetched anew on every call, because SDL may invalidate a window's surface when the window
  // changes. Without a surface the window just stays unpainted.
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (surface == nullptr) return;
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 240, 240, 240));
  SDL_UpdateWindowSurface(window);
}

// Reads which keys are down at this moment, not key events, so focus doesn't matter, but a press
// and release between two calls goes unseen. A keycode of 0 means the keyboard has no Escape key.
bool EscapeDownOnDisplay(const PlayerWindow& player) {
  if (player.keyDisplay == nullptr || player.escapeKeycode == 0) return false;
  char keys[32];
  XQueryKeymap(player.keyDisplay, keys);
  const unsigned code = player.escapeKeycode;
  // The map holds one bit per keycode, lowest bit first: keycode 9 is bit 1 of byte 1.
  return (keys[code / 8] >> (code % 8)) & 1;
}

// A variable that is set but empty counts as missing.
bool HasDisplayEnvironment() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace

void PreparePlayerSdl() {
  // The player handles SIGINT and SIGTERM itself, and closing the window must
  // not end it.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, "kilosynth");
  // A cleared window needs no OpenGL driver behind it.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

bool CreatePlayerWindow(PlayerWindow& player, std::string& why) {
  // Without these SDL would try a console framebuffer, which is no window.
  if (!HasDisplayEnvironment()) {
    why = "DISPLAY is not set";
    return false;
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    why = SDL_GetError();
    return false;
  }
  // Set before the window is made: if that fails, the function still returns true, and
  // DestroyPlayerWindow still shuts video down.
  player.video = true;
  player.window = SDL_CreateWindow(kPlayerWindowTitle, 0, 0, kPlayerWindowWidth, kPlayerWindowHeight,
                                   SDL_WINDOW_SHOWN);
  if (player.window != nullptr) ClearWindow(player.window);
  SDL_ShowCursor(SDL_DISABLE);
  SDL_StopTextInput();

  const char* driver = SDL_GetCurrentVideoDriver();
  // Under other drivers keyDisplay stays null, and Escape comes only from the window's events.
  if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
    player.keyDisplay = XOpenDisplay(nullptr);
    if (player.keyDisplay != nullptr) player.escapeKeycode = XKeysymToKeycode(player.keyDisplay, XK_Escape);
  }
  return true;
}

bool PumpPlayerWindow(PlayerWindow& player, int waitMs) {
  if (!player.video) return false;
  bool escape = false;
  SDL_Event event;
  // Only this first call waits; the rest of the queue is then drained without delay.
  bool have = SDL_WaitEventTimeout(&event, waitMs) != 0;
  while (have) {
    if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) escape = true;
    if (event.type == SDL_WINDOWEVENT && player.window != nullptr &&
        event.window.windowID == SDL_GetWindowID(player.window)) {
      if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
        // The window goes; the music plays on until Escape.
        SDL_DestroyWindow(player.window);
        // Must be null from here on, as later events in this same loop test it. Escape can still
        // come through keyDisplay.
        player.window = nullptr;
      } else if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
        ClearWindow(player.window);
      }
    }
    have = SDL_PollEvent(&event) != 0;
  }
  return escape || EscapeDownOnDisplay(player);
}

void DestroyPlayerWindow(PlayerWindow& player) {
  if (player.keyDisplay != nullptr) {
    XCloseDisplay(player.keyDisplay);
    player.keyDisplay = nullptr;
  }
  if (player.window != nullptr) {
    SDL_DestroyWindow(player.window);
    player.window = nullptr;
  }
  if (player.video) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    player.video = false;
  }
}

void ShowStartupFailureBox(const char* caption, const char* text) {
  if (!HasDisplayEnvironment()) return;
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, text, nullptr);
}

}  // namespace ks::app
