// Loudness of instruments: each plays a reference phrase through the engine
// (compiled, loaded and rendered as any song) and the result is measured,
// so that the set can be level-matched and told apart by numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/instruments/instrument_set.h"

namespace ks::authoring {

// Every melodic instrument's reference phrase sits here, within the
// tolerance; percussion is measured on its hits against the same figure.
constexpr double kReferenceLoudness = -20.0;

constexpr std::uint32_t kLevelRate = 44100;

struct PhraseNote {
  std::uint32_t start;   // frame of the note-on
  std::uint32_t length;  // frames until the note-off
  int note;
  int velocity;
};

// What an instrument plays to be measured. Melodic: seven notes of 0.9 s
// climbing evenly across its range; percussion: at least eight hits, 0.5 s
// apart, cycling through its hit notes. All at velocity 100.
struct ReferencePhrase {
  std::vector<PhraseNote> notes;
  std::uint32_t frames = 0;  // rendered length, with the tail after the last note
  bool percussion = false;
};
ReferencePhrase ReferencePhraseOf(const Instrument& instrument);

// The YAML song that plays a phrase with the instrument on channel 0,
// centred, under a masterGain of 1.
std::string PhraseSongText(const Instrument& instrument, const ReferencePhrase& phrase);

struct RenderedPhrase {
  std::vector<float> left;
  std::vector<float> right;
};
// Compiles and renders the phrase; false with error set when the instrument
// does not compile or load.
bool RenderPhrase(const Instrument& instrument, const ReferencePhrase& phrase, RenderedPhrase& out,
                  std::string& error);

struct Level {
  // K-weighted, ungated, both sides summed (LUFS): over the notes from the
  // first note-on to the last note-off, or over the first 100 ms of every hit.
  double loudness = 0;
  // Unweighted RMS of the two sides in dBFS over the same frames.
  double rms = 0;
  // Largest sample magnitude anywhere in the render, in dBFS.
  double peak = 0;
  // Percussion: the loudness of each hit.
  std::vector<double> hitLoudness;
};
Level MeasureLevel(const ReferencePhrase& phrase, const RenderedPhrase& audio);

// The spectral envelope over the measured frames: power in third-octave
// bands from 50 Hz to 16 kHz in dB, relative to their mean.
std::vector<double> SpectralProfile(const ReferencePhrase& phrase, const RenderedPhrase& audio);
// The loudness contour: dB per 50 ms frame of the whole render, relative to
// the loudest frame and floored at -60 dB.
std::vector<double> LoudnessContour(const RenderedPhrase& audio);
// Root-mean-square difference in dB of two profiles or contours (of equal
// length; the shorter one's length is used otherwise).
double ProfileDistance(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace ks::authoring
