#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "app/commands.h"
#include "app/offline_render.h"
#include "app/song_input.h"
#include "app/wav_file.h"

namespace ks::app {

int RunRender(const RenderOptions& options) {
  std::optional<std::uint64_t> frames = options.frames;
  if (options.seconds) {
    if (!(*options.seconds >= 0.0) || *options.seconds > 86400.0) {
      std::fprintf(stderr, "kilosynth render: --seconds must lie between 0 and 86400\n");
      return kExitUsage;
    }
    frames = static_cast<std::uint64_t>(std::llround(*options.seconds * kSampleRate));
  }
  const auto sources = MakeSampleSources(options.sources);
  SongInput input;
  LoadedSong song;
  if (const int rc = OpenSong(options.song, sources.get(), input, song); rc != kExitOk) return rc;

  auto wav = WavFile::Create(options.output, options.asFloat);
  if (!wav) return kExitFailure;
  bool ok = true;
  const bool showProgress = isatty(STDERR_FILENO) == 1;
  RenderOffline(
      song, frames,
      [&](const float* left, const float* right, std::uint32_t n) {
        if (ok) ok = wav->Write(left, right, n);
      },
      [&](std::uint64_t rendered) {
        if (showProgress) std::fprintf(stderr, "\rrendering: %.1f s", double(rendered) / kSampleRate);
      });
  if (showProgress) std::fprintf(stderr, "\n");
  if (!wav->Close()) ok = false;
  return ok ? kExitOk : kExitFailure;
}

}  // namespace ks::app
