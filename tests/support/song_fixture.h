// Shared helpers for tests that build, load and render whole songs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/memory/arena.h"
#include "engine/song/load.h"
#include "support/container_writer.h"

namespace ks::test {

// The container bytes of a finished writer; fails the test when it can't finish.
std::vector<std::uint8_t> FinishSong(const ContainerWriter& w);

// An arena sized for tests, freed with the fixture.
struct TestArena {
  TestArena();
  ~TestArena();
  Arena arena;
};

// Loads a container; fails the test (and returns false) when it is refused.
bool LoadOrFail(std::span<const std::uint8_t> container, LoadedSong& song);

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// Renders frames of a loaded song in blocks of 256 from sample 0, each block
// preceded by the sequencer, as the player does.
Stereo RenderFrames(LoadedSong& song, std::uint32_t frames);

// The dense song the benchmark and the allocation test use: 16 channels of
// 8 sounding voices, two layers of four oscillators each, layer filters and
// both LFOs on. With effects set, every channel also enables all six effects.
std::vector<std::uint8_t> DenseSong(bool effects);

}  // namespace ks::test
