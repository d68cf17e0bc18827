/*
 * Turns an instrument into comparable numbers by playing it. ReferencePhraseOf chooses the notes,
 * PhraseSongText writes them as a song, and RenderPhrase compiles, loads and renders that song.
 * The measuring functions then read the rendered audio, and those that also take a phrase need the
 * one it was rendered from, because its note times set their windows. Phrases count in frames and
 * the song text in ticks of kTick frames, so note starts and lengths must be whole ticks.
 */
#include "authoring/instruments/instrument_levels.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "authoring/analysis/fft.h"
#include "authoring/text/song_text.h"
#include "engine/dsp/biquad.h"
#include "engine/song/load.h"
#include "engine/song/playback.h"

namespace ks::authoring {
namespace {

constexpr std::uint32_t kTick = 441;  // 10 ms
constexpr int kVelocity = 100;
constexpr int kMelodicNotes = 7;
// Melodic notes start 1 s apart and last 0.9 s, which leaves 0.1 s between a note-off and the next
// note-on.
constexpr std::uint32_t kNoteTicks = 90;
constexpr std::uint32_t kNoteSpacingTicks = 100;
constexpr int kMinHits = 8;
constexpr std::uint32_t kHitTicks = 10;
constexpr std::uint32_t kHitSpacingTicks = 50;
constexpr std::uint32_t kTailFrames = kLevelRate;
constexpr std::uint32_t kHitWindow = kLevelRate / 10;
// Keeps the logarithm finite: zero power reads as -200 dB.
constexpr double kSilence = 1e-20;

double Db(double power) { return 10.0 * std::log10(power + kSilence); }

// The two stages of the loudness standard's K-weighting (a +4 dB shelf
// above about 1.7 kHz and a high-pass at 38 Hz), designed for this rate.
std::vector<double> KWeighted(const std::vector<float>& in) {
  // Both sections list three feed-forward weights, then two feedback weights, all divided by a0 so
  // that the leading feedback weight is 1.
  const double fs = kLevelRate;
  const double pi = std::numbers::pi;
  double w = 2 * pi * 1681.974450955533 / fs;
  const double gain = 3.999843853973347;
  const double q1 = 0.7071752369554196;
  const double a = std::pow(10.0, gain / 40.0);
  double alpha = std::sin(w) / (2 * q1);
  const double sa = 2 * std::sqrt(a) * alpha;
  double a0 = (a + 1) - (a - 1) * std::cos(w) + sa;
  BiquadSection shelf{a * ((a + 1) + (a - 1) * std::cos(w) + sa) / a0, -2 * a * ((a - 1) + (a + 1) * std::cos(w)) / a0,
               a * ((a + 1) + (a - 1) * std::cos(w) - sa) / a0, 2 * ((a - 1) - (a + 1) * std::cos(w)) / a0,
               ((a + 1) - (a - 1) * std::cos(w) - sa) / a0};
  w = 2 * pi * 38.13547087602444 / fs;
  alpha = std::sin(w) / (2 * 0.5003270373238773);
  a0 = 1 + alpha;
  const double c = std::cos(w);
  BiquadSection highPass{(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
  std::vector<double> out(in.size());
  // The sections carry state from sample to sample. Being local to the call, they start each side
  // from rest.
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = highPass.Step(shelf.Step(in[i]));
  return out;
}

template <typename T>
double SumSquares(const std::vector<T>& x, std::uint32_t begin, std::uint32_t end) {
  // Samples past the end of x count as nothing, so a window may overrun the render.
  double sum = 0;
  for (std::uint32_t i = begin; i < end && i < x.size(); ++i) sum += double(x[i]) * double(x[i]);
  return sum;
}

// Frames the measurement covers: the notes for a melodic phrase, every hit
// with its decay for percussion.
std::pair<std::uint32_t, std::uint32_t> Span(const ReferencePhrase& phrase) {
  // Needs at least one note. Eight hits span 0 to 154,350 + 22,050 = 176,400 frames, which is 4 s.
  const PhraseNote& first = phrase.notes.front();
  const PhraseNote& last = phrase.notes.back();
  if (phrase.percussion) return {first.start, last.start + kHitSpacingTicks * kTick};
  return {first.start, last.start + last.length};
}

// The first number is a position in the song's delta table, not a time. This form serves
// note-offs; the one with a second value serves note-ons, which also carry a velocity.
std::string Event(std::size_t deltaIndex, int a) {
  return "[" + std::to_string(deltaIndex) + ", " + std::to_string(a) + "]";
}
std::string Event(std::size_t deltaIndex, int a, int b) {
  return "[" + std::to_string(deltaIndex) + ", " + std::to_string(a) + ", " + std::to_string(b) + "]";
}

}  // namespace

ReferencePhrase ReferencePhraseOf(const Instrument& instrument) {
  ReferencePhrase phrase;
  phrase.percussion = instrument.IsPercussion();
  if (phrase.percussion) {
    // Three hit notes are played as 0, 1, 2, 0, 1, 2, 0, 1, while twelve are each played once. The
    // list must not be empty, since the index is taken modulo its size.
    const int count = std::max<int>(kMinHits, static_cast<int>(instrument.hits.size()));
    for (int k = 0; k < count; ++k)
      phrase.notes.push_back({k * kHitSpacingTicks * kTick, kHitTicks * kTick,
                              instrument.hits[static_cast<std::size_t>(k) % instrument.hits.size()], kVelocity});
  } else {
    const int span = instrument.highNote - instrument.lowNote;
    for (int k = 0; k < kMelodicNotes; ++k) {
      // Rounds to the nearest note and meets both ends of the range exactly: from 40 to 90 the
      // steps begin 40, 48, 57 and end on 90.
      const int note = instrument.lowNote + (span * k + (kMelodicNotes - 1) / 2) / (kMelodicNotes - 1);
      phrase.notes.push_back({k * kNoteSpacingTicks * kTick, kNoteTicks * kTick, note, kVelocity});
    }
  }
  const PhraseNote& last = phrase.notes.back();
  // Percussion spans run past the last note-off, hence the maximum. Eight hits give 176,400 +
  // 44,100 = 220,500 frames.
  phrase.frames = std::max(last.start + last.length, Span(phrase).second) + kTailFrames;
  return phrase;
}

std::string PhraseSongText(const Instrument& instrument, const ReferencePhrase& phrase) {
  // Flow style keeps the channel inline, so it can follow "channel: " in the block-style text
  // below.
  YAML::Emitter body;
  body.SetMapFormat(YAML::Flow);
  body.SetSeqFormat(YAML::Flow);
  body << instrument.channel;
  // Deltas between successive note-ons and between successive note-offs,
  // each list counting from the start; the note-off of a tick sounds one
  // frame before it.
  std::vector<std::uint32_t> ons, offs;
  for (const PhraseNote& n : phrase.notes) {
    ons.push_back(n.start / kTick);
    offs.push_back((n.start + n.length) / kTick);
  }
  std::vector<std::uint32_t> deltas;
  // Finds a delta in the table or appends it, so repeated steps share an entry. A melodic phrase
  // ends up with 0, 100, 90: note-ons use entries 0, 1, 1 and so on, note-offs 2, 1, 1 and so on.
  auto indexOf = [&](std::uint32_t d) {
    const auto it = std::find(deltas.begin(), deltas.end(), d);
    if (it != deltas.end()) return static_cast<std::size_t>(it - deltas.begin());
    deltas.push_back(d);
    return deltas.size() - 1;
  };
  std::string onEvents, offEvents;
  int note = 0, velocity = 0;
  std::uint32_t tick = 0;
  for (std::size_t i = 0; i < phrase.notes.size(); ++i) {
    const PhraseNote& n = phrase.notes[i];
    // Note and velocity are differences from the previous event, starting at 0. With every
    // velocity at 100, the first event carries 100 and the rest 0. The ticks are unsigned, so
    // notes must be in order of start.
    onEvents += "\n                    - " + Event(indexOf(ons[i] - tick), n.note - note, n.velocity - velocity);
    tick = ons[i], note = n.note, velocity = n.velocity;
  }
  // Note-offs count from tick 0 and note 0 again, independently of the note-ons.
  note = 0, tick = 0;
  for (std::size_t i = 0; i < phrase.notes.size(); ++i) {
    offEvents += "\n                    - " + Event(indexOf(offs[i] - tick), phrase.notes[i].note - note);
    tick = offs[i], note = phrase.notes[i].note;
  }
  // Written only after both loops, since either may add deltas.
  std::string deltaText;
  for (std::size_t i = 0; i < deltas.size(); ++i) deltaText += (i ? ", " : "") + std::to_string(deltas[i]);

  return "instruments:\n  measured:\n    channel: " + std::string(body.c_str()) +
         "\nsong:\n"
         "  - synth:\n"
         "      masterGain: 1\n"
         "      commands:\n"
         "        - channel: {index: 0, instrument: measured, pan: 0.5}\n"
         "  - sequence:\n"
         "      samplesPerTick: " + std::to_string(kTick) + "\n"
         "      commands:\n"
         "        - deltaTable: {deltas: [" + deltaText + "]}\n"
         "        - sequenceChannel:\n"
         "            channel: 0\n"
         "            commands:\n"
         "              - noteOnList:\n"
         "                  events:" + onEvents + "\n"
         "              - noteOffList:\n"
         "                  events:" + offEvents + "\n";
}

bool RenderPhrase(const Instrument& instrument, const ReferencePhrase& phrase, RenderedPhrase& out,
                  std::string& error) {
  std::vector<std::uint8_t> container;
  // The instrument's name stands in the place of a file name, and the compiler fills in error
  // itself.
  if (!CompileSong(PhraseSongText(instrument, phrase), instrument.name, container, error, WithInstruments()))
    return false;
  LoadedSong song;
  std::string problem;
  // A song can load and still lack a synth or sequence; problem is then empty and the fixed
  // wording is used.
  if (!LoadToCheck(container, song, problem) || song.synth == nullptr || song.sequence == nullptr) {
    error = instrument.name + ": " + (problem.empty() ? "the phrase builds no synth" : problem);
    return false;
  }
  // Sizes and clears the buffers, so a reused out keeps nothing of an earlier render.
  out.left.assign(phrase.frames, 0.0f);
  out.right.assign(phrase.frames, 0.0f);
  RenderSongFrames(*song.synth, *song.sequence, out.left.data(), out.right.data(), phrase.frames);
  return true;
}

Level MeasureLevel(const ReferencePhrase& phrase, const RenderedPhrase& audio) {
  Level level;
  // The whole render is filtered before any window is cut, so the filters do not restart at each
  // hit.
  const std::vector<double> left = KWeighted(audio.left);
  const std::vector<double> right = KWeighted(audio.right);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
  if (phrase.percussion) {
    for (const PhraseNote& n : phrase.notes) windows.emplace_back(n.start, n.start + kHitWindow);
  } else {
    windows.push_back({phrase.notes.front().start, phrase.notes.back().start + phrase.notes.back().length});
  }
  double weighted = 0, plain = 0, frames = 0;
  // Power is summed over all windows before the decibels are taken, so the overall loudness of
  // percussion is that of the mean power, not the mean of the hit figures.
  for (const auto& [begin, end] : windows) {
    const double k = SumSquares(left, begin, end) + SumSquares(right, begin, end);
    if (phrase.percussion) level.hitLoudness.push_back(-0.691 + Db(k / double(end - begin)));
    weighted += k;
    plain += SumSquares(audio.left, begin, end) + SumSquares(audio.right, begin, end);
    frames += double(end - begin);
  }
  // The -0.691 is the loudness standard's own offset.
  level.loudness = -0.691 + Db(weighted / frames);
  // Halved because this averages the two sides, where loudness adds them: for equal sides that
  // alone is a difference of 3 dB.
  level.rms = Db(plain / (2 * frames));
  double peak = 0;
  for (const std::vector<float>* side : {&audio.left, &audio.right})
    for (float v : *side) peak = std::max(peak, std::fabs(double(v)));
  // A factor of 20, not 10, since the peak is an amplitude and not a power.
  level.peak = 20.0 * std::log10(peak + kSilence);
  return level;
}

std::vector<double> SpectralProfile(const ReferencePhrase& phrase, const RenderedPhrase& audio) {
  constexpr std::size_t kSize = 4096;
  constexpr std::size_t kHop = kSize / 2;
  const auto [begin, end] = Span(phrase);
  std::vector<double> power(kSize / 2 + 1, 0.0);
  std::vector<std::complex<double>> frame(kSize);
  // Only whole windows are taken, so a remainder shorter than 4,096 samples at the end is left
  // out. Half-overlapping Hann windows weight the samples between evenly.
  for (std::size_t at = begin; at + kSize <= std::min<std::size_t>(end, audio.left.size()); at += kHop) {
    for (std::size_t i = 0; i < kSize; ++i) {
      frame[i] = HannWeight(i, kSize) * 0.5 * (double(audio.left[at + i]) + double(audio.right[at + i]));
    }
    Fft(frame);
    for (std::size_t k = 0; k < power.size(); ++k) power[k] += std::norm(frame[k]);
  }
  std::vector<double> bands;
  const double binHz = double(kLevelRate) / double(kSize);
  // b runs from 0 to 24, with centres from 50 Hz to 12.8 kHz; the next, about 16.1 kHz, is past
  // the limit.
  for (int b = 0;; ++b) {
    const double centre = 50.0 * std::pow(2.0, b / 3.0);
    if (centre > 16000.0) break;
    const double low = centre * std::pow(2.0, -1.0 / 6), high = centre * std::pow(2.0, 1.0 / 6);
    double sum = 0;
    for (std::size_t k = 0; k < power.size(); ++k) {
      const double hz = double(k) * binHz;
      // The upper edge is excluded, so neighbouring bands do not share a bin. Bins are about 10.8
      // Hz wide, and the lowest band, about 44.5 to 56.1 Hz, holds just bin 5 at 53.8 Hz.
      if (hz >= low && hz < high) sum += power[k];
    }
    bands.push_back(Db(sum));
  }
  const double loudest = *std::max_element(bands.begin(), bands.end());
  double mean = 0;
  // Raises each band to at most 60 dB below the loudest and adds it up in one step. Doing this
  // before the mean is taken keeps near-empty bands from dragging it down.
  for (double& b : bands) mean += (b = std::max(b, loudest - 60.0));
  mean /= double(bands.size());
  // Removing the mean cancels overall gain and the unscaled transform, leaving only the shape.
  for (double& b : bands) b -= mean;
  return bands;
}

std::vector<double> LoudnessContour(const RenderedPhrase& audio) {
  constexpr std::uint32_t kFrame = kLevelRate / 20;
  std::vector<double> contour;
  // A last piece shorter than 50 ms is dropped.
  for (std::size_t at = 0; at + kFrame <= audio.left.size(); at += kFrame) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) {
      const double mono = 0.5 * (double(audio.left[i]) + double(audio.right[i]));
      sum += mono * mono;
    }
    contour.push_back(Db(sum / kFrame));
  }
  // A render shorter than one frame gives an empty contour. In a fully silent one every frame
  // equals the loudest, so the contour is all 0 dB.
  const double loudest = contour.empty() ? 0.0 : *std::max_element(contour.begin(), contour.end());
  for (double& c : contour) c = std::max(c - loudest, -60.0);
  return contour;
}

double ProfileDistance(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // With nothing to compare the distance is 0, the same as for a perfect match.
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  // Differences of 3 and 4 dB over two bands give the root of 25 / 2, about 3.5 dB.
  return std::sqrt(sum / double(n));
}

}  // namespace ks::authoring
