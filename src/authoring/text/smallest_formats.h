// Choosing each stream's reader kind and element type for the smallest
// container after compression. Every format considered for a stream reads
// back exactly the values the song gave it, so the loaded song is the same
// whichever one is chosen; only the size differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/song/schema.h"

namespace ks::authoring {

// A container before the formats of its open streams are chosen: a settled
// stream has its format and bytes, an open stream only the values the loader
// must read from it.
struct SongStreams {
  SongStreams();  // every stream settled, empty and in its default format

  StreamFormat format[kStreamCount];
  std::vector<std::uint8_t> bytes[kStreamCount];
  bool open[kStreamCount];
  // Open integer streams: the numbers their fields receive (within
  // FieldRange). Open float streams: the fields' bit patterns, 0 to 2^32 - 1.
  std::vector<std::int64_t> values[kStreamCount];
  std::vector<std::uint8_t> tail;  // bytes after the last stream
};

// Whether a stream's format can follow its values: integer and float fields,
// apart from the streams the text form reads in one format only (text words,
// the samplesPerTick words, the delta bytes). References and raw bytes keep
// theirs too.
bool IsChoosableStream(int stream);

// The numbers an integer field can receive: a signed 32-bit range for the
// fields the format reads signed by default, an unsigned one for the others.
struct IntegerRange {
  std::int64_t low;
  std::int64_t high;
};
IntegerRange FieldRange(int stream);

// The 32-bit float a float field receives from its value, as its bit pattern.
std::int64_t FloatBits(float value);

struct Encoding {
  StreamFormat format;
  std::vector<std::uint8_t> bytes;
};

// Every format that reads all the values back exactly, fewest bytes per value
// first (the default format first among equals). Of formats that store the
// same bytes only the first is kept. Lengths are not limited here.
std::vector<Encoding> ExactEncodings(int stream, std::span<const std::int64_t> values);

// Header, the streams in order, then the tail. Streams over 65,535 bytes are
// the caller's to refuse.
std::vector<std::uint8_t> AssembleContainer(const StreamFormat (&format)[kStreamCount],
                                            const std::vector<std::uint8_t>* const (&bytes)[kStreamCount],
                                            std::span<const std::uint8_t> tail);

// What the search measured: the chosen container's sizes and how many
// containers it compressed on the way.
struct SmallestFigures {
  std::size_t raw = 0;
  std::size_t xz = 0;
  std::size_t zstd = 0;
  std::uint32_t containersTried = 0;
};

// An open stream whose values take more than 65,535 bytes in every format
// that holds them: value is the first that no longer fits.
struct StreamOverflow {
  int stream = -1;
  std::size_t value = 0;
};

// Chooses the open streams' formats for the smallest sum of the xz and zstd
// sizes (those of XzSize and ZstdSize): greedily, one stream at a time, the
// streams with most values first, each starting in its narrowest exact
// format. A candidate is kept only when it makes the whole container smaller;
// in a large container it must first win in a window around its stream. The
// unused streams' header entries and, at the end, the default formats are
// candidates too. Returns false with overflow set when a stream cannot be
// stored.
// progress hears the share of the streams decided, now and then.
//
// The master gain's stream is chosen last, and the walk before it measures
// the container with a stand-in value in its place: a MIDI import learns the
// gain only by rendering the song, and runs the rest of the search beside
// that render (PlanSmallest, then FinishSmallest once the gain is known).
bool EncodeSmallest(const SongStreams& song, std::vector<std::uint8_t>& container, StreamOverflow& overflow,
                    SmallestFigures* figures = nullptr, const std::function<void(double share)>& progress = {});

// The search up to the master gain's stream: the formats of all the others.
struct FormatPlan {
  SongStreams song;  // what it was made for, with the gain's stand-in
  StreamFormat format[kStreamCount];
  std::uint32_t containersTried = 0;
};
bool PlanSmallest(const SongStreams& song, FormatPlan& plan, StreamOverflow& overflow,
                  const std::function<void(double share)>& progress = {});
// EncodeSmallest's result from a plan made for the same song with any master
// gain; a plan for another song is made again first.
bool FinishSmallest(const SongStreams& song, const FormatPlan& plan, std::vector<std::uint8_t>& container,
                    StreamOverflow& overflow, SmallestFigures* figures = nullptr);

}  // namespace ks::authoring
