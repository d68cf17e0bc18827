// Prints the level table of an instrument set: every instrument plays its
// reference phrase through the engine and is measured. With a file, measures
// the instruments it defines instead of the bundled ones (handy while
// voicing them); --distances adds each instrument's nearest neighbour.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authoring/text/compile_failure.h"
#include "authoring/instruments/instrument_levels.h"

namespace {

using ks::authoring::Instrument;

// Looks only at the top level of the channel mapping. The 0.5 returned when no volume is written
// is the same default ApplyChannel starts from when it scales by volumeDb.
double VolumeOf(const Instrument& instrument) {
  for (const auto& e : instrument.channel)
    if (e.first.Scalar() == "volume") return e.second.as<double>();
  return 0.5;
}

}  // namespace

// Exit status is 2 for a bad command line or instruments that cannot be loaded, 1 when at least
// one instrument failed to render, and 0 otherwise.
int main(int argc, char** argv) {
  bool distances = false;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--distances") == 0) {
      distances = true;
    } else if (file == nullptr && argv[i][0] != '-') {
      file = argv[i];
    } else {
      std::fprintf(stderr, "usage: %s [INSTRUMENTS.yaml] [--distances]\n", argv[0]);
      return 2;
    }
  }
  ks::authoring::InstrumentSet set;
  try {
    if (file != nullptr) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // A failed open leaves the stream's failbit set and the copy through rdbuf does not clear
      // it, so one test after the copy catches a file that would not open.
      if (!in) {
        std::fprintf(stderr, "%s: cannot read the file\n", file);
        return 2;
      }
      set = ks::authoring::InstrumentSet::FromNode(YAML::Load(text.str())["instruments"]);
    } else {
      set = ks::authoring::LoadBundledInstruments();
    }
  } catch (const ks::authoring::CompileFailure& failure) {
    std::fprintf(stderr, "%s:%d:%d: %s\n", file ? file : "bundled instruments", failure.mark.line + 1,
                 failure.mark.column + 1, failure.message.c_str());
    return 2;
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "%s: %s\n", file ? file : "bundled instruments", e.what());
    return 2;
  }

  struct Row {
    // Points into the vector inside set, so set must outlive the rows and stay unmodified while
    // they are in use.
    const Instrument* instrument;
    ks::authoring::ReferencePhrase phrase;
    ks::authoring::RenderedPhrase audio;
    ks::authoring::Level level;
  };
  std::vector<Row> rows;
  int failures = 0;
  for (const Instrument& instrument : set.All()) {
    Row row{&instrument, ks::authoring::ReferencePhraseOf(instrument), {}, {}};
    std::string error;
    // An instrument that fails to render is left out of the table and the neighbour search, but
    // the others are still measured.
    if (!ks::authoring::RenderPhrase(instrument, row.phrase, row.audio, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      ++failures;
      continue;
    }
    row.level = ks::authoring::MeasureLevel(row.phrase, row.audio);
    rows.push_back(std::move(row));
  }

  std::printf("Target %.1f LUFS (K-weighted, ungated; masterGain 1, centred).\n\n", ks::authoring::kReferenceLoudness);
  std::printf("| Instrument | Description | Level (LUFS) | RMS (dBFS) | Peak (dBFS) | volume | matched volume |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    const double volume = VolumeOf(*row.instrument);
    // Turns the decibel gap to the target into an amplitude factor. An instrument at volume 0.5
    // that measures 6 dB below the target gets 0.5 * 10^(6/20), about 0.998.
    const double matched = volume * std::pow(10.0, (ks::authoring::kReferenceLoudness - row.level.loudness) / 20.0);
    std::printf("| %s | %s | %.1f | %.1f | %.1f | %.4g | %.4g |\n", row.instrument->name.c_str(),
                row.instrument->description.c_str(), row.level.loudness, row.level.rms, row.level.peak, volume, matched);
  }
  for (const Row& row : rows) {
    if (row.level.hitLoudness.size() < 2) continue;
    std::printf("\n%s hits:", row.instrument->name.c_str());
    // Levels and notes are paired by index, so hitLoudness must follow the order of the phrase's
    // notes.
    for (std::size_t i = 0; i < row.level.hitLoudness.size(); ++i)
      std::printf(" %d:%.1f", row.phrase.notes[i].note, row.level.hitLoudness[i]);
  }
  std::printf("\n");

  if (distances) {
    // Both lists run parallel to rows: entry i belongs to rows[i].
    std::vector<std::vector<double>> spectra, contours;
    for (const Row& row : rows) {
      spectra.push_back(ks::authoring::SpectralProfile(row.phrase, row.audio));
      contours.push_back(ks::authoring::LoudnessContour(row.audio));
    }
    std::printf("\nNearest neighbours (spectral envelope, loudness contour and both, dB RMS):\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::size_t best = i;
      double bestDistance = 1e9, bestSpectral = 0, bestContour = 0;
      for (std::size_t j = 0; j < rows.size(); ++j) {
        if (j == i) continue;
        const double s = ks::authoring::ProfileDistance(spectra[i], spectra[j]);
        const double c = ks::authoring::ProfileDistance(contours[i], contours[j]);
        // The two distances combine as the sides of a right triangle, so 3 dB and 4 dB give 5 dB.
        // The strict comparison keeps the earlier row on a tie.
        if (std::hypot(s, c) < bestDistance) best = j, bestDistance = std::hypot(s, c), bestSpectral = s, bestContour = c;
      }
      std::printf("  %-12s %-12s %5.1f %5.1f %5.1f\n", rows[i].instrument->name.c_str(),
                  rows[best].instrument->name.c_str(), bestSpectral, bestContour, bestDistance);
    }
  }
  return failures == 0 ? 0 : 1;
}
