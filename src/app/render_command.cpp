/*
 * Renders a song to a WAV file and reports its level. RenderSong settles length and threads first,
 * then loads the song, and opens the output last, so a refused option or a song that won't load
 * never reaches the output file. RenderOffline then drives everything through two callbacks, one
 * for samples and one for progress.
 */
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/commands.h"
#include "app/offline_render.h"
#include "app/progress_bar.h"
#include "app/song_input.h"
#include "app/wav_file.h"

namespace ks::app {

int RunRender(const RenderOptions& options) {
  SongInput input;
  if (const int rc = ReadSongFile(options.song, input); rc != kExitOk) return rc;
  return RenderSong(std::move(input), options);
}

int RenderSong(SongInput input, const RenderOptions& options) {
  const std::uint64_t maxFrames = WavFile::MaxFrames(options.asFloat);
  std::optional<std::uint64_t> frames;
  if (options.frames) {
    if (*options.frames < 0 || static_cast<std::uint64_t>(*options.frames) > maxFrames) {
      std::fprintf(stderr, "kilosynth render: --frames must lie between 0 and %llu, as much as a WAV file holds\n",
                   static_cast<unsigned long long>(maxFrames));
      return kExitUsage;
    }
    frames = static_cast<std::uint64_t>(*options.frames);
  }
  if (options.seconds) {
    // Rounded down to whole seconds, so that the limit printed below is itself accepted and its
    // frames fit the file.
    const double maxSeconds = std::floor(double(maxFrames) / kSampleRate);
    // Written as a negated test so that NaN, which fails every comparison, is refused too.
    if (!(*options.seconds >= 0.0) || *options.seconds > maxSeconds) {
      std::fprintf(stderr, "kilosynth render: --seconds must lie between 0 and %.0f, as much as a WAV file holds\n",
                   maxSeconds);
      return kExitUsage;
    }
    // Rounds to the nearest frame: at 44,100 Hz, 1.5 s gives 66,150.
    frames = static_cast<std::uint64_t>(std::llround(*options.seconds * kSampleRate));
  }
  int threads = DefaultRenderThreads();
  if (options.threads) {
    if (*options.threads < 1 || *options.threads > kChannels) {
      std::fprintf(stderr, "kilosynth render: --threads must lie between 1 and %d, one per channel at most\n",
                   kChannels);
      return kExitUsage;
    }
    threads = static_cast<int>(*options.threads);
  }
  const auto sources = MakeSampleSources(options.sources);
  LoadedSong song;
  if (const int rc = LoadInput(input, *sources, song); rc != kExitOk) return rc;
  // An open-ended render may run for kMaxTail past the last event, so that worst case must fit
  // before anything is written.
  if (!frames && LastEventTime(song) + kMaxTail > maxFrames) {
    std::fprintf(stderr,
                 "%s: the last event comes at %.0f s, and a render to its end could outgrow the %.0f s a WAV file "
                 "holds: give --frames or --seconds\n",
                 input.name.c_str(), double(LastEventTime(song)) / kSampleRate, double(maxFrames) / kSampleRate);
    return kExitUsage;
  }

  auto wav = WavFile::Create(options.output, options.asFloat);
  if (!wav) return kExitFailure;
  bool ok = true;
  OutputLevel level;
  ProgressBar bar("rendering");
  // Without a length the end is the last event plus a tail of unknown length.
  const double total = static_cast<double>(frames ? *frames : LastEventTime(song) + kSampleRate);
  RenderOffline(
      song, frames,
      [&](const float* left, const float* right, std::uint32_t n) {
        level.Add(left, n);
        level.Add(right, n);
        // After a failed write nothing more is written, but the render runs to its end, as the
        // sink has no return value to stop it with.
        if (ok) ok = wav->Write(left, right, n);
      },
      [&](std::uint64_t rendered) { bar.Update(static_cast<double>(rendered), total); }, threads);
  bar.Finish();
  if (!wav->Close()) ok = false;
  if (!ok) return kExitFailure;
  const std::string name = options.output == "-" ? "standard output" : options.output;
  // Goes to stderr because the WAV data itself may be on standard output.
  std::fprintf(stderr, "%s: %s\n", name.c_str(), LevelText(level).c_str());
  return kExitOk;
}

}  // namespace ks::app
