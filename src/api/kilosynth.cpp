// The C interface: a player is a loaded song with its sample sources, the
// block being handed out and a queue of live events.
#include "kilosynth.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "embedded_song.h"
#include "engine/memory/arena.h"
#include "engine/song/load.h"
#include "engine/song/playback.h"
#include "engine/synth/dispatch.h"
#include "engine/synth/mix.h"
#include "engine/synth/render_layer.h"
#include "sources/platform_sources.h"

namespace {

struct LiveEvent {
  std::uint8_t status, data1, data2;
};

// One thread sends, the render thread takes: a ring with a position for each.
class LiveEvents {
 public:
  void Send(LiveEvent event) {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return;  // full: dropped
    events_[tail % kCapacity] = event;
    tail_.store(tail + 1, std::memory_order_release);
  }
  template <typename Apply>
  void TakeAll(Apply apply) {
    const std::uint32_t tail = tail_.load(std::memory_order_acquire);
    std::uint32_t head = head_.load(std::memory_order_relaxed);
    for (; head != tail; ++head) apply(events_[head % kCapacity]);
    head_.store(head, std::memory_order_release);
  }

 private:
  static constexpr std::uint32_t kCapacity = 256;
  LiveEvent events_[kCapacity];
  std::atomic<std::uint32_t> head_{0}, tail_{0};
};

void CopyMessage(const std::string& message, char* error, std::size_t size) {
  if (error == nullptr || size == 0) return;
  const std::size_t n = std::min(message.size(), size - 1);
  std::memcpy(error, message.data(), n);
  error[n] = '\0';
}

bool Silent(float left, float right) { return ks::ToPcm16(left) == 0 && ks::ToPcm16(right) == 0; }

}  // namespace

struct ks_player {
  explicit ks_player(ks::sources::SourceSettings settings) : sources(std::move(settings)) {}

  // Bank samples play from the sources' bank image: they live as long as the song.
  ks::sources::PlatformSources sources;
  ks::LoadedSong song;
  ks::Sequence noEvents{};
  LiveEvents live;
  float left[ks::kMaxBlock];
  float right[ks::kMaxBlock];
  std::uint32_t handedOut = ks::kMaxBlock;  // frames of the block already rendered out
  std::uint64_t position = 0;
  std::uint64_t lastEvent = 0;
  std::uint64_t silentFrames = 0;  // trailing frames of 16-bit silence handed out

  void RenderBlock() {
    if (song.synth == nullptr) {
      std::fill(left, left + ks::kMaxBlock, 0.0f);
      std::fill(right, right + ks::kMaxBlock, 0.0f);
    } else {
      ks::Sequence& sequence = song.sequence != nullptr ? *song.sequence : noEvents;
      ks::AdvanceSequence(sequence, *song.synth, ks::kMaxBlock);
      live.TakeAll([&](LiveEvent e) { ks::DispatchEvent(*song.synth, e.status, e.data1, e.data2); });
      ks::RenderSynth(*song.synth, left, right, ks::kMaxBlock);
    }
    handedOut = 0;
  }

  // Hands out up to frames frames of the current block (rendering the next
  // one when it is used up) through put(left, right, count).
  template <typename Put>
  std::size_t Render(std::size_t frames, Put put) {
    std::size_t done = 0;
    while (done < frames) {
      if (handedOut == ks::kMaxBlock) RenderBlock();
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, ks::kMaxBlock - handedOut));
      for (std::uint32_t i = handedOut; i < handedOut + n; ++i)
        silentFrames = Silent(left[i], right[i]) ? silentFrames + 1 : 0;
      put(left + handedOut, right + handedOut, done, n);
      handedOut += n;
      done += n;
    }
    position += frames;
    return frames;
  }
};

extern "C" {

ks_player* ks_player_open(const void* song, size_t bytes, const ks_config* config, char* error, size_t error_size) {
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
    if (player->song.sequence != nullptr && player->song.sequence->count > 0)
      player->lastEvent = player->song.sequence->events[player->song.sequence->count - 1].time;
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

const void* ks_embedded_song(size_t* bytes) {
  const auto song = ks::EmbeddedSong();
  if (bytes != nullptr) *bytes = song.size();
  return song.data();
}

size_t ks_player_render_f32(ks_player* player, float* interleaved_stereo, size_t frames) {
  if (player == nullptr || interleaved_stereo == nullptr) return 0;
  return player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    float* out = interleaved_stereo + 2 * at;
    for (std::uint32_t i = 0; i < n; ++i) {
      out[2 * i] = left[i];
      out[2 * i + 1] = right[i];
    }
  });
}

size_t ks_player_render_i16(ks_player* player, int16_t* interleaved_stereo, size_t frames) {
  if (player == nullptr || interleaved_stereo == nullptr) return 0;
  return player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    std::int16_t* out = interleaved_stereo + 2 * at;
    for (std::uint32_t i = 0; i < n; ++i) {
      out[2 * i] = ks::ToPcm16(left[i]);
      out[2 * i + 1] = ks::ToPcm16(right[i]);
    }
  });
}

namespace {

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

void Send(ks_player* player, int kind, int channel, int data1, int data2) {
  if (player == nullptr || !InRange(channel, 0, 15) || !InRange(data1, 0, 127) || !InRange(data2, 0, 127)) return;
  player->live.Send({static_cast<std::uint8_t>(kind | channel), static_cast<std::uint8_t>(data1),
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

uint64_t ks_player_position(const ks_player* player) { return player != nullptr ? player->position : 0; }

int ks_player_finished(const ks_player* player) {
  if (player == nullptr) return 0;
  if (player->position >= player->lastEvent + ks::kMaxTail) return 1;
  return player->position > player->lastEvent && player->silentFrames >= ks::kSilenceToStop ? 1 : 0;
}

void ks_player_close(ks_player* player) { delete player; }

}  // extern "C"
