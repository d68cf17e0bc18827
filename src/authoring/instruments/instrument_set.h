// Named instruments: channel bodies (polyphony, volume, keymap, effects and
// patches) that a song's channel command takes by name. The bundled set is
// built into the library; a song may define more in its own text.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "authoring/text/song_resolve.h"

namespace ks::authoring {

struct Instrument {
  std::string name;
  std::string description;
  // Level of the reference phrase in LUFS (K-weighted, ungated) with the
  // instrument's own volume, centred, under a masterGain of 1.
  double loudness = 0;
  // The register the instrument is voiced for, lowest and highest note; the
  // level phrase plays across it.
  int lowNote = 48;
  int highNote = 72;
  // Percussion: the notes whose hits its level is measured on (empty for a
  // melodic instrument), and the General MIDI percussion notes a single
  // drum piece stands for (empty for kits and melodic instruments).
  std::vector<int> hits;
  std::vector<int> gmDrums;
  // Everything a channel command takes except its index.
  YAML::Node channel;

  bool IsPercussion() const { return !hits.empty(); }
};

class InstrumentSet {
 public:
  // Reads an `instruments:` mapping of name to entry. Throws CompileFailure
  // with the position of the offending node.
  static InstrumentSet FromNode(const YAML::Node& instruments);

  // Null when no instrument has the name.
  const Instrument* Find(std::string_view name) const;
  const std::vector<Instrument>& All() const { return instruments_; }
  std::vector<std::string> Names() const;
  // Up to count names closest to a misspelt one, nearest first.
  std::vector<std::string> NearestNames(std::string_view name, std::size_t count = 3) const;

 private:
  std::vector<Instrument> instruments_;
};

// The YAML text of the bundled set, as built into the library.
std::string_view BundledInstrumentsText();
// A fresh parse of the bundled set: nodes of one parse are never shared with
// another caller, so a caller may rewrite what it gets.
InstrumentSet LoadBundledInstruments();

// Rewrites the body of `channel: {instrument: NAME, ...}` in place: the
// instrument's keys are added under the song's, each key the song gives
// replacing the instrument's, except `commands`, which run after the
// instrument's, and `volumeDb`, which scales the volume by a gain in
// decibels. The `instrument` key itself is taken out.
void ApplyInstrument(const Instrument& instrument, YAML::Node& body);

// The song text's convenience: every channel that names an instrument, from
// the song's own `instruments:` first, then the bundled set.
void ResolveInstruments(YAML::Node& root, ResolveContext& context);
// Options for text that names instruments and uses no other convenience.
CompileOptions WithInstruments();

}  // namespace ks::authoring
