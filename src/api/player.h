// What a player is, for the parts of the C interface that open one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "engine/song/load.h"
#include "engine/song/song_player.h"
#include "kilosynth.h"

struct ks_player {
  std::unique_ptr<ks::SampleSources> sources;  // kept as long as the song
  ks::LoadedSong song;
  std::unique_ptr<ks::SongPlayer> player;  // made once the song is loaded
};

namespace ks::api {

// Copies message into error, cut to fit and always zero-terminated (nothing
// for a null error or a size of 0).
void CopyMessage(const std::string& message, char* error, std::size_t size);

// Runs after a successful load; false refuses the song with the problem.
using AfterLoad = std::function<bool(std::string& problem)>;

// Loads song with sources into a new player; null with the problem in error.
ks_player* OpenPlayer(const void* song, std::size_t bytes, std::unique_ptr<SampleSources> sources,
                      const AfterLoad& afterLoad, bool songEvents, char* error, std::size_t error_size);

}  // namespace ks::api
