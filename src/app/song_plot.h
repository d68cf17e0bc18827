// A picture of a song: a piano roll per channel over the song's time, the
// spectrogram of its render below, and a time axis, drawn with cairo as PNG.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/offline_render.h"
#include "authoring/analysis/spectrogram.h"
#include "engine/song/load.h"
#include "engine/song/sequence.h"

namespace ks::app {

// A note from its note-on to its note-off, in seconds.
struct PlotNote {
  double start = 0;
  double end = 0;
  int channel = 0;
  int note = 0;
  int velocity = 0;
};

// The notes of a sequence: each note-off ends the earliest sounding note of
// its key and channel; a note still sounding at the end lasts to `end`.
std::vector<PlotNote> NotesOf(const Sequence& sequence, double end);

// Where everything stands in the picture, in pixels.
struct PlotLayout {
  struct Lane {
    int channel = 0;
    int lowest = 0;  // lowest and highest note played
    int highest = 0;
    int low = 0;  // lowest and highest note shown
    int high = 0;
    double top = 0;
    double bottom = 0;
  };
  int width = 0;
  int height = 0;
  double seconds = 0;  // the time the picture spans
  double left = 0;     // x of time 0
  double right = 0;    // x of `seconds`
  std::vector<Lane> lanes;  // one per channel with notes, in channel order
  double spectrumTop = 0;
  double spectrumBottom = 0;
  double axisY = 0;  // the time axis's line

  double XOf(double time) const;
  // The middle of a note's row in its lane.
  double YOfNote(const Lane& lane, int note) const;
  // Height on the spectrogram's logarithmic scale.
  double YOfFrequency(double hz) const;
};

PlotLayout LayOutPlot(const std::vector<PlotNote>& notes, double seconds);

// The PNG bytes of the picture; empty when cairo fails.
std::vector<std::uint8_t> DrawPlot(const std::string& title, const PlotLayout& layout,
                                   const std::vector<PlotNote>& notes, const authoring::Spectrogram& spectrogram);

// Renders the song to its end for the spectrogram and draws it all, titled
// with name, the length and the number of notes. progress hears the frames
// rendered out of about `expectedFrames`.
struct SongPlot {
  PlotLayout layout;
  std::vector<PlotNote> notes;
  std::vector<std::uint8_t> png;  // empty when cairo failed
};
SongPlot PlotSong(LoadedSong& song, const std::string& name,
                  const std::function<void(std::uint64_t rendered, std::uint64_t expectedFrames)>& progress = {});

}  // namespace ks::app
