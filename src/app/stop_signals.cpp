/*
 * Turns termination signals into a flag that a main loop can poll.
 */
#include "app/stop_signals.h"

#include <csignal>
#include <initializer_list>

namespace ks::app {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

}  // namespace

void CatchStopSignals() {
  // Cleared before the handlers go in, so a signal arriving during setup is kept.
  stopRequested = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

}  // namespace ks::app
