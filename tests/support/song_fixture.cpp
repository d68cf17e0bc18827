/*
 * Builds, loads and renders whole songs for tests. DenseSong writes a synth tree and its events
 * into a ContainerWriter and ends in FinishSong, which turns the writer into container bytes.
 * LoadOrFail turns such bytes into a LoadedSong, and RenderFrames then pulls stereo samples from
 * it block by block. Failures are reported as non-fatal expectations, so the calling test carries
 * on.
 */
#include "support/song_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/song/playback.h"
#include "engine/synth/render_layer.h"

namespace ks::test {

std::vector<std::uint8_t> FinishSong(const ContainerWriter& w) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(w.Finish(bytes, &error)) << error;
  return bytes;
}

TestArena::TestArena() { ArenaInit(arena, 1 << 22); }
TestArena::~TestArena() { ArenaFree(arena); }

bool LoadOrFail(std::span<const std::uint8_t> container, LoadedSong& song) {
  // The scratch arena is freed on return, before the caller uses the song.
  TestArena scratch;
  LoadError error;
  const bool ok = LoadSong(container, scratch.arena, song, error);
  EXPECT_TRUE(ok) << error.Text();
  return ok;
}

Stereo RenderFrames(LoadedSong& song, std::uint32_t frames) {
  Stereo out;
  out.left.assign(frames, 0.0f);
  out.right.assign(frames, 0.0f);
  // A song without a synth or a sequence gives silence of the full length, not empty buffers.
  if (song.synth == nullptr || song.sequence == nullptr) return out;
  for (std::uint32_t done = 0; done < frames; done += kMaxBlock) {
    // The last block takes what is left: with blocks of 256, 600 frames go as 256, 256 and 88.
    const std::uint32_t c = std::min(kMaxBlock, frames - done);
    RenderSongFrames(*song.synth, *song.sequence, out.left.data() + done, out.right.data() + done, c);
  }
  return out;
}

std::vector<std::uint8_t> DenseSong(bool effects) {
  ContainerWriter w;
  BeginSynth(w, 1.0f);
  for (int ch = 0; ch < 16; ++ch) {
    ChannelSettings channel;
    channel.polyphony = 8;
    channel.pan = float(ch) / 15.0f;
    channel.volume = 0.1f;
    BeginChannel(w, ch, channel);
    if (effects) {
      BeginChannelFilter(w, 0.6f, 0.4f, 0);
      w.End();
      BeginChorus(w, 0.2f, 0.4f, 0.4f);
      w.End();
      BeginEchoDelay(w, 0.3f, 0.4f, 0.3f);
      w.End();
      BeginDistortion(w, 3, 0.5f);
      w.End();
      BeginVocoder(w, 0.4f, 0.1f);
      w.End();
      BeginReverb(w, 0.3f, 0.6f, 0.5f, 0.2f);
      w.End();
    }
    BeginPatch(w, 0);
    for (int layer = 0; layer < 2; ++layer) {
      LayerSettings s;
      s.type = layer == 0 ? 2 : 0;
      s.oscOn[0] = s.oscOn[1] = s.oscOn[2] = 1;
      s.attack = 0.9f;
      s.sustain = 0.6f;
      s.layerGain = 0.2f;
      s.tremoloOn = 1;
      s.tremoloRate = 300;
      s.vibratoOn = 1;
      s.vibratoWave = 0;
      s.vibratoDepth = 0.02f;
      s.filterMode = 2;
      BeginLayer(w, layer, s);
      w.End();
    }
    w.End();  // patch
    w.End();  // channel
  }
  w.End();  // synth
  std::vector<TimedEvent> events;
  for (int ch = 0; ch < 16; ++ch) {
    for (int v = 0; v < 8; ++v) {
      // Notes in a channel lie 5 apart, so its eight never coincide: channel 3 gets 39, 44 and so
      // on up to 74. The highest note overall is 75.
      const auto note = static_cast<std::uint8_t>(36 + 5 * v + ch % 5);
      events.push_back({0, static_cast<std::uint8_t>(ch), 0x90, note, 100});
      events.push_back({1000000, static_cast<std::uint8_t>(ch), 0x80, note, 0});
    }
  }
  std::string error;
  EXPECT_TRUE(WriteSequence(w, 1.0, events, &error)) << error;
  w.End();
  return FinishSong(w);
}

}  // namespace ks::test
