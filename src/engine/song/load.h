// Loading a song container: header, readers, the command tree and the
// objects it builds. Containers are untrusted: every read and every value
// that indexes a record is checked, and the first problem is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/memory/arena.h"
#include "engine/song/object_table.h"
#include "engine/song/sequence.h"
#include "engine/synth/synth.h"

namespace ks {

// A song reads its bank samples from the first 4 MiB of the bank file.
constexpr std::size_t kBankImageSize = 4194304;

// Load-time producers of sample data that live outside the engine (codecs,
// speech, the bank file). Without them those players stay without samples.
struct SampleSources {
  virtual ~SampleSources() = default;
  // 16-bit mono PCM at the source rate; empty when the format can't be decoded.
  virtual std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format,
                                                     std::span<const std::uint8_t> data,
                                                     std::uint32_t objectIndex) = 0;
  // 16-bit mono PCM at 44,100 Hz for a zero-terminated text.
  virtual std::vector<std::int16_t> Speak(const std::uint8_t* text) = 0;
  // The bank image (at most kBankImageSize bytes), or empty when there is none.
  virtual std::span<const std::uint8_t> BankImage() = 0;
  // The byte range of the bank a bank-sample layer asks for, before it is read.
  virtual void NoteBankRange(std::uint32_t /*offset*/, std::uint32_t /*length*/) {}
};

struct LoadError {
  std::string command;       // "CmdLayer", or "header"
  int stream = -1;           // -1 when no stream is involved
  std::uint64_t offset = 0;  // byte offset in the container
  std::string detail;        // e.g. "ends at byte 40213, 1 byte short"
  // "CmdLayer: stream 282 ends at byte 40213, 1 byte short"
  std::string Text() const;
};

struct LoadStats {
  std::uint32_t commandCounts[66] = {};
  std::uint32_t channelsConfigured = 0;  // bit c set when command 48 configured channel c
  std::uint32_t streamsInUse = 0;        // streams with a non-zero length
};

// A loaded song owns every block its commands made.
class LoadedSong {
 public:
  LoadedSong() = default;
  LoadedSong(const LoadedSong&) = delete;
  LoadedSong& operator=(const LoadedSong&) = delete;
  LoadedSong(LoadedSong&& other) noexcept;
  LoadedSong& operator=(LoadedSong&& other) noexcept;
  ~LoadedSong();

  Synth* synth = nullptr;        // the published synth (null if the song has none)
  Sequence* sequence = nullptr;  // the published sequence (null if the song has none)
  ObjectRecord* objects = nullptr;
  std::uint32_t objectCount = 0;
  LoadStats stats;

  // Load-time bookkeeping: every AlignedBlock made for this song.
  void* Allocate(std::size_t size);
  void Release(void* block);

 private:
  void FreeAll();
  std::vector<void*> blocks_;
};

struct LoadOptions {
  SampleSources* sources = nullptr;
  // The song renders in real time: the pages of its synth are written once
  // at load, so that no block waits for the system to map one on first use.
  // An offline render leaves them to be mapped as it goes, and those of the
  // parts a song never uses (channels, voices, delay lines) not at all.
  bool realTime = true;
};

// Returns false and fills error on the first problem; song then holds nothing.
bool LoadSong(std::span<const std::uint8_t> container, Arena& arena, LoadedSong& song, LoadError& error,
              const LoadOptions& options = {});

}  // namespace ks
