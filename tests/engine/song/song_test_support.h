// Shared pieces of the song loader tests: a sample source that records what
// it is asked, and a fixture that loads containers built with the writer.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/memory/arena.h"
#include "engine/song/container.h"
#include "engine/song/load.h"
#include "support/container_writer.h"

namespace ks::test {

inline std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

struct RecordingSources : SampleSources {
  std::vector<std::int16_t> decoded;  // what every DecodeCompressed returns
  std::vector<std::int16_t> speech;   // what every Speak returns
  std::vector<std::uint8_t> bank;     // the bank image

  std::vector<const std::uint8_t*> formatAddresses;
  std::vector<std::vector<std::uint8_t>> formats;
  std::vector<std::vector<std::uint8_t>> datas;
  std::vector<std::uint32_t> objectIndices;
  std::vector<std::string> texts;
  int bankRequests = 0;

  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format,
                                             std::span<const std::uint8_t> data,
                                             std::uint32_t objectIndex) override {
    formatAddresses.push_back(format.data());
    formats.emplace_back(format.begin(), format.end());
    datas.emplace_back(data.begin(), data.end());
    objectIndices.push_back(objectIndex);
    return decoded;
  }
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override {
    texts.emplace_back(reinterpret_cast<const char*>(text));
    return speech;
  }
  std::span<const std::uint8_t> BankImage() override {
    ++bankRequests;
    return bank;
  }
};

class SongTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kTestArenaSize = 1 << 20;

  void SetUp() override { ASSERT_TRUE(ArenaInit(arena_, kTestArenaSize)); }
  void TearDown() override { ArenaFree(arena_); }

  std::vector<std::uint8_t> Bytes(const ContainerWriter& w) {
    std::vector<std::uint8_t> bytes;
    std::string why;
    EXPECT_TRUE(w.Finish(bytes, &why)) << why;
    return bytes;
  }

  bool Load(std::span<const std::uint8_t> bytes, SampleSources* sources = nullptr) {
    LoadOptions options;
    options.sources = sources;
    error_ = LoadError{};
    return LoadSong(bytes, arena_, song_, error_, options);
  }

  bool Load(const ContainerWriter& w, SampleSources* sources = nullptr) {
    bytes_ = Bytes(w);
    return Load(bytes_, sources);
  }

  // A loaded song's synth or a failed test.
  Synth& LoadedSynth() {
    EXPECT_NE(song_.synth, nullptr);
    return *song_.synth;
  }

  Arena arena_;
  std::vector<std::uint8_t> bytes_;
  LoadedSong song_;
  LoadError error_;
};

// A loader state over a container, for reading streams directly.
inline std::unique_ptr<LoaderState> ParsedState(const std::vector<std::uint8_t>& bytes) {
  auto state = std::make_unique<LoaderState>();
  EXPECT_TRUE(ParseContainerHeader(*state, bytes)) << state->error.Text();
  state->command = "test";
  return state;
}

}  // namespace ks::test
