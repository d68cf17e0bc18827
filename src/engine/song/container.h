// The song container: a 1,316-byte header and 329 byte streams, each read
// front to back through its own cursor by the reader its header names.
// Everything here works on one LoaderState, which also records the first
// problem found; after that every read fails and loading unwinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/song/commands.h"
#include "engine/song/load.h"
#include "engine/song/object_table.h"
#include "engine/song/schema.h"

namespace ks {

constexpr std::size_t kReaderKindsOffset = 658;
constexpr std::size_t kElementTypesOffset = 987;
constexpr std::uint32_t kDeltaTableSize = kMaxDeltaTable;
constexpr int kMaxNesting = 64;

struct LoaderState {
  // The container and where each stream lies in it (offsets from its start).
  std::span<const std::uint8_t> container;
  std::uint32_t streamStart[kStreamCount] = {};
  std::uint32_t streamEnd[kStreamCount] = {};
  std::uint32_t cursor[kStreamCount] = {};
  std::uint32_t valueOffset[kStreamCount] = {};  // where the last value read from each stream began
  std::uint8_t readerKinds[kStreamCount] = {};
  std::uint8_t elementTypes[kStreamCount] = {};

  // Objects made so far; references may only point at these.
  ObjectRecord* objects = nullptr;
  std::uint32_t objectCount = 0;

  // The first problem; once set, every read fails.
  const char* command = "header";
  bool failed = false;
  LoadError error;

  // Interpreter.
  LoadedSong* song = nullptr;
  Arena* arena = nullptr;
  const LoadOptions* options = nullptr;
  std::span<const std::uint8_t> bankImage;
  int depth = 0;
  bool buildingSynth = false;     // a synth block is being configured
  bool buildingSequence = false;  // a sequence block is being filled
  std::uint32_t codeOffset = 0;      // where the running command's code was read
  std::uint32_t argumentOffset = 0;  // where the running command's argument was read

  // Sequence building, shared by every event list of the load.
  std::uint32_t samplesPerTickWords[2] = {};  // low word first, an IEEE double
  std::uint32_t currentChannel = 0;
  std::uint32_t controllerCounter = 0;
  std::uint32_t deltaTable[kDeltaTableSize] = {};
  std::uint32_t deltaCount = 0;  // entries the last delta table set
};

// "1 byte", "3 bytes": for error details.
std::string CountOf(std::uint64_t n, const char* noun, const char* plural = nullptr);

// Records a problem (only the first one counts) under the running command.
void Fail(LoaderState& state, int stream, std::uint64_t offset, std::string detail);

// Checks the header and sets every cursor to the start of its stream.
bool ParseContainerHeader(LoaderState& state, std::span<const std::uint8_t> container);

// Copies n bytes from the stream's cursor; fails when the stream is short.
bool TakeBytes(LoaderState& state, int stream, std::size_t n, void* destination);
// Fails, without moving the cursor, unless n more bytes are in the stream.
bool HasBytes(LoaderState& state, int stream, std::size_t n);

// One value by the stream's reader: returns the bytes produced (0 to 24;
// a reference fills one pointer-sized slot), or -1 when the read failed.
int ReadValue(LoaderState& state, int stream, void* destination);
// ReadValue for each listed stream, the destination advancing by what each
// produced. Returns the total, or -1 when a read failed.
int ReadRows(LoaderState& state, void* destination, std::span<const int> streams);

// Reads for command fields: the stream's reader must suit the field's kind
// (integer, float or reference), so every value fills exactly one field.
bool ReadField(LoaderState& state, int stream, void* field);
// Consecutive 4-byte integer or float fields of a record, one per stream.
bool ReadFields(LoaderState& state, void* firstField, std::span<const int> streams);

}  // namespace ks
