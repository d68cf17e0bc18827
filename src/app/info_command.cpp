/*
 * Loads a song and prints a report on it: sizes, commands, channels, events and the samples it
 * took from outside. RunInfo makes the sample sources first because loading draws on them, and
 * prints them last because their notes are filled in by the load. A song that fails to open ends
 * the command before the report starts.
 */
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/offline_render.h"
#include "app/song_input.h"
#include "authoring/text/song_size.h"
#include "engine/song/schema.h"

namespace ks::app {
namespace {

void PrintSampleSources(const sources::PlatformSources& sources) {
  const sources::SourceSettings& settings = sources.settings();
  // bankTried is asked first, so a bank that the song never called for is not reported as
  // unreadable.
  const char* bankState = !sources.bankTried() ? "not needed" : sources.bankLoaded() ? "read" : "not readable";
  std::printf("bank file: %s (%s)\n", settings.bankPath.c_str(), bankState);
  std::printf("voice: %s\n", settings.voice.c_str());

  std::printf("compressed samples: %zu\n", sources.compressedSamples().size());
  for (const sources::CompressedSampleNote& n : sources.compressedSamples()) {
    std::printf("  object %u: %s, %u Hz, %zu samples\n", n.object, sources::FormatName(n.format.formatTag).c_str(),
                n.format.sampleRate, n.sampleCount);
  }
  std::printf("speech texts: %zu\n", sources.speech().size());
  for (const sources::SpeechNote& n : sources.speech()) {
    std::printf("  %s: %zu samples\n", sources::QuoteText(n.text).c_str(), n.sampleCount);
  }
  std::printf("bank ranges: %zu\n", sources.bankRanges().size());
  for (const sources::BankRangeNote& n : sources.bankRanges()) {
    std::printf("  %u bytes at byte %u\n", n.length, n.offset);
  }
}

}  // namespace

int RunInfo(const InfoOptions& options) {
  // Declared before song and so destroyed after it, since the sources must last as long as the
  // song loaded with them.
  const auto sources = MakeSampleSources(options.sources);
  SongInput input;
  LoadedSong song;
  if (const int rc = OpenSong(options.song, *sources, input, song); rc != kExitOk) return rc;

  const LoadStats& stats = song.stats;
  std::printf("song: %s\n", input.name.c_str());
  std::printf("size: %zu bytes (header %zu, streams %zu)\n", input.bytes.size(), kHeaderSize,
              input.bytes.size() - kHeaderSize);
  const auto xz = authoring::XzSize(input.bytes);
  const auto zstd = authoring::ZstdSize(input.bytes);
  // A size that could not be had prints as a question mark. The temporary strings live until
  // printf returns, which keeps their c_str pointers valid; storing those pointers in variables
  // first would leave them dangling.
  std::printf("compressed: xz %s bytes, zstd %s bytes\n", xz ? std::to_string(*xz).c_str() : "?",
              zstd ? std::to_string(*zstd).c_str() : "?");
  std::printf("streams in use: %u\n", stats.streamsInUse);
  std::printf("commands:\n");
  // Relies on the command codes being consecutive between these two; a code added outside the
  // range would go unlisted.
  for (int code = kCmdSynth; code <= kCmdControllerList; ++code) {
    if (stats.commandCounts[code] != 0) std::printf("  %-20s %u\n", CommandName(code), stats.commandCounts[code]);
  }
  std::printf("channels configured:");
  int configured = 0;
  for (int c = 0; c < 16; ++c) {
    // Bit c stands for channel c: a mask of 0x0201 prints channels 0 and 9, then a count of 2.
    if (stats.channelsConfigured & (1u << c)) {
      std::printf(" %d", c);
      ++configured;
    }
  }
  std::printf("%s (%d)\n", configured == 0 ? " none" : "", configured);
  std::uint32_t counts[3] = {};
  // A song without a sequence counts as 0 events, which also keeps the loop from touching the null
  // pointer.
  const std::uint32_t total = song.sequence ? song.sequence->count : 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    // The mask drops the channel, so 0x90 and 0x93 count alike. Events of other kinds add to the
    // total only, so the three counts may sum to less.
    const std::uint8_t kind = song.sequence->events[i].status & 0xF0;
    if (kind == kNoteOn) ++counts[0];
    if (kind == kNoteOff) ++counts[1];
    if (kind == kController) ++counts[2];
  }
  std::printf("events: %u (note-on %u, note-off %u, controller %u)\n", total, counts[0], counts[1], counts[2]);
  const std::uint64_t last = LastEventTime(song);
  std::printf("last event: sample %llu (%.3f s)\n", static_cast<unsigned long long>(last), double(last) / kSampleRate);
  PrintSampleSources(*sources);
  return kExitOk;
}

}  // namespace ks::app
