// kilosynth plot: a picture of a song, its notes and the spectrogram of its
// render over one time axis.
#include <cstdio>

#include "app/commands.h"
#include "app/progress_bar.h"
#include "app/song_input.h"
#include "app/song_plot.h"

namespace ks::app {

int RunPlot(const PlotOptions& options) {
  const auto sources = MakeSampleSources(options.sources);
  SongInput input;
  LoadedSong song;
  if (const int rc = OpenSong(options.song, *sources, input, song); rc != kExitOk) return rc;
  ProgressBar bar("rendering");
  const SongPlot plot = PlotSong(song, input.name, [&](std::uint64_t rendered, std::uint64_t expected) {
    bar.Update(static_cast<double>(rendered), static_cast<double>(expected));
  });
  bar.Finish();
  if (plot.png.empty()) {
    std::fprintf(stderr, "kilosynth plot: cairo could not draw the picture\n");
    return kExitFailure;
  }
  return WriteOutputFile(options.output, plot.png.data(), plot.png.size());
}

}  // namespace ks::app
