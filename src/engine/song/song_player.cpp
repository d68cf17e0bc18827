/*
 * Renders a song block by block and counts the frames handed out, whose position and trailing
 * silence decide when it has ended.
 */
#include "engine/song/song_player.h"

#include "engine/synth/dispatch.h"
#include "engine/synth/mix.h"

namespace ks {

void LiveEventQueue::Send(LiveEvent event) {
  const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
  // Unsigned subtraction gives the number waiting even after the counters wrap: tail 2 and head
  // 4294967294 make 4.
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return;
  events_[tail % kCapacity] = event;
  // The release store comes after the slot is written, so a reader that sees the new tail also
  // sees the event.
  tail_.store(tail + 1, std::memory_order_release);
}

SongPlayer::SongPlayer(LoadedSong& song) : song_(song) {
  if (song.sequence != nullptr && song.sequence->count > 0)
    lastEvent_ = song.sequence->events[song.sequence->count - 1].time;
}

bool SongPlayer::Finished() const { return position_ >= lastEvent_ + kMaxTail || SilenceEnded(); }

void SongPlayer::RenderBlock() {
  if (song_.synth == nullptr) {
    std::fill(left_, left_ + kMaxBlock, 0.0f);
    std::fill(right_, right_ + kMaxBlock, 0.0f);
  } else {
    Synth& synth = *song_.synth;
    AdvanceSequence(song_.sequence != nullptr ? *song_.sequence : noEvents_, synth, kMaxBlock);
    live_.TakeAll([&](LiveEvent e) { DispatchEvent(synth, e.status, e.data1, e.data2); });
    RenderSynthOn(threads_, synth, left_, right_, kMaxBlock);
  }
  used_ = 0;
}

void SongPlayer::HandedOut(std::uint32_t n) {
  // Only the silence after the last audible frame counts.
  const std::uint32_t loud = AudibleEnd(left_ + used_, right_ + used_, n);
  // With n = 256 and the last audible frame at index 99, loud is 100 and the count restarts at
  // 156.
  silentFrames_ = loud > 0 ? n - loud : silentFrames_ + n;
  used_ += n;
  position_ += n;
  // Without this, a long rest just before the last event would end the song as soon as that event
  // had passed.
  if (used_ == kMaxBlock && silentFrames_ >= kSilenceToStop && position_ <= lastEvent_) silentFrames_ = 0;
}

}  // namespace ks
