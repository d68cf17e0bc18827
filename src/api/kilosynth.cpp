// The C interface: a player is a loaded song with its sample sources, played
// by the engine's song player.
#include "kilosynth.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "embedded_song.h"
#include "engine/memory/arena.h"
#include "engine/song/load.h"
#include "engine/song/playback.h"
#include "engine/song/song_player.h"
#include "sources/platform_sources.h"

namespace {

void CopyMessage(const std::string& message, char* error, std::size_t size) {
  if (error == nullptr || size == 0) return;
  const std::size_t n = std::min(message.size(), size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

}  // namespace

struct ks_player {
  explicit ks_player(ks::sources::SourceSettings settings) : sources(std::move(settings)) {}

  // Bank samples play from the sources' bank image: they live as long as the song.
  ks::sources::PlatformSources sources;
  ks::LoadedSong song;
  std::unique_ptr<ks::SongPlayer> player;  // made once the song is loaded
};

namespace {

ks_player* Open(const void* song, size_t bytes, const ks_config* config, char* error, size_t error_size,
                bool songEvents) {
  try {
    if (song == nullptr && bytes != 0) {
      CopyMessage("no song bytes given", error, error_size);
      return nullptr;
    }
    const std::string bank = config != nullptr && config->bank_path != nullptr ? config->bank_path : "";
    const std::string voice = config != nullptr && config->voice != nullptr ? config->voice : "";
    auto player = std::make_unique<ks_player>(ks::sources::ResolveSourceSettings(bank, voice));

    ks::Arena arena;
    if (!ks::ArenaInit(arena)) {
      CopyMessage("failed to init memory handler", error, error_size);
      return nullptr;
    }
    ks::LoadError loadError;
    ks::LoadOptions options;
    options.sources = &player->sources;
    const auto* data = static_cast<const std::uint8_t*>(song);
    const bool loaded = ks::LoadSong({data, bytes}, arena, player->song, loadError, options);
    ks::ArenaFree(arena);
    if (!loaded) {
      CopyMessage(loadError.Text(), error, error_size);
      return nullptr;
    }
    if (config != nullptr && config->warning != nullptr)
      for (const std::string& warning : player->sources.warnings()) config->warning(config->warning_user, warning.c_str());
    if (!songEvents) player->song.sequence = nullptr;
    player->player = std::make_unique<ks::SongPlayer>(player->song);
    CopyMessage("", error, error_size);
    return player.release();
  } catch (const std::bad_alloc&) {
    CopyMessage("not enough memory for the song", error, error_size);
  } catch (const std::exception& e) {
    CopyMessage(e.what(), error, error_size);
  } catch (...) {
    CopyMessage("the song could not be loaded", error, error_size);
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
  if (bytes != nullptr) *bytes = song.size();
  return song.data();
}

size_t ks_player_render_f32(ks_player* player, float* interleaved_stereo, size_t frames) {
  if (player == nullptr || interleaved_stereo == nullptr) return 0;
  player->player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    float* out = interleaved_stereo + 2 * at;
    for (std::uint32_t i = 0; i < n; ++i) {
      out[2 * i] = left[i];
      out[2 * i + 1] = right[i];
    }
  });
  return frames;
}

size_t ks_player_render_i16(ks_player* player, int16_t* interleaved_stereo, size_t frames) {
  if (player == nullptr || interleaved_stereo == nullptr) return 0;
  player->player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    std::int16_t* out = interleaved_stereo + 2 * at;
    for (std::uint32_t i = 0; i < n; ++i) {
      out[2 * i] = ks::ToPcm16(left[i]);
      out[2 * i + 1] = ks::ToPcm16(right[i]);
    }
  });
  return frames;
}

namespace {

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

void Send(ks_player* player, int kind, int channel, int data1, int data2) {
  if (player == nullptr || !InRange(channel, 0, 15) || !InRange(data1, 0, 127) || !InRange(data2, 0, 127)) return;
  player->player->Send({static_cast<std::uint8_t>(kind | channel), static_cast<std::uint8_t>(data1),
                        static_cast<std::uint8_t>(data2)});
}

}  // namespace

void ks_player_note_on(ks_player* player, int channel, int note, int velocity) {
  Send(player, 0x90, channel, note, velocity);
}

void ks_player_note_off(ks_player* player, int channel, int note) { Send(player, 0x80, channel, note, 0); }

void ks_player_controller(ks_player* player, int channel, int controller, int value) {
  Send(player, 0xB0, channel, controller, value);
}

uint64_t ks_player_position(const ks_player* player) { return player != nullptr ? player->player->position() : 0; }

int ks_player_finished(const ks_player* player) { return player != nullptr && player->player->Finished() ? 1 : 0; }

void ks_player_close(ks_player* player) { delete player; }

}  // extern "C"
