// The C interface: a player is a loaded song with its sample sources, played
// by the engine's song player. This part needs nothing but the engine, so a
// WebAssembly build takes it as it is; platform_player.cpp adds the players
// whose sources are the platform's codecs, speech and bank file.
#include "api/player.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/memory/arena.h"
#include "engine/song/playback.h"
#include "engine/song/resolved_samples.h"

namespace ks::api {

// Turns song bytes into a playable object and forwards C calls to it. Opening loads the song
// through a temporary arena, runs an optional check on the result and only then builds the
// SongPlayer; a failure gives null and a message instead of an exception. Render calls get their
// audio piece by piece through a callback that interleaves it, and live events pass one shared
// range check before being packed into MIDI bytes.
void CopyMessage(const std::string& message, char* error, std::size_t size) {
  if (error == nullptr || size == 0) return;
  // One byte is reserved for the terminator: a 300-character message in a 256-byte buffer keeps
  // 255 characters. Size 0 has to return earlier, because size - 1 would wrap around.
  const std::size_t n = std::min(message.size(), size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

ks_player* OpenPlayer(const void* song, std::size_t bytes, std::unique_ptr<SampleSources> sources,
                      const AfterLoad& afterLoad, bool songEvents, char* error, std::size_t error_size) {
  try {
    // A null song with zero bytes gets past this test and is left for LoadSong to judge.
    if (song == nullptr && bytes != 0) {
      CopyMessage("no song bytes given", error, error_size);
      return nullptr;
    }
    auto player = std::make_unique<ks_player>();
    // The player takes the sources before loading, so the raw pointers held by options and by the
    // afterLoad check stay valid.
    player->sources = std::move(sources);

    Arena arena;
    if (!ArenaInit(arena)) {
      CopyMessage("failed to init memory handler", error, error_size);
      return nullptr;
    }
    LoadError loadError;
    LoadOptions options;
    options.sources = player->sources.get();
    const auto* data = static_cast<const std::uint8_t*>(song);
    const bool loaded = LoadSong({data, bytes}, arena, player->song, loadError, options);
    // Playback starts after this point, so nothing in the loaded song may still depend on the
    // arena.
    ArenaFree(arena);
    if (!loaded) {
      CopyMessage(loadError.Text(), error, error_size);
      return nullptr;
    }
    std::string problem;
    if (afterLoad && !afterLoad(problem)) {
      CopyMessage(problem, error, error_size);
      return nullptr;
    }
    // Must happen before SongPlayer is built from the song. The synth and its channel settings
    // stay as loaded.
    if (!songEvents) player->song.sequence = nullptr;
    player->player = std::make_unique<SongPlayer>(player->song);
    // Success leaves an empty string, so the caller never reads an uninitialised buffer.
    CopyMessage("", error, error_size);
    // Ownership passes to the C caller, who gives it back through ks_player_close.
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

}  // namespace ks::api

extern "C" {

ks_player* ks_player_open_resolved(const void* song, size_t bytes, const void* samples, size_t samples_bytes,
                                   char* error, size_t error_size) {
  try {
    if (samples == nullptr && samples_bytes != 0) {
      ks::api::CopyMessage("no sample data given", error, error_size);
      return nullptr;
    }
    ks::ResolvedSamples read;
    std::string problem;
    if (!ks::ReadResolvedSamples({static_cast<const std::uint8_t*>(samples), samples_bytes}, read, problem)) {
      ks::api::CopyMessage("sample data: " + problem, error, error_size);
      return nullptr;
    }
    auto sources = std::make_unique<ks::ResolvedSources>(std::move(read));
    // Taken before the move below empties the unique_ptr; moving it transfers ownership but leaves
    // the object at the same address.
    const ks::ResolvedSources* resolved = sources.get();
    return ks::api::OpenPlayer(
        song, bytes, std::move(sources),
        [resolved](std::string& problem) {
          // Only meaningful once LoadSong has run with these sources, hence a check after loading
          // rather than before.
          if (resolved->Matched()) return true;
          problem = "sample data: made for another song";
          return false;
        },
        true, error, error_size);
  } catch (const std::bad_alloc&) {
    ks::api::CopyMessage("not enough memory for the sample data", error, error_size);
  } catch (...) {
    ks::api::CopyMessage("the sample data could not be read", error, error_size);
  }
  return nullptr;
}

size_t ks_player_render_f32(ks_player* player, float* interleaved_stereo, size_t frames) {
  if (player == nullptr || interleaved_stereo == nullptr) return 0;
  player->player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    // `at` counts frames from the start of this call, and each frame takes two floats: at 256 with
    // n 44 fills indices 512 to 599.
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
    ks::ToPcm16Frames(left, right, n, interleaved_stereo + 2 * at);
  });
  return frames;
}

namespace {

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

void Send(ks_player* player, int kind, int channel, int data1, int data2) {
  // Out-of-range events are dropped silently. The channel limit also protects the status byte:
  // 0x90 with channel 3 gives 0x93, while channel 16 would alter the event kind.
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

// A null player reports 0, so a loop waiting for 1 must first check that opening succeeded.
int ks_player_finished(const ks_player* player) { return player != nullptr && player->player->Finished() ? 1 : 0; }

// Deleting null does nothing. No other thread may still be sending events to the player.
void ks_player_close(ks_player* player) { delete player; }

}  // extern "C"
