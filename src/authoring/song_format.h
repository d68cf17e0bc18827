// What the text form needs to know about the container: how many bytes one
// value of a stream takes under its reader kind and element type, the
// commands' YAML names and the parameters each reads in order.
#pragma once

#include <cstdint>
#include <span>

#include "engine/song/schema.h"

namespace ks::authoring {

// One stored element as read for a field: its raw bytes as a number.
struct Element {
  std::uint32_t raw = 0;
  std::uint32_t width = 0;  // 0: the stream's format reads nothing for this field
};

// Bytes one field value takes from a stream under the given format (0 when
// the reader stores nothing or reads a zero-width element).
std::uint32_t FieldWidth(int stream, StreamFormat format);
// Whether an integer stream's elements are sign-extended (reader kind 2).
bool IsSignedRead(StreamFormat format);
// The scale of a float element type that stores a scaled integer, or 0.
double FloatScale(std::uint8_t elementType);

struct ParamInfo {
  const char* name;
  int stream;
  double defaultValue;
  // Inclusive limits the loader enforces on the value, checked with the
  // value's position; ignored when min > max.
  std::int64_t min = 1;
  std::int64_t max = 0;
};

// The record parameters a command reads first, each from one stream, in
// reading order. Empty for commands whose values are all special.
std::span<const ParamInfo> CommandParams(int code);

// "synth", "channelFilter", ...: the YAML key of a command; null if none.
const char* CommandKey(int code);
// The command of a YAML key, or 0.
int CommandOfKey(const char* key);

// How a command's argument appears in the text.
enum class ArgumentRole : std::uint8_t {
  kIgnored,  // "argument", left out when 0
  kIndex,    // an index or channel under its own name
  kCount,    // the number of rows of its list
};
struct ArgumentInfo {
  ArgumentRole role;
  const char* name;  // for kIndex
  std::int64_t max;  // for kIndex and kCount: the loader's limit
};
ArgumentInfo CommandArgument(int code);

}  // namespace ks::authoring
