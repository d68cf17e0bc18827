// kilosynth play --watch: the files a song is made of, looked at for
// changes, and a new version of the song made ready beside the one playing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/song/load.h"
#include "engine/song/song_player.h"

namespace ks::app {

class FileWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Editors write a file in steps (truncate, write, rename): a change counts
  // once the files have looked the same for this long.
  static constexpr std::chrono::milliseconds kSettle{200};

  // Watches these files from now on; a missing one changes when it appears.
  void Watch(const std::vector<std::string>& paths);
  // Whether the files changed (and then settled) since Watch or the last
  // call that said so.
  bool Changed(Clock::time_point now);

 private:
  struct Seen {
    std::string path;
    bool exists = false;
    std::filesystem::file_time_type time{};
    std::uintmax_t size = 0;
    bool operator==(const Seen&) const = default;
  };
  static Seen Look(const std::string& path);

  std::vector<Seen> files_;
  std::optional<Clock::time_point> changedAt_;
};

// A new version of the song: made (read, compiled, loaded) on a thread of its
// own and rendered up to close behind where playback is, while the old one
// plays on; the caller then takes it over at the exact frame.
class SongReload {
 public:
  // Reads, compiles and loads a song; returns the player made ready, or null
  // once the problem is on stderr. Adds every file the song is made of to
  // files, also when it fails.
  using Make = std::function<std::unique_ptr<SongPlayer>(std::unique_ptr<LoadedSong>& song,
                                                         std::vector<std::string>& files)>;
  // The position playback has reached (read safely against the renderer).
  using Position = std::function<std::uint64_t()>;

  SongReload(Make make, Position position);
  ~SongReload();
  SongReload(const SongReload&) = delete;
  SongReload& operator=(const SongReload&) = delete;

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Once Done: the files to watch from now on, and the new song (null
  // players when it failed).
  std::vector<std::string>& files() { return files_; }
  std::unique_ptr<LoadedSong>& song() { return song_; }
  std::unique_ptr<SongPlayer>& player() { return player_; }

 private:
  std::vector<std::string> files_;
  std::unique_ptr<LoadedSong> song_;
  std::unique_ptr<SongPlayer> player_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Renders (and drops) the player's frames until it reaches position.
void SkipTo(SongPlayer& player, std::uint64_t position);

}  // namespace ks::app
