// Ctrl+C, SIGTERM and SIGHUP end the players cleanly: the handler only notes
// the request, and the player's main loop looks for it.
#pragma once

namespace ks::app {

// Clears any earlier request and catches the signals from now on.
void CatchStopSignals();
// Whether one of them came since CatchStopSignals.
bool StopRequested();

}  // namespace ks::app
