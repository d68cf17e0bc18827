// The bundled instruments: each compiles, sounds at its notes, sits at the
// reference level and differs from the others; songs take them by name,
// override them and define their own.
#include "authoring/instruments/instrument_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "authoring/conveniences.h"
#include "authoring/instruments/instrument_levels.h"
#include "authoring/text/compile_failure.h"
#include "engine/song/load.h"
#include "support/run_program.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

// --- the bundled set, rendered once -------------------------------------------

struct Rendered {
  // Points into the set's own storage rather than holding a copy, so the set must outlive this
  // entry.
  const Instrument* instrument = nullptr;
  // Kept beside the audio because the measurements need it, and because hit i of the level is
  // looked up as note i of this phrase.
  ReferencePhrase phrase;
  RenderedPhrase audio;
  Level level;
  std::vector<double> spectrum;
  std::vector<double> contour;
};

// Rendering happens once for the whole suite, and the tests read the shared results. An instrument
// that fails to render is put in errors_ and gets no entry in rendered_, so tests that loop over
// rendered_ pass over it; EveryInstrumentRendersWithoutClipping is the one that reports it.
class BundledInstruments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = std::make_unique<InstrumentSet>(LoadBundledInstruments());
    rendered_ = std::make_unique<std::vector<Rendered>>();
    for (const Instrument& instrument : set_->All()) {
      Rendered r;
      r.instrument = &instrument;
      r.phrase = ReferencePhraseOf(instrument);
      std::string error;
      // A failure is only recorded here, so one broken instrument doesn't stop the others from
      // being measured. The continue keeps a half-filled entry out of rendered_.
      if (!RenderPhrase(instrument, r.phrase, r.audio, error)) {
        errors_[instrument.name] = error;
        continue;
      }
      r.level = MeasureLevel(r.phrase, r.audio);
      r.spectrum = SpectralProfile(r.phrase, r.audio);
      r.contour = LoudnessContour(r.audio);
      // Moving hands over the audio and profile buffers instead of copying them; r is not used
      // again.
      rendered_->push_back(std::move(r));
    }
  }
  static void TearDownTestSuite() {
    // The entries hold pointers into the set, so they go before it.
    rendered_.reset();
    set_.reset();
  }

  // Pointers, so that the loading and rendering wait for the suite's setup instead of running
  // during static initialization.
  static std::unique_ptr<InstrumentSet> set_;
  static std::unique_ptr<std::vector<Rendered>> rendered_;
  // Instrument name to the message its rendering failed with.
  static std::map<std::string, std::string> errors_;
};

std::unique_ptr<InstrumentSet> BundledInstruments::set_;
std::unique_ptr<std::vector<Rendered>> BundledInstruments::rendered_;
std::map<std::string, std::string> BundledInstruments::errors_;

// Every layer command of a channel body, with the patch it configures.
void ForEachLayer(const YAML::Node& channel, const std::function<void(int patch, const YAML::Node& layer)>& visit) {
  // A missing key of a const node reads as an undefined node, which iterates as empty, so a
  // channel without commands, or a patch without its own, leads to no visits.
  for (const YAML::Node& command : channel["commands"]) {
    if (!command["patch"]) continue;
    // The index is required: as<int>() throws if the patch has none.
    const int patch = command["patch"]["index"].as<int>();
    for (const YAML::Node& nested : command["patch"]["commands"])
      if (nested["layer"]) visit(patch, nested["layer"]);
  }
}

// Looks at the channel's own commands only, not at those nested in a patch. The key's presence
// counts, whatever its value.
bool HasCommand(const YAML::Node& channel, const char* key) {
  for (const YAML::Node& command : channel["commands"])
    if (command[key]) return true;
  // Reached also when the channel has no commands at all.
  return false;
}

TEST_F(BundledInstruments, CoverTheKindsOfSoundASongNeeds) {
  // A lower bound, so that new instruments can join without a change here; the names below are the
  // ones that must stay.
  EXPECT_GE(set_->All().size(), 16u);
  for (const char* name : {"piano", "strings", "pad_warm", "pad_sweep", "synth_bass", "finger_bass", "lead_square",
                           "lead_saw", "pluck", "guitar", "organ", "bells", "brass", "choir", "drum_kit", "kick", "snare",
                           "closed_hat", "open_hat", "clap", "tom", "crash", "ride"})
    EXPECT_NE(set_->Find(name), nullptr) << name;

  // Made from the synth alone: no compressed, bank or speech layers.
  for (const Instrument& instrument : set_->All()) {
    EXPECT_FALSE(instrument.description.empty()) << instrument.name;
    ForEachLayer(instrument.channel, [&](int, const YAML::Node& layer) {
      const int type = layer["type"].as<int>();
      EXPECT_TRUE(type != 5 && type != 8 && type != 9) << instrument.name << " has a layer of type " << type;
    });
  }
  // The choir is vocoded; the plucks and the finger bass pluck strings.
  EXPECT_TRUE(HasCommand(set_->Find("choir")->channel, "vocoder"));
  for (const char* name : {"pluck", "guitar", "finger_bass"}) {
    bool plucked = false;
    // The |= gathers the answer over all layers of all patches, so a single layer of type 6 is
    // enough.
    ForEachLayer(set_->Find(name)->channel, [&](int, const YAML::Node& layer) { plucked |= layer["type"].as<int>() == 6; });
    EXPECT_TRUE(plucked) << name;
  }
}

TEST_F(BundledInstruments, DrumPiecesClaimEachGeneralMidiNoteOnce) {
  std::map<int, std::string> owner;
  int pieces = 0;
  for (const Instrument& instrument : set_->All()) {
    // An instrument without claimed drum notes takes no part in the count or in the ownership
    // check.
    if (instrument.gmDrums.empty()) continue;
    ++pieces;
    for (int note : instrument.gmDrums) {
      EXPECT_TRUE(note >= 27 && note <= 87) << instrument.name << " claims " << note;
      // emplace leaves an existing entry alone, so on a clash it->second is still the first
      // claimant and the message can name both. A note listed twice by the same piece fails too,
      // with its name shown twice.
      const auto [it, fresh] = owner.emplace(note, instrument.name);
      EXPECT_TRUE(fresh) << note << " is claimed by " << it->second << " and " << instrument.name;
    }
  }
  EXPECT_GE(pieces, 7);
  // These notes must have an owner; the others from 27 to 87 may stay unclaimed.
  for (int note : {35, 36, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 57})
    EXPECT_EQ(owner.count(note), 1u) << "no piece for General MIDI drum " << note;
}

// A noise layer's phase runs away once its note climbs past 108, so every
// noise layer must stay below that on every note its instrument is played on.
TEST_F(BundledInstruments, NoiseLayersStayWithinTheirSafeNotes) {
  for (const Instrument& instrument : set_->All()) {
    // Without a keymap every note goes to patch 0. Notes 0 to 127 divide by 12 to 0 to 10, so a
    // keymap given by the instrument must have at least eleven entries for the loop below.
    std::vector<int> keymap(12, 0);
    if (instrument.channel["keymap"]) keymap = instrument.channel["keymap"].as<std::vector<int>>();
    // The highest note that reaches each patch.
    std::map<int, int> highest;
    // Tested before IsPercussion(), so a piece with claimed drum notes is judged by the highest of
    // those and not by the whole note range.
    if (!instrument.gmDrums.empty()) {
      highest[0] = *std::max_element(instrument.gmDrums.begin(), instrument.gmDrums.end());
    } else if (instrument.IsPercussion()) {
      // The notes rise, so each write replaces a lower one and the highest note stays. If only
      // octave 5 maps to patch 2, highest[2] ends at 71.
      for (int note = 0; note < 128; ++note) highest[keymap[note / 12]] = note;
    } else {
      // Only patch 0 gets an entry here, so a noise layer in another patch of a melodic instrument
      // fails the check below.
      highest[0] = instrument.highNote;
    }
    ForEachLayer(instrument.channel, [&](int patch, const YAML::Node& layer) {
      if (layer["type"].as<int>() != 3) return;
      // The layer's transpose shifts the note it sounds: a highest note of 96 with a transpose of
      // 12 gives 108 and just passes, while 13 fails.
      const int transpose = layer["transpose"] ? layer["transpose"].as<int>() : 0;
      // Must come before highest[patch], which would insert a 0 for an unreached patch and let it
      // pass. Inside the lambda the assertion leaves only this visit, so the remaining layers are
      // still checked.
      ASSERT_EQ(highest.count(patch), 1u) << instrument.name << " patch " << patch << " is reached by no note";
      EXPECT_LE(highest[patch] + transpose, 108) << instrument.name << " patch " << patch;
    });
  }
}

TEST_F(BundledInstruments, EveryInstrumentRendersWithoutClipping) {
  // Brings out the failures stored during setup. The size check after it stops the test if any
  // instrument is missing from the measurements.
  for (const auto& [name, error] : errors_) ADD_FAILURE() << name << ": " << error;
  ASSERT_EQ(rendered_->size(), set_->All().size());
  for (const Rendered& r : *rendered_) {
    // The peak check alone would let silence through, so the level needs a floor as well.
    EXPECT_GT(r.level.rms, -50.0) << r.instrument->name << " is (nearly) silent";
    // A clipped channel or master output sits at exactly 1.
    EXPECT_LT(r.level.peak, -0.5) << r.instrument->name;
  }
}

TEST_F(BundledInstruments, LevelsMatchTheReferenceAndTheirRecordedFigure) {
  for (const Rendered& r : *rendered_) {
    // The two checks are independent: an instrument measuring 1.2 above the reference passes this
    // one, but fails the next if its file records only 0.5 above, because the figures are then 0.7
    // apart.
    EXPECT_NEAR(r.level.loudness, kReferenceLoudness, 1.5) << r.instrument->name;
    // The figure in the file (and the README's table) is what it measures.
    EXPECT_NEAR(r.instrument->loudness, r.level.loudness, 0.5) << r.instrument->name;
  }
}

TEST_F(BundledInstruments, KitPiecesAreBalancedWithEachOther) {
  for (const Rendered& r : *rendered_) {
    // A single hit has nothing to be balanced against, and pieces that claim General MIDI notes
    // are left out.
    if (r.level.hitLoudness.size() < 2 || !r.instrument->gmDrums.empty()) continue;
    // Each hit is held against the loudness of the whole phrase, so two hits of one kit may still
    // lie up to 3 apart.
    for (std::size_t i = 0; i < r.level.hitLoudness.size(); ++i)
      EXPECT_NEAR(r.level.hitLoudness[i], r.level.loudness, 1.5)
          << r.instrument->name << " hit on note " << r.phrase.notes[i].note;
  }
}

TEST_F(BundledInstruments, EveryPairSoundsDifferent) {
  // Spectral envelope and loudness contour together, in dB RMS: two takes of
  // one instrument differ by well under 1 dB.
  constexpr double kMinDistance = 5.0;
  for (std::size_t i = 0; i < rendered_->size(); ++i) {
    // Starting at i + 1 takes each pair once and never compares an instrument with itself.
    for (std::size_t j = i + 1; j < rendered_->size(); ++j) {
      const Rendered& a = (*rendered_)[i];
      const Rendered& b = (*rendered_)[j];
      const double spectral = ProfileDistance(a.spectrum, b.spectrum);
      const double contour = ProfileDistance(a.contour, b.contour);
      // The two distances combine as the sides of a right triangle: 3 dB of spectrum and 4 dB of
      // contour make exactly 5 and pass. Instruments alike in one respect can thus still pass by
      // differing enough in the other.
      EXPECT_GE(std::hypot(spectral, contour), kMinDistance)
          << a.instrument->name << " and " << b.instrument->name << ": spectra " << spectral << " dB, contours "
          << contour << " dB apart";
    }
  }
}

// Normalized correlation of a stretch of x with itself lag samples later: near 1 when the sound
// repeats after lag, near -1 when it is inverted there. Reads up to x[start + length + lag - 1],
// so x must be at least that long.
double Correlation(const std::vector<float>& x, std::size_t start, std::size_t length, std::size_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = start; i < start + length; ++i) {
    xy += double(x[i]) * double(x[i + lag]);
    xx += double(x[i]) * double(x[i]);
    yy += double(x[i + lag]) * double(x[i + lag]);
  }
  // Dividing by the energy of both stretches makes the result independent of loudness. The tiny
  // term keeps silence from dividing by zero and yields 0 instead.
  return xy / std::sqrt(xx * yy + 1e-30);
}

// Oscillator layers sound an octave below their note and plucked strings at
// it; each melodic instrument must come out at the note it is played on: its
// sound repeats after the note's period and not after half of it.
TEST_F(BundledInstruments, MelodicInstrumentsSoundAtTheirNotes) {
  for (const Instrument& instrument : set_->All()) {
    if (instrument.IsPercussion()) continue;
    for (int k = 0; k < 5; ++k) {
      // Five notes spread over the range, both ends included: 36 to 84 gives 36, 48, 60, 72 and
      // 84.
      const int note = instrument.lowNote + (instrument.highNote - instrument.lowNote) * k / 4;
      ReferencePhrase phrase;
      // One note that fills the whole phrase, which lasts one second at kLevelRate.
      phrase.notes.push_back({0, kLevelRate, note, 100});
      phrase.frames = kLevelRate;
      RenderedPhrase audio;
      std::string error;
      ASSERT_TRUE(RenderPhrase(instrument, phrase, audio, error)) << error;
      // Frames per cycle in equal temperament with note 69 at 440 Hz. Note 57 is twelve semitones
      // lower, so 220 Hz and twice the period.
      const double period = kLevelRate / (440.0 * std::pow(2.0, (note - 69) / 12.0));
      // Measures from the middle of the note, past its attack. The half second that remains has to
      // hold the 4096 compared frames plus the lag.
      const std::size_t start = kLevelRate / 2;
      const double whole = Correlation(audio.left, start, 4096, std::lround(period));
      // A sound an octave too high also repeats after the whole period, so that figure alone can't
      // expose it. For a plain sine at the right pitch the whole period gives about 1 and the half
      // about -1; an octave up both are about 1 and their difference is near 0. An octave too low
      // fails the first check, because the whole period is then only half a cycle.
      const double half = Correlation(audio.left, start, 4096, std::lround(period / 2));
      EXPECT_GE(whole, 0.6) << instrument.name << " on note " << note;
      EXPECT_GE(whole - half, 0.2) << instrument.name << " on note " << note << " sounds an octave up";
    }
  }
}

// --- the library -----------------------------------------------------------

TEST(InstrumentSet, FindsAndSuggestsByName) {
  const InstrumentSet set = LoadBundledInstruments();
  ASSERT_NE(set.Find("organ"), nullptr);
  EXPECT_EQ(set.Find("organ")->name, "organ");
  // Lookup is case-sensitive.
  EXPECT_EQ(set.Find("Organ"), nullptr);
  EXPECT_EQ(set.Names().size(), set.All().size());
  EXPECT_EQ(set.NearestNames("pinao").front(), "piano");
  const std::vector<std::string> basses = set.NearestNames("bass", 2);
  // Compared as sets because the order of the two suggestions doesn't matter.
  EXPECT_EQ(std::set<std::string>(basses.begin(), basses.end()), (std::set<std::string>{"synth_bass", "finger_bass"}));
}

TEST(InstrumentSet, ApplyInstrumentFillsAChannelBody) {
  const InstrumentSet set = LoadBundledInstruments();
  YAML::Node body = YAML::Load("{index: 5, instrument: bells, pan: 0.125}");
  ApplyInstrument(*set.Find("bells"), body);
  // The instrument key is consumed, while the body's own index and pan survive.
  EXPECT_FALSE(body["instrument"]);
  EXPECT_EQ(body["index"].as<int>(), 5);
  EXPECT_EQ(body["pan"].as<double>(), 0.125);
  EXPECT_EQ(body["polyphony"].as<int>(), set.Find("bells")->channel["polyphony"].as<int>());
  // The sizes match because this body brings no commands of its own.
  EXPECT_EQ(body["commands"].size(), set.Find("bells")->channel["commands"].size());
}

TEST(InstrumentSet, RefusesMalformedEntries) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[piano]", "instruments must be a mapping"},
      {"{x: {descripton: a, channel: {}}}", "unknown key 'descripton' in instrument 'x' (did you mean 'description'?)"},
      {"{x: {description: a}}", "instrument 'x' needs a channel"},
      {"{x: {channel: [1]}}", "the channel of instrument 'x' must be a mapping"},
      {"{x: {channel: {index: 2}}}", "an instrument's channel leaves out index"},
      {"{x: {range: [60], channel: {}}}", "the range of instrument 'x' is [lowest note, highest note]"},
      {"{x: {range: [72, 60], channel: {}}}", "the range of instrument 'x' is [lowest note, highest note]"},
      {"{x: {hits: [128], channel: {}}}", "must be a note number from 0 to 127"},
      {"{x: {loudness: loud, channel: {}}}", "expected a number for the loudness of instrument 'x'"},
  };
  // Only part of the message is compared, so any text around it is free to change. An exception of
  // another type isn't caught here, and the test framework reports it as a failure.
  for (const Case& c : cases) {
    try {
      InstrumentSet::FromNode(YAML::Load(c.text));
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const CompileFailure& failure) {
      EXPECT_NE(failure.message.find(c.message), std::string::npos) << c.text << ": " << failure.message;
    }
  }
}

// --- songs that name instruments -------------------------------------------

class InstrumentSongs : public ::testing::Test {
 protected:
  // Compiles and loads a song; the synth is then open to inspection.
  const Synth* Load(const std::string& text) {
    // The returned synth belongs to song_, so it is valid until the next Load or the end of the
    // test. Callers must check for null, which is returned when loading fails.
    std::vector<std::uint8_t> container;
    std::string error;
    // An EXPECT, since ASSERT macros return without a value and can't be used in a function that
    // returns one.
    EXPECT_TRUE(CompileSong(text, "song.yaml", container, error, WithAllConveniences({}))) << error;
    song_ = std::make_unique<LoadedSong>();
    if (!test::LoadOrFail(container, *song_)) return nullptr;
    return song_->synth;
  }
  static std::string Error(const std::string& text) {
    std::vector<std::uint8_t> container;
    std::string error;
    EXPECT_FALSE(CompileSong(text, "song.yaml", container, error, WithAllConveniences({}))) << text;
    return error;
  }
  static float BundledVolume(const char* name) {
    // The set is a temporary that lives to the end of this statement, so the volume has to be
    // taken out as a plain float here; a pointer to the instrument would dangle.
    return LoadBundledInstruments().Find(name)->channel["volume"].as<float>();
  }

  std::unique_ptr<LoadedSong> song_;
};

std::string Song(const std::string& channels, const std::string& before = "") {
  return before + "song:\n  - synth:\n      masterGain: 1\n      commands:\n" + channels;
}

TEST_F(InstrumentSongs, ANamedInstrumentBecomesTheChannelBody) {
  const Synth* loaded = Load(Song("        - channel: {index: 3, instrument: organ}\n"));
  ASSERT_NE(loaded, nullptr);
  const Synth& synth = *loaded;
  const Channel& organ = synth.channels[3];
  EXPECT_EQ(organ.polyphony, 8u);
  // Exact equality relies on the bundled volume being a whole number of the 1/256 steps in which
  // volumes are stored.
  EXPECT_EQ(organ.volume, BundledVolume("organ"));
  EXPECT_EQ(organ.pan, 0.5f);
  EXPECT_EQ(organ.reverb.enabled, 1);
  EXPECT_EQ(organ.chorus.enabled, 1);
  EXPECT_EQ(organ.patches[0].layers[0].type, 0);
  EXPECT_EQ(organ.patches[0].layers[1].enabled, 1);
  EXPECT_EQ(organ.patches[0].layers[1].tremoloOn, 1);
  // Channels that name nothing keep their defaults.
  EXPECT_EQ(synth.channels[2].polyphony, 1u);
}

TEST_F(InstrumentSongs, TheSongsKeysOverrideTheInstrumentsAndItsCommandsRunAfter) {
  const Synth* loaded = Load(Song(
      "        - channel:\n"
      "            index: 2\n"
      "            instrument: piano\n"
      "            volume: 0.25\n"
      "            pan: 0.75\n"
      "            polyphony: 3\n"
      "            commands:\n"
      "              - reverb: {mix: 0.5, roomSize: 0.25, damping: 0.125, outputGain: 0.375}\n"
      "              - chorus: {delayLow: 0.25, delayHigh: 0.5, wet: 0.125}\n"
      "              - patch: {index: 1, commands: [layer: {index: 0, type: 6}]}\n"));
  ASSERT_NE(loaded, nullptr);
  const Synth& synth = *loaded;
  const Channel& piano = synth.channels[2];
  // The values in this song are binary fractions, so they can be compared exactly: 0.25 is 64
  // steps of 1/256.
  EXPECT_EQ(piano.volume, 0.25f);
  EXPECT_EQ(piano.pan, 0.75f);
  EXPECT_EQ(piano.polyphony, 3u);
  // The song's reverb came after the piano's own and replaced its settings.
  EXPECT_EQ(piano.reverb.mix, 0.5f);
  EXPECT_EQ(piano.reverb.roomSize, 0.25f);
  EXPECT_EQ(piano.chorus.enabled, 1);
  EXPECT_EQ(piano.chorus.wet, 0.125f);
  // The piano's patch stays; the song added a second one.
  EXPECT_EQ(piano.patches[0].layers[0].type, 4);
  EXPECT_EQ(piano.patches[1].layers[0].type, 6);
}

TEST_F(InstrumentSongs, VolumeDbScalesTheVolumeOfOneChannelOnly) {
  const Synth* loaded = Load(Song(
      "        - channel: {index: 0, instrument: piano, volumeDb: -6.0206}\n"
      "        - channel: {index: 1, instrument: piano}\n"
      "        - channel: {index: 2, instrument: piano, volume: 0.8, volumeDb: 6.0206}\n"));
  ASSERT_NE(loaded, nullptr);
  const Synth& synth = *loaded;
  const float piano = BundledVolume("piano");
  // Volumes are stored in steps of 1/256.
  EXPECT_NEAR(synth.channels[0].volume, piano / 2, 1.0 / 512);
  // YAML nodes refer to shared data, so scaling the instrument in place would show up here, on the
  // next channel that names it.
  EXPECT_EQ(synth.channels[1].volume, piano);
  // The song's own volume is the one scaled: 0.8 doubled is 1.6, or 409.6 steps, stored as 410/256
  // = 1.6016.
  EXPECT_NEAR(synth.channels[2].volume, 1.6, 1.0 / 512);
}

TEST_F(InstrumentSongs, SongInstrumentsComeFirstAndMayBuildOnOthers) {
  const Synth* loaded = Load(Song(
      "        - channel: {index: 0, instrument: piano}\n"
      "        - channel: {index: 1, instrument: quiet_organ, pan: 0.25}\n"
      "        - channel: {index: 2, instrument: quieter_organ}\n"
      "        - channel: {index: 3, instrument: halved}\n",
      "instruments:\n"
      "  piano:\n"
      "    description: a plucked piano of our own\n"
      "    channel:\n"
      "      polyphony: 2\n"
      "      volume: 0.375\n"
      "      commands: [patch: {index: 0, commands: [layer: {index: 0, type: 6}]}]\n"
      "  quiet_organ:\n"
      "    channel: {instrument: organ, volume: 0.125}\n"
      "  quieter_organ:\n"
      "    channel: {instrument: quiet_organ, volumeDb: -6.0206}\n"
      "  halved:\n"
      "    channel: {volume: 0.5, volumeDb: -6.0206}\n"));
  ASSERT_NE(loaded, nullptr);
  const Synth& synth = *loaded;
  // The song's piano hides the bundled one completely: nothing of the latter is mixed in, as the
  // disabled reverb below shows.
  EXPECT_EQ(synth.channels[0].polyphony, 2u);
  EXPECT_EQ(synth.channels[0].volume, 0.375f);
  EXPECT_EQ(synth.channels[0].patches[0].layers[0].type, 6);
  EXPECT_EQ(synth.channels[0].reverb.enabled, 0);

  // Three layers of settings meet in this channel: the volume comes from quiet_organ, the pan from
  // the channel itself, and the polyphony and tremolo from the organ underneath.
  EXPECT_EQ(synth.channels[1].volume, 0.125f);
  EXPECT_EQ(synth.channels[1].pan, 0.25f);
  EXPECT_EQ(synth.channels[1].polyphony, 8u);
  EXPECT_EQ(synth.channels[1].patches[0].layers[1].tremoloOn, 1);

  // Built over two steps: quiet_organ sets 0.125 and quieter_organ halves it to 0.0625, while the
  // organ's patch still comes through.
  EXPECT_NEAR(synth.channels[2].volume, 0.0625, 1.0 / 512);
  EXPECT_EQ(synth.channels[2].patches[0].layers[1].tremoloOn, 1);
  // Without a base, volumeDb scales the instrument's own volume.
  EXPECT_NEAR(synth.channels[3].volume, 0.25, 1.0 / 512);
}

TEST_F(InstrumentSongs, ProblemsAreReportedWhereTheSongWroteThem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {Song("        - channel: {index: 0, instrument: pinao}\n"),
       "song.yaml:5:43: unknown instrument 'pinao' (nearest: piano"},
      {Song("        - channel: {index: 0, instrument: [piano]}\n"), "song.yaml:5:43: instrument must be a single value, not a list"},
      {Song("        - channel: {index: 0, instrument: piano, volumeDb: loud}\n"),
       "song.yaml:5:60: expected a number for volumeDb"},
      {Song("        - channel: {index: 0, instrument: piano, volumeDb: 300}\n"),
       "song.yaml:5:60: volumeDb 300 is outside -100 to 40"},
      // The volume volumeDb makes is checked where volumeDb stands.
      {Song("        - channel: {index: 0, instrument: piano, volume: 100, volumeDb: 40}\n"),
       "song.yaml:5:73: volume 10000 is outside"},
      {Song("        - channel: {index: 0, instrument: a}\n",
            "instruments:\n  a: {channel: {instrument: b}}\n  b: {channel: {instrument: a}}\n"),
       "instrument 'a' is built on itself"},
      // A bad value inside a song's instrument points into its definition.
      {Song("        - channel: {index: 0, instrument: mine}\n",
            "instruments:\n  mine:\n    channel:\n      polyphony: 9\n"),
       "song.yaml:4:18: polyphony 9 is outside 1 to 8"},
      // The compiler still refuses unknown keys next to an instrument.
      {Song("        - channel: {index: 0, instrument: piano, volum: 0.5}\n"), "unknown key 'volum'"},
      {Song("        - patch: {index: 0, instrument: piano}\n"), "unknown key 'instrument' in 'patch'"},
  };
  for (const Case& c : cases) {
    const std::string error = Error(c.text);
    // A search rather than a comparison, since messages may go on after the expected part, as the
    // list of nearest names does.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n-> " << error;
  }
}

// The set is built into the program: it needs no file beside the song.
TEST_F(InstrumentSongs, KilosynthCompileKnowsTheBundledInstruments) {
  // The temporary directory gets nothing but the song, so the program can't pick up instrument
  // files from beside it.
  const std::string dir = test::MakeTempDir();
  const std::string text = Song("        - channel: {index: 0, instrument: choir}\n");
  test::WriteFileBytes(dir + "/song.yaml", std::vector<unsigned char>(text.begin(), text.end()));
  const test::ProgramResult result = test::RunProgram(KS_BINARY, {"compile", dir + "/song.yaml", "-o", dir + "/song.bin"});
  // Stops here on failure, because the output file read next may not exist.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<unsigned char> bytes = test::ReadFileBytes(dir + "/song.bin");
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), song));
  // The song's text never mentions a vocoder, so an enabled one shows that the program found the
  // choir.
  EXPECT_EQ(song.synth->channels[0].vocoder.enabled, 1);
}

}  // namespace
}  // namespace ks::authoring
