// Small broken song containers, each with the report the loader must give,
// shared by the loader's tests and the program's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/song/load.h"
#include "support/container_writer.h"

namespace ks::test {

struct BrokenSong {
  const char* name;
  std::vector<std::uint8_t> bytes;
  LoadError expected;
};

std::vector<BrokenSong> BrokenSongs();

// A minimal valid song: one synth, channel, patch and layer.
std::vector<std::uint8_t> ValidSong();

// Where each stream of a container lies, from its header.
struct Layout {
  std::uint32_t start[kStreamCount] = {};
  std::uint32_t end[kStreamCount] = {};
  std::size_t size = 0;
};
Layout LayoutOf(const std::vector<std::uint8_t>& bytes);

// Helpers for writing small containers.
std::vector<std::uint8_t> Finished(const ContainerWriter& w);
void Ends(ContainerWriter& w, int n);
void OpenPatch(ContainerWriter& w);
void BeginSequence(ContainerWriter& w, double samplesPerTick, const std::vector<std::uint32_t>& deltas);
void NoteOns(ContainerWriter& w, std::uint32_t n, std::uint32_t d);

}  // namespace ks::test
