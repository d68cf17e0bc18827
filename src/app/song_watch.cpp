/*
 * Detects settled file changes by polling and prepares a replacement player on a background
 * thread. FileWatch compares snapshots on each Changed call, so it must be called repeatedly.
 * SongReload's thread fills the song, files and player, which the owner may touch only once Done
 * returns true.
 */
#include "app/song_watch.h"

#include <system_error>
#include <utility>

namespace ks::app {

namespace {

// A catch-up ends this close behind playback; the last frames are rendered
// when the new song takes over, while the renderer waits.
constexpr std::uint64_t kCatchUpSlack = 4 * kMaxBlock;

}  // namespace

FileWatch::Seen FileWatch::Look(const std::string& path) {
  Seen seen;
  seen.path = path;
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return seen;
  seen.time = std::filesystem::last_write_time(path, error);
  seen.size = std::filesystem::file_size(path, error);
  seen.exists = !error;
  return seen;
}

void FileWatch::Watch(const std::vector<std::string>& paths) {
  files_.clear();
  for (const std::string& path : paths) files_.push_back(Look(path));
  changedAt_.reset();
}

bool FileWatch::Changed(Clock::time_point now) {
  bool moved = false;
  for (Seen& seen : files_) {
    Seen current = Look(seen.path);
    if (current == seen) continue;
    seen = std::move(current);
    moved = true;
  }
  if (moved) {
    // Each new change restarts the wait: changes seen at 0 and 150 ms are reported at 350 ms at
    // the earliest.
    changedAt_ = now;
    return false;
  }
  if (!changedAt_ || now - *changedAt_ < kSettle) return false;
  changedAt_.reset();
  return true;
}

void SkipTo(SongPlayer& player, std::uint64_t position) {
  if (position > player.position()) {
    player.Render(position - player.position(), [](const float*, const float*, std::size_t, std::uint32_t) {});
  }
}

SongReload::SongReload(Make make, Position position)
    : thread_([this, make = std::move(make), position = std::move(position)] {
        std::unique_ptr<SongPlayer> player = make(song_, files_);
        if (player) {
          // Playback moves on meanwhile; the chase ends because rendering is
          // faster than playing.
          for (std::uint64_t target = position(); target > player->position() + kCatchUpSlack;
               target = position()) {
            SkipTo(*player, target);
          }
          player_ = std::move(player);
        }
        // Release pairs with the acquire in Done, making everything the thread wrote visible to
        // the caller.
        done_.store(true, std::memory_order_release);
      }) {}

// Blocks until make and the catch-up have finished, so whatever they use must live until then.
SongReload::~SongReload() { thread_.join(); }

}  // namespace ks::app
