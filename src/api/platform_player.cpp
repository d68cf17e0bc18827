// Players whose sample sources are this platform's codecs, speech engine and
// bank file, and the song built into the library.
#include <memory>
#include <string>

#include "api/player.h"
#include "embedded_song.h"
#include "sources/platform_sources.h"

namespace {

// Both open functions end here and differ only in songEvents. A null config, or a null path or
// voice in it, counts as an empty string. Failure gives null with the message in error, and every
// exception is caught here because none may pass through the C interface to its caller.
ks_player* Open(const void* song, size_t bytes, const ks_config* config, char* error, size_t error_size,
                bool songEvents) {
  try {
    const std::string bank = config != nullptr && config->bank_path != nullptr ? config->bank_path : "";
    const std::string voice = config != nullptr && config->voice != nullptr ? config->voice : "";
    auto sources = std::make_unique<ks::sources::PlatformSources>(ks::sources::ResolveSourceSettings(bank, voice));
    // Taken before the move below empties sources. The move passes on ownership but leaves the
    // object where it is, so the callback can still read its warnings.
    const ks::sources::PlatformSources* platform = sources.get();
    return ks::api::OpenPlayer(
        song, bytes, std::move(sources),
        [&](std::string&) {
          // Warnings don't refuse the song: with or without a handler the callback returns true.
          if (config != nullptr && config->warning != nullptr)
            for (const std::string& warning : platform->warnings()) config->warning(config->warning_user, warning.c_str());
          return true;
        },
        songEvents, error, error_size);
  } catch (const std::bad_alloc&) {
    ks::api::CopyMessage("not enough memory for the song", error, error_size);
  } catch (...) {
    ks::api::CopyMessage("the song could not be loaded", error, error_size);
  }
  return nullptr;
}

}  // namespace

extern "C" {

ks_player* ks_player_open(const void* song, size_t bytes, const ks_config* config, char* error, size_t error_size) {
  return Open(song, bytes, config, error, error_size, true);
}

ks_player* ks_player_open_channels(const void* song, size_t bytes, const ks_config* config, char* error,
                                   size_t error_size) {
  return Open(song, bytes, config, error, error_size, false);
}

const void* ks_embedded_song(size_t* bytes) {
  const auto song = ks::EmbeddedSong();
  // bytes may be null when the caller wants the data pointer alone.
  if (bytes != nullptr) *bytes = song.size();
  return song.data();
}

}  // extern "C"
