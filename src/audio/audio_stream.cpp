/*
 * Passes rendered audio through a looping byte ring from a render thread to a device callback.
 * RefillStream renders over the bytes played since its last visit and moves the write position up
 * to the play cursor, while PlayStream copies onward from that cursor. Once running, each side
 * moves only its own position. RenderFrames also works without the ring, on any buffer of whole
 * frames.
 */
#include "audio/audio_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/song/playback.h"
#include "engine/synth/render_layer.h"

namespace ks {
namespace {

// Low byte first, whatever the host's byte order: -2 is 0xFFFE and is stored as FE FF.
void PutSample(std::uint8_t* at, std::int16_t sample) {
  const auto bits = static_cast<std::uint16_t>(sample);
  at[0] = static_cast<std::uint8_t>(bits & 0xFF);
  at[1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace

// Storage must hold kStreamBytes and outlive the stream's use of it. The zeros play as silence
// until the first refill.
void CreateStreamBuffer(AudioStream& stream, std::uint8_t* storage) {
  stream.buffer = storage;
  stream.size = kStreamBytes;
  stream.writePosition.store(0, std::memory_order_relaxed);
  stream.sampleRate = kStreamRate;
  stream.stereo = 1;
  stream.playCursor.store(0, std::memory_order_relaxed);
  std::memset(storage, 0, kStreamBytes);
}

std::uint32_t BytesPlayedSince(const AudioStream& stream, std::uint32_t position, std::uint32_t& playCursor) {
  playCursor = stream.playCursor.load(std::memory_order_acquire);
  // Signed, so a wrapped cursor shows as negative: in a 100-byte ring, position 92 and cursor 8
  // give -84, then 16. A full lap looks like 0, so refills must come more often than that.
  std::int64_t d = std::int64_t(playCursor) - std::int64_t(position);
  if (d < 0) d += stream.size;
  if (d < 0) d = 0;
  return static_cast<std::uint32_t>(d);
}

void RenderFrames(const PlaybackSource& source, std::uint8_t* destination, std::uint32_t frames) {
  // Silence first, for the early return and for frames the player does not deliver.
  std::memset(destination, 0, std::size_t(frames) * kStreamFrameBytes);
  SongPlayer* player = source.player.load(std::memory_order_acquire);
  if (player == nullptr || !source.playing.load(std::memory_order_acquire)) return;
  player->Render(frames, [&](const float* left, const float* right, std::size_t at, std::uint32_t n) {
    std::uint8_t* out = destination + at * kStreamFrameBytes;
    for (std::uint32_t i = 0; i < n; ++i, out += kStreamFrameBytes) {
      PutSample(out, ToPcm16(left[i]));
      PutSample(out + 2, ToPcm16(right[i]));
    }
  });
  if (player->Finished()) source.finished.store(true, std::memory_order_release);
}

void RefillStream(AudioStream& stream, const PlaybackSource& source) {
  const std::uint32_t position = stream.writePosition.load(std::memory_order_relaxed);
  std::uint32_t playCursor = 0;
  const std::uint32_t d = BytesPlayedSince(stream, position, playCursor);
  if (d == 0) return;
  // Splits at the ring's end: with size 100, position 92 and d 16, 8 bytes go to the end and 8 to
  // the start.
  const std::uint32_t bytes1 = std::min(d, stream.size - position);
  const std::uint32_t bytes2 = d - bytes1;
  // A trailing part-frame is left as it was; the cursor moves in whole frames.
  RenderFrames(source, stream.buffer + position, bytes1 / kStreamFrameBytes);
  if (bytes2 != 0) RenderFrames(source, stream.buffer, bytes2 / kStreamFrameBytes);
  stream.writePosition.store(playCursor, std::memory_order_release);
}

void PlayStream(AudioStream& stream, std::uint8_t* out, std::uint32_t bytes) {
  // Pairs with the release in RefillStream: every byte of a finished refill
  // is visible before it is copied out.
  (void)stream.writePosition.load(std::memory_order_acquire);
  if (stream.buffer == nullptr || stream.size == 0) {
    std::memset(out, 0, bytes);
    return;
  }
  // Whole frames only, so the channels stay aligned: of 10 bytes, 8 are copied and 2 zeroed.
  const std::uint32_t whole = bytes / kStreamFrameBytes * kStreamFrameBytes;
  std::uint32_t cursor = stream.playCursor.load(std::memory_order_relaxed);
  for (std::uint32_t done = 0; done < whole;) {
    const std::uint32_t n = std::min(whole - done, stream.size - cursor);
    std::memcpy(out + done, stream.buffer + cursor, n);
    done += n;
    cursor += n;
    if (cursor == stream.size) cursor = 0;
  }
  std::memset(out + whole, 0, bytes - whole);
  // Published after the copying, because a refill may overwrite everything behind the cursor.
  stream.playCursor.store(cursor, std::memory_order_release);
}

// False means playback had already begun, and the caller then leaves the device alone.
bool StartPlayback(PlaybackSource& source) {
  if (source.playing.load(std::memory_order_acquire)) return false;
  source.playing.store(true, std::memory_order_release);
  return true;
}

}  // namespace ks
