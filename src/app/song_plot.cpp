/*
 * Renders a song, pairs its note events into bars and draws both as one PNG. PlotSong drives it:
 * the offline render feeds the spectrogram block by block, NotesOf turns the sequence into timed
 * notes, LayOutPlot fixes all positions from those notes and the length, and DrawPlot paints with
 * them. The layout is the shared state: its XOf maps time to pixels for marks, notes and
 * spectrogram alike, which keeps them aligned. DrawPlot therefore needs the layout made from the
 * same notes it is given.
 */
#include "app/song_plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

#include "authoring/midi/score.h"
#include "engine/dsp/constants.h"

namespace ks::app {
namespace {

constexpr int kWidth = 1600;
// About as many spectrogram frames as the picture has columns; no fewer
// samples between frames than a block.
constexpr std::uint64_t kSpectrumFrames = 1600;
constexpr std::uint64_t kMinHop = 256;
constexpr int kSpectrumRows = 320;
constexpr double kLeftMargin = 96;
constexpr double kRightMargin = 24;
constexpr double kTitleHeight = 44;
constexpr double kLaneGap = 6;
// Lanes of 11 to 35 rows get exactly this; smaller ones are stretched to kMinLane and larger ones
// squeezed into kMaxLane.
constexpr double kNoteHeight = 4;  // pixels a semitone, within the limits below
constexpr double kMinLane = 44;
constexpr double kMaxLane = 140;
constexpr double kSpectrumGap = 18;
constexpr double kSpectrumHeight = kSpectrumRows;
constexpr double kAxisHeight = 40;
constexpr double kFontSize = 13;
constexpr const char* kFont = "DejaVu Sans";

struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{0.08, 0.08, 0.10};
constexpr Rgb kLaneColour{0.13, 0.13, 0.16};
constexpr Rgb kGridColour{0.22, 0.22, 0.27};
constexpr Rgb kTextColour{0.85, 0.85, 0.88};
// One colour per channel.
constexpr Rgb kChannelColours[16] = {
    {0.36, 0.67, 0.98}, {0.98, 0.58, 0.25}, {0.42, 0.86, 0.49}, {0.95, 0.36, 0.45}, {0.71, 0.53, 0.98},
    {0.98, 0.85, 0.33}, {0.33, 0.86, 0.85}, {0.98, 0.51, 0.80}, {0.62, 0.80, 0.35}, {0.85, 0.85, 0.85},
    {0.55, 0.60, 0.98}, {0.98, 0.70, 0.55}, {0.40, 0.75, 0.65}, {0.80, 0.45, 0.35}, {0.75, 0.75, 0.45},
    {0.60, 0.45, 0.70}};
// The spectrogram's colours from its floor to full scale.
constexpr Rgb kHeat[] = {{0.0, 0.0, 0.02}, {0.23, 0.06, 0.43}, {0.72, 0.21, 0.47}, {0.98, 0.55, 0.24}, {0.99, 0.99, 0.75}};
// Spacings of the time axis's marks, in seconds.
constexpr double kTimeSteps[] = {0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600};
constexpr double kMinMarkSpacing = 70;  // pixels
constexpr double kFrequencyMarks[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

void SetColour(cairo_t* cr, const Rgb& c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

Rgb Heat(double level) {  // 0 to 1
  const double at = std::clamp(level, 0.0, 1.0) * double(std::size(kHeat) - 1);
  // The index stops at the last pair of colours, so i + 1 stays in the table: level 1 gives at =
  // 4, i = 3 and f = 1, the last colour. Level 0.6 gives at = 2.4, a mix of 40% from colour 2 to
  // colour 3.
  const auto i = std::min(static_cast<std::size_t>(at), std::size(kHeat) - 2);
  const double f = at - double(i);
  return {kHeat[i].r + f * (kHeat[i + 1].r - kHeat[i].r), kHeat[i].g + f * (kHeat[i + 1].g - kHeat[i].g),
          kHeat[i].b + f * (kHeat[i + 1].b - kHeat[i].b)};
}

// m:ss, with tenths (or hundredths) when marks are closer than a second.
std::string TimeText(double seconds, double step) {
  char text[32];
  const auto whole = static_cast<long long>(seconds);
  if (step < 1) {
    // A step of 0, which the title passes, asks for tenths. The width counts two digits, the point
    // and the decimals: 65.25 s at a step of 0.25 becomes 1:05.25.
    const int decimals = step > 0 && step < 0.5 ? 2 : 1;
    std::snprintf(text, sizeof text, "%lld:%0*.*f", whole / 60, decimals + 3, decimals,
                  seconds - double(whole / 60 * 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

// y is the baseline. alignX is the share of the text's width that lies left of x: 0 starts at x,
// 0.5 centres on it and 1 ends there.
void Text(cairo_t* cr, double x, double y, const std::string& text, double alignX = 0) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - alignX * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::vector<PlotNote> NotesOf(const Sequence& sequence, double end) {
  std::vector<PlotNote> notes;
  // Holds indices, not pointers, because notes may reallocate as it grows.
  std::map<int, std::deque<std::size_t>> sounding;  // channel * 256 + key: open notes, oldest first
  for (std::uint32_t i = 0; i < sequence.count; ++i) {
    const SeqEvent& e = sequence.events[i];
    const int kind = e.status & 0xF0;
    const int channel = e.status & 0x0F;
    const double time = double(e.time) / kSampleRate;
    auto& open = sounding[channel * 256 + e.data1];
    if (kind == kNoteOn) {
      open.push_back(notes.size());
      notes.push_back({time, end, channel, e.data1, e.data2});
    } else if (kind == kNoteOff && !open.empty()) {
      // With note-ons of one key at 0 s and 1 s and note-offs at 2 s and 3 s, the notes last 0 to
      // 2 and 1 to 3. A note-off with nothing open is ignored.
      notes[open.front()].end = time;
      open.pop_front();
    }
  }
  return notes;
}

double PlotLayout::XOf(double time) const {
  // A plot of no length puts every time at the left edge instead of dividing by zero. In a 180 s
  // plot, 90 s lands at 96 + 1480 / 2 = 836.
  return seconds > 0 ? left + (right - left) * time / seconds : left;
}

double PlotLayout::YOfNote(const Lane& lane, int note) const {
  // Pixels grow downwards, so higher notes are subtracted from the bottom. A lane showing 58 to 62
  // in 44 pixels has rows of 8.8, and note 60 sits 2.5 rows, 22 pixels, above the bottom.
  const double row = (lane.bottom - lane.top) / double(lane.high - lane.low + 1);
  return lane.bottom - (double(note - lane.low) + 0.5) * row;
}

double PlotLayout::YOfFrequency(double hz) const {
  using authoring::Spectrogram;
  // Equal frequency ratios take equal heights, with kLowHz at the bottom and kHighHz at the top.
  // hz must be above zero; a value outside that range lands outside the spectrogram.
  const double share = std::log(hz / Spectrogram::kLowHz) / std::log(Spectrogram::kHighHz / Spectrogram::kLowHz);
  return spectrumBottom - share * (spectrumBottom - spectrumTop);
}

PlotLayout LayOutPlot(const std::vector<PlotNote>& notes, double seconds) {
  PlotLayout layout;
  layout.width = kWidth;
  layout.seconds = seconds;
  layout.left = kLeftMargin;
  layout.right = kWidth - kRightMargin;
  int low[16], high[16];
  // Both start values lie outside the MIDI notes 0 to 127, so the first note replaces them and a
  // high still at -1 marks a channel without notes. Channels must be 0 to 15, as NotesOf's mask
  // ensures.
  std::fill(std::begin(low), std::end(low), 128);
  std::fill(std::begin(high), std::end(high), -1);
  for (const PlotNote& n : notes) {
    low[n.channel] = std::min(low[n.channel], n.note);
    high[n.channel] = std::max(high[n.channel], n.note);
  }
  double y = kTitleHeight;
  for (int c = 0; c < 16; ++c) {
    if (high[c] < 0) continue;
    PlotLayout::Lane lane;
    lane.channel = c;
    lane.lowest = low[c];
    lane.highest = high[c];
    // A little room above and below the notes played.
    lane.low = std::max(0, low[c] - 2);
    lane.high = std::min(127, high[c] + 2);
    // Note 60 alone shows 58 to 62, 5 rows or 20 pixels, raised to 44. Notes 60 to 84 show 29 rows
    // at 116 pixels; 36 to 84 would need 212 and get 140.
    const double height = std::clamp(double(lane.high - lane.low + 1) * kNoteHeight, kMinLane, kMaxLane);
    lane.top = y;
    lane.bottom = y + height;
    layout.lanes.push_back(lane);
    y += height + kLaneGap;
  }
  layout.spectrumTop = y + kSpectrumGap;
  layout.spectrumBottom = layout.spectrumTop + kSpectrumHeight;
  layout.axisY = layout.spectrumBottom + 4;
  layout.height = static_cast<int>(layout.axisY + kAxisHeight);
  return layout;
}

std::vector<std::uint8_t> DrawPlot(const std::string& title, const PlotLayout& layout,
                                   const std::vector<PlotNote>& notes, const authoring::Spectrogram& spectrogram) {
  // The context is declared after the surface, so it is destroyed first. Cairo reports failure
  // through an object's status rather than a null pointer, and drawing on a failed context does
  // nothing, so one check at the end is enough.
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout.width, layout.height), cairo_surface_destroy);
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()), cairo_destroy);
  cairo_t* cr = context.get();
  SetColour(cr, kBackground);
  cairo_paint(cr);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);

  SetColour(cr, kTextColour);
  cairo_set_font_size(cr, kFontSize + 3);
  Text(cr, layout.left, kTitleHeight - 16, title);
  cairo_set_font_size(cr, kFontSize);

  // The time marks, as lines through everything above the axis.
  double step = kTimeSteps[std::size(kTimeSteps) - 1];
  // Takes the smallest step whose marks stand far enough apart: over 180 s, 5 s is about 41 pixels
  // and 10 s about 82, so 10 s wins. If none fits, as with a length of zero, the largest step
  // stays.
  for (double s : kTimeSteps) {
    if (layout.XOf(s) - layout.XOf(0) >= kMinMarkSpacing) {
      step = s;
      break;
    }
  }
  const double firstTop = layout.lanes.empty() ? layout.spectrumTop : layout.lanes.front().top;
  for (int k = 0; double(k) * step <= layout.seconds; ++k) {
    // The half pixel centres the one-pixel line on a pixel column, which keeps it sharp.
    const double x = std::round(layout.XOf(double(k) * step)) + 0.5;
    SetColour(cr, kGridColour);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x, firstTop);
    cairo_line_to(cr, x, layout.axisY + 5);
    cairo_stroke(cr);
    SetColour(cr, kTextColour);
    Text(cr, x, layout.axisY + 20, TimeText(double(k) * step, step), 0.5);
  }
  SetColour(cr, kTextColour);
  Text(cr, layout.right, layout.axisY + 36, "time (m:ss)", 1);

  // The piano roll: a lane per channel, a bar per note, brighter when louder.
  for (const PlotLayout::Lane& lane : layout.lanes) {
    // Slightly transparent, so the time marks drawn before still show through the lane.
    SetColour(cr, kLaneColour, 0.85);
    cairo_rectangle(cr, layout.left, lane.top, layout.right - layout.left, lane.bottom - lane.top);
    cairo_fill(cr);
    SetColour(cr, kTextColour);
    Text(cr, 8, lane.top + 15, "channel " + std::to_string(lane.channel));
    Text(cr, 8, lane.bottom - 5, authoring::NameOfNote(lane.lowest) + "-" + authoring::NameOfNote(lane.highest));
  }
  for (const PlotNote& n : notes) {
    // The result is used unchecked: each note's channel must have a lane in the layout.
    const auto lane = std::find_if(layout.lanes.begin(), layout.lanes.end(),
                                   [&](const PlotLayout::Lane& l) { return l.channel == n.channel; });
    const double row = (lane->bottom - lane->top) / double(lane->high - lane->low + 1);
    const double x0 = layout.XOf(n.start);
    // Very short notes keep a visible width.
    const double width = std::max(1.5, layout.XOf(n.end) - x0);
    SetColour(cr, kChannelColours[n.channel], 0.35 + 0.65 * std::min(n.velocity, 127) / 127.0);
    cairo_rectangle(cr, x0, layout.YOfNote(*lane, n.note) - row / 2, width, std::max(row, 1.5));
    cairo_fill(cr);
  }

  // The spectrogram, each frame a column from its centre to the next one's.
  const double spectrumHeight = layout.spectrumBottom - layout.spectrumTop;
  const double rowHeight = spectrumHeight / spectrogram.rows();
  const double secondsPerFrame = double(spectrogram.hop()) / kSampleRate;
  for (std::size_t k = 0; k < spectrogram.frames().size(); ++k) {
    // Frame k is centred on k hops, so the first one starts half a hop before time 0 and is cut at
    // the left edge. Frames wholly past the right edge end up without width and are skipped.
    const double x0 = std::max(layout.left, layout.XOf((double(k) - 0.5) * secondsPerFrame));
    const double x1 = std::min(layout.right, layout.XOf((double(k) + 0.5) * secondsPerFrame));
    if (x1 <= x0) continue;
    const std::vector<float>& levels = spectrogram.frames()[k];
    for (int r = 0; r < spectrogram.rows(); ++r) {
      // 0 dB gives level 1 and kFloorDb gives 0; Heat clamps whatever lies beyond.
      const double level = 1.0 - double(levels[r]) / authoring::Spectrogram::kFloorDb;
      SetColour(cr, Heat(level));
      // Row 0 is at the bottom. The extra half pixel overlaps the row below, so no seams show
      // between rows.
      cairo_rectangle(cr, x0, layout.spectrumBottom - (r + 1) * rowHeight, x1 - x0, rowHeight + 0.5);
      cairo_fill(cr);
    }
  }
  for (double hz : kFrequencyMarks) {
    const double y = layout.YOfFrequency(hz);
    SetColour(cr, kTextColour);
    const std::string label = hz >= 1000 ? std::to_string(int(hz / 1000)) + " kHz" : std::to_string(int(hz)) + " Hz";
    Text(cr, layout.left - 8, y + 4, label, 1);
    SetColour(cr, kGridColour);
    cairo_move_to(cr, layout.left - 5, std::round(y) + 0.5);
    cairo_line_to(cr, layout.left, std::round(y) + 0.5);
    cairo_stroke(cr);
  }

  std::vector<std::uint8_t> png;
  cairo_surface_flush(surface.get());
  // A context keeps its first error, so this covers all the drawing above. On failure the bytes
  // written so far are dropped.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_write_to_png_stream(surface.get(), AppendPng, &png) != CAIRO_STATUS_SUCCESS)
    return {};
  return png;
}

SongPlot PlotSong(LoadedSong& song, const std::string& name,
                  const std::function<void(std::uint64_t rendered, std::uint64_t expectedFrames)>& progress) {
  // The render's length is known only at its end: the frames are spaced for
  // the length it will likely have, the last event and a second of tail.
  const std::uint64_t expected = LastEventTime(song) + kSampleRate;
  // For 1,600,000 expected frames the hop is 1000. For 160,000 it would be 100, so kMinHop applies
  // and there are about 625 columns instead of 1600.
  authoring::Spectrogram spectrogram(static_cast<std::uint32_t>(std::max(kMinHop, expected / kSpectrumFrames)),
                                     kSpectrumRows, kSampleRate);
  const std::uint64_t frames = RenderOffline(
      song, std::nullopt,
      [&](const float* left, const float* right, std::uint32_t n) { spectrogram.Add(left, right, n); },
      [&](std::uint64_t rendered) {
        // Calling an empty std::function would throw, and progress is empty by default.
        if (progress) progress(rendered, expected);
      },
      DefaultRenderThreads());
  spectrogram.Finish();

  SongPlot plot;
  // Takes the later of the render's end and the last event, so that no note runs past the right
  // edge. Without a sequence there are no notes or lanes, just the spectrogram.
  const double seconds = double(std::max(frames, LastEventTime(song))) / kSampleRate;
  if (song.sequence != nullptr) plot.notes = NotesOf(*song.sequence, seconds);
  plot.layout = LayOutPlot(plot.notes, seconds);
  const std::string title = name + "  " + TimeText(seconds, 0) + ", " + std::to_string(plot.notes.size()) +
                            (plot.notes.size() == 1 ? " note" : " notes");
  plot.png = DrawPlot(title, plot.layout, plot.notes, spectrogram);
  return plot;
}

}  // namespace ks::app
