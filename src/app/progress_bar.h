// A progress bar with the time left, on one line of stderr: only when stderr
// is a terminal, and only once the work has taken about a second, so quick
// commands and piped output stay quiet.
#pragma once

#include <chrono>
#include <string>

namespace ks::app {

class ProgressBar {
 public:
  explicit ProgressBar(std::string task);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // done of total units (seconds of audio, say); what is done names them.
  void Update(double done, double total);
  // Takes the bar off the line, before whatever is said next.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  std::string task_;
  bool terminal_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastDrawn_{};
};

}  // namespace ks::app
