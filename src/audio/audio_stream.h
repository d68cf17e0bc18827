// The one-second looping output buffer and its refill. The device side plays
// the ring from the play cursor and moves the cursor on in whole frames; the
// render side writes new audio into the part played since its last refill,
// just behind the cursor, where it is heard one lap (one second) later.
//
// Nothing here knows about the sound device: the device layer calls
// PlayStream from its callback and RefillStream from the render thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/song/song_player.h"

namespace ks {

constexpr std::uint32_t kStreamRate = 44100;
constexpr std::uint32_t kStreamFrameBytes = 4;  // two 16-bit samples, left first
constexpr std::uint32_t kStreamBytes = kStreamRate * kStreamFrameBytes;  // 176,400: one second

// What the renderer plays. The main thread publishes each field with one
// store (the song's player, then playing); the renderer reads them without
// the render lock and writes silence until both are set.
struct PlaybackSource {
  std::atomic<SongPlayer*> player{nullptr};
  std::atomic<bool> playing{false};
  // Set by the renderer once the song has ended and its sound died away
  // (the rule `render` stops by); the ring still holds up to a second of it.
  mutable std::atomic<bool> finished{false};
};

struct AudioStream {
  std::uint8_t* buffer = nullptr;  // kStreamBytes of interleaved little-endian PCM
  std::uint32_t size = 0;
  // Up to where new audio has been written: the play cursor as the last
  // refill read it. Stored with release so that the device side, which loads
  // it before copying, sees every byte a finished refill wrote.
  std::atomic<std::uint32_t> writePosition{0};
  std::uint32_t sampleRate = 0;
  std::uint32_t stereo = 0;
  // Where the device reads next; only the device side moves it.
  std::atomic<std::uint32_t> playCursor{0};
};

// Sets the fields for the one-second stereo ring at storage (kStreamBytes)
// and fills it with silence. Both cursors start at 0.
void CreateStreamBuffer(AudioStream& stream, std::uint8_t* storage);

// Bytes the device has played since position, and the play cursor read.
std::uint32_t BytesPlayedSince(const AudioStream& stream, std::uint32_t position, std::uint32_t& playCursor);

// Writes frames of 16-bit stereo at destination: silence unless a player and
// playing are both published, else the song's next frames, exactly as
// `kilosynth render` writes them (the player renders whole blocks and keeps
// what a refill leaves for the next one).
void RenderFrames(const PlaybackSource& source, std::uint8_t* destination, std::uint32_t frames);

// Renders the ring region played since the last refill (in two parts when it
// wraps past the end) and moves the write position up to the play cursor.
// Call with the render lock held.
void RefillStream(AudioStream& stream, const PlaybackSource& source);

// Device side: copies bytes out of the ring from the play cursor, wrapping at
// the end, and moves the cursor past them. Never renders, waits or allocates.
void PlayStream(AudioStream& stream, std::uint8_t* out, std::uint32_t bytes);

// Sets playing; returns false (changing nothing) when it was already set.
bool StartPlayback(PlaybackSource& source);

}  // namespace ks
