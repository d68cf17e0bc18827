// kilosynth plot: notes paired into bars, each drawn in its channel's lane at
// its time and pitch, and the render's spectrogram bright at the note's
// frequency while it sounds; the command writes the same picture.
#include <cairo.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/song_plot.h"
#include "authoring/conveniences.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::app {
namespace {

// Checks the plot at three levels: the pairing of note events into bars, the pixels of a finished
// picture, and the command that writes it. The first test feeds hand-made events straight to the
// pairing. The second compiles a one-note song, plots it, decodes the PNG with cairo and probes
// pixels at places the returned layout computes, so it follows the layout instead of fixed
// coordinates. The last runs the same song through the program and compares its file and standard
// output.
TEST(PlotTest, NoteOffsEndTheEarliestSoundingNoteOfTheirKey) {
  SeqEvent events[] = {
      {0, 0x90, 60, 100, 0},     {44100, 0x90, 60, 50, 1}, {88200, 0x80, 60, 0, 0},
      {132300, 0x80, 60, 0, 1},  {0, 0x91, 60, 70, 0},     {44100, 0x91, 64, 90, 1},  // never ended
      {22050, 0x81, 67, 0, 0},  // ends no note
  };
  // std::sort may reorder events with equal times, but those sharing a time here are on different
  // channels, so the pairing does not depend on it.
  std::sort(std::begin(events), std::end(events), [](const SeqEvent& a, const SeqEvent& b) { return a.time < b.time; });
  const Sequence sequence{events, static_cast<std::uint32_t>(std::size(events)), 0, 0};
  std::vector<PlotNote> notes = NotesOf(sequence, 5.0);
  // Ordering by channel, then start, makes the comparison independent of the order NotesOf
  // returns; no two expected notes share both.
  std::sort(notes.begin(), notes.end(), [](const PlotNote& a, const PlotNote& b) {
    return a.channel != b.channel ? a.channel < b.channel : a.start < b.start;
  });
  ASSERT_EQ(notes.size(), 4u);
  // On channel 0 the note-off at 88200 samples, 2 s, closes the note begun at 0, and the one at 3
  // s closes the note begun at 1 s. Closing the latest note first would give 0 to 3 and 1 to 2
  // instead. The two unended notes on channel 1 run to the 5.0 s passed as the length.
  const struct {
    double start, end;
    int channel, note, velocity;
  } expected[] = {{0, 2, 0, 60, 100}, {1, 3, 0, 60, 50}, {0, 5, 1, 60, 70}, {1, 5, 1, 64, 90}};
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(notes[i].start, expected[i].start);
    EXPECT_DOUBLE_EQ(notes[i].end, expected[i].end);
    EXPECT_EQ(notes[i].channel, expected[i].channel);
    EXPECT_EQ(notes[i].note, expected[i].note);
    EXPECT_EQ(notes[i].velocity, expected[i].velocity);
  }
}

// One saw note, A4, from 1 s to 3 s: the oscillators sound an octave below
// the note, at 220 Hz.
constexpr const char* kSong = R"(song:
  - synth:
      commands:
        - channel:
            index: 3
            commands:
              - patch:
                  commands:
                    - layer: {type: saw, attack: 0.9, release: 0.9, sustain: 0.9, filterCutoff: 0.99}
  - sequence:
      score:
        tempo: 60
        parts:
          - channel: 3
            notes:
              - [A4, 1, 2]
)";

// Sum serves as a plain brightness from 0 to 765, enough to tell bar from background without
// fixing the colours.
struct Pixel {
  int r, g, b;
  int Sum() const { return r + g + b; }
};

// Decodes a PNG held in memory and owns the resulting surface. Check ok() before calling At: a
// failed decode leaves an error surface with no pixel data.
class Picture {
 public:
  // cairo pulls the bytes through the callback during this one call, so the reader can live on the
  // stack; its position advances by each length asked for.
  explicit Picture(const std::vector<std::uint8_t>& png) {
    struct Reader {
      const std::vector<std::uint8_t>* bytes;
      std::size_t at = 0;
    } reader{&png};
    surface_.reset(cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          auto* r = static_cast<Reader*>(closure);
          // A truncated picture becomes a cairo read error, which ok() then reports, instead of a
          // copy past the end of the vector.
          if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
          std::copy_n(r->bytes->begin() + static_cast<std::ptrdiff_t>(r->at), length, data);
          r->at += length;
          return CAIRO_STATUS_SUCCESS;
        },
        &reader));
  }
  bool ok() const { return cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_.get()); }
  int height() const { return cairo_image_surface_get_height(surface_.get()); }
  // Fractional coordinates are cut down to the pixel that contains them. The point must lie inside
  // the picture, as nothing here checks its range.
  Pixel At(double x, double y) const {
    // Rows are stepped by the stride in bytes, since cairo may pad them beyond the width.
    const unsigned char* row = cairo_image_surface_get_data(surface_.get()) +
                               static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(surface_.get());
    // cairo stores such a pixel as one native-endian 32-bit word with red in bits 16 to 23, green
    // in 8 to 15 and blue in 0 to 7, so shifting works on either byte order.
    const auto word = reinterpret_cast<const std::uint32_t*>(row)[static_cast<int>(x)];
    return {int(word >> 16 & 0xFF), int(word >> 8 & 0xFF), int(word & 0xFF)};
  }

 private:
  // Starts out null with its deleter set; the constructor fills it through reset.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface_{nullptr, cairo_surface_destroy};
};

// At tempo 60 a beat lasts one second, so the score's [A4, 1, 2] starts at 1 s and sounds for two.
// A4 is note 69, which with two notes of room gives the lane 67 to 71.
TEST(PlotTest, TheNoteStandsAtItsTimeAndPitchInRollAndSpectrogram) {
  std::vector<std::uint8_t> container;
  std::string error;
  ASSERT_TRUE(authoring::CompileSong(kSong, "tone.yaml", container, error, authoring::WithAllConveniences({})))
      << error;
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(container, song));
  const SongPlot plot = PlotSong(song, "tone.yaml");
  ASSERT_EQ(plot.notes.size(), 1u);
  const Picture picture(plot.png);
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture.width(), plot.layout.width);
  EXPECT_EQ(picture.height(), plot.layout.height);
  const PlotLayout& layout = plot.layout;
  ASSERT_EQ(layout.lanes.size(), 1u);
  const PlotLayout::Lane& lane = layout.lanes[0];
  EXPECT_EQ(lane.channel, 3);
  // Leaves room after the note's end at 3 s, so that the probe at 3.1 s falls inside the plot.
  EXPECT_GT(layout.seconds, 3.1);
  EXPECT_EQ(lane.low, 67);  // two notes of room either side
  EXPECT_EQ(lane.high, 71);

  // The roll: the note's bar from 1 s to 3 s, the lane's background around it
  // (away from the time marks, every quarter second here).
  const double y = layout.YOfNote(lane, 69);
  const Pixel during = picture.At(layout.XOf(2.0), y);
  const Pixel before = picture.At(layout.XOf(0.6), y);
  const Pixel after = picture.At(layout.XOf(3.1), y);
  EXPECT_GT(during.Sum(), before.Sum() + 150);
  EXPECT_EQ(before.Sum(), after.Sum());
  // Two notes higher at the same moment the lane shows plain background, so the bar is confined to
  // its own pitch.
  EXPECT_EQ(picture.At(layout.XOf(2.0), layout.YOfNote(lane, 71)).Sum(), before.Sum());

  // The spectrogram: bright at 220 Hz while the note sounds, dark before it
  // and between its first two harmonics.
  const Pixel tone = picture.At(layout.XOf(2.0), layout.YOfFrequency(220));
  // The spectrogram is judged by ratios between points of the same picture, so no absolute
  // brightness is assumed. 320 Hz lies between the harmonics at 220 and 440 Hz.
  EXPECT_GT(tone.Sum(), 3 * picture.At(layout.XOf(0.6), layout.YOfFrequency(220)).Sum());
  EXPECT_GT(tone.Sum(), 2 * picture.At(layout.XOf(2.0), layout.YOfFrequency(320)).Sum());
}

TEST(PlotTest, TheCommandWritesThePictureToAFileOrStandardOutput) {
  const std::string dir = test::MakeTempDir();
  const std::string song = dir + "/tone.yaml";
  // The length is taken without the literal's closing zero, so the file holds the song text alone.
  test::WriteFileBytes(song, std::vector<unsigned char>(kSong, kSong + std::char_traits<char>::length(kSong)));
  const test::ProgramResult toFile = test::RunProgram(KS_BINARY, {"plot", song, "-o", dir + "/tone.png"});
  ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
  const std::vector<unsigned char> png = test::ReadFileBytes(dir + "/tone.png");
  const std::vector<std::uint8_t> bytes(png.begin(), png.end());
  const Picture picture(bytes);
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture.width(), 1600);

  const test::ProgramResult toOut = test::RunProgram(KS_BINARY, {"plot", song, "-o", "-"});
  ASSERT_EQ(toOut.exitCode, 0) << toOut.err;
  // Byte equality requires two separate runs to produce the same PNG, and standard output to carry
  // nothing besides it.
  EXPECT_EQ(toOut.out, std::string(png.begin(), png.end()));

  // The directory none is never created, so opening the output fails. The whole of stderr is
  // compared, so an extra line would fail the test too.
  const test::ProgramResult noDir = test::RunProgram(KS_BINARY, {"plot", song, "-o", dir + "/none/tone.png"});
  EXPECT_EQ(noDir.exitCode, 1);
  EXPECT_EQ(noDir.err, "kilosynth: cannot create " + dir + "/none/tone.png: No such file or directory\n");
}

}  // namespace
}  // namespace ks::app
