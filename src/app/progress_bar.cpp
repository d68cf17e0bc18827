/*
 * Draws a bar over itself on one stderr line. Update can be called as often as the work likes,
 * since it limits its own drawing; Finish wipes the line, and the destructor calls it too, for
 * early exits.
 */
#include "app/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace ks::app {
namespace {

constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

}  // namespace

ProgressBar::ProgressBar(std::string task) : task_(std::move(task)), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(double done, double total) {
  if (!terminal_ || total <= 0.0) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kQuietFor || now - lastDrawn_ < kRedrawEvery) return;
  lastDrawn_ = now;
  shown_ = true;
  // An estimate of the total may be passed (a render's tail): the bar waits
  // at 99 % until the work ends.
  const double share = std::clamp(done / total, 0.0, 0.99);
  const auto filled = static_cast<int>(share * kBarWidth);
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Assumes a steady pace: 3 s spent on a share of 0.25 leaves 3 * 0.75 / 0.25 = 9 s.
  const double left = share > 0.0 ? elapsed * (1.0 - share) / share : 0.0;
  std::fprintf(stderr, "\r%s [%s%s] %3d%%, %.0f s left\033[K", task_.c_str(), std::string(filled, '#').c_str(),
               std::string(kBarWidth - filled, '-').c_str(), static_cast<int>(share * 100.0), left + 0.5);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  // Nothing was drawn or it is already wiped, so a second call writes nothing.
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace ks::app
