// Builds the song the program carries until the full demo song arrives: a
// short piece in A minor for pad, bass, plucked lead, arpeggio and drums,
// written with the container writer. Writes the container and a source file
// that embeds it.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/song/writer.h"

namespace {

using namespace ks;

constexpr int kTicksPerBeat = 96;
constexpr double kBeatsPerMinute = 100.0;
constexpr double kSamplesPerTick = 44100.0 * 60.0 / (kBeatsPerMinute * kTicksPerBeat);
constexpr int kBar = 4 * kTicksPerBeat;

enum Channel : std::uint8_t { kPad = 0, kBass = 1, kLead = 2, kArp = 3, kDrums = 4 };

std::vector<TimedEvent> events;

void Note(std::uint8_t channel, std::uint32_t tick, std::uint32_t length, int note, int velocity) {
  events.push_back({tick, channel, 0x90, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)});
  events.push_back({tick + length, channel, 0x80, static_cast<std::uint8_t>(note), 0});
}

void Controller(std::uint8_t channel, std::uint32_t tick, int number, int value) {
  events.push_back({tick, channel, 0xB0, static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(value)});
}

struct Chord {
  int root;  // bass note
  int tones[3];
};

// Am, F, C, G, Am, F, G, E, Am, Am
const Chord kChords[] = {
    {57, {69, 72, 76}}, {53, {69, 72, 77}}, {60, {67, 72, 76}}, {55, {67, 71, 74}}, {57, {69, 72, 76}},
    {53, {69, 72, 77}}, {55, {67, 71, 74}}, {52, {68, 71, 76}}, {57, {69, 72, 76}}, {57, {64, 69, 72}},
};
constexpr int kBars = sizeof(kChords) / sizeof(kChords[0]);

// The lead melody: (beat offset in eighths, length in eighths, note) per bar.
struct MelodyNote {
  int bar, eighth, length, note;
};
const MelodyNote kMelody[] = {
    {1, 0, 2, 76}, {1, 2, 2, 77}, {1, 4, 3, 76}, {1, 7, 1, 74}, {2, 0, 3, 72}, {2, 3, 1, 74}, {2, 4, 4, 76},
    {3, 0, 2, 74}, {3, 2, 2, 71}, {3, 4, 4, 67}, {4, 0, 2, 72}, {4, 2, 2, 76}, {4, 4, 2, 81}, {4, 6, 2, 79},
    {5, 0, 3, 77}, {5, 3, 1, 76}, {5, 4, 4, 72}, {6, 0, 2, 74}, {6, 2, 2, 71}, {6, 4, 2, 74}, {6, 6, 2, 77},
    {7, 0, 4, 76}, {7, 4, 2, 80}, {7, 6, 2, 83}, {8, 0, 8, 81},
};

void Compose() {
  for (int bar = 0; bar < kBars; ++bar) {
    const Chord& chord = kChords[bar];
    const std::uint32_t start = bar * kBar;
    // Pad: the chord held for the bar (oscillators sound an octave low).
    for (int tone : chord.tones) Note(kPad, start, kBar - 8, tone, 70);
    // Bass: eighth notes on the root, an octave jump on the offbeat of 4.
    for (int e = 0; e < 8; ++e) {
      const int note = (e == 7) ? chord.root + 12 : chord.root;
      Note(kBass, start + e * 48, 40, note, e % 2 == 0 ? 100 : 80);
    }
    // Arpeggio from bar 2 on: sixteenths over the chord tones.
    if (bar >= 2 && bar < kBars - 1) {
      for (int s = 0; s < 16; ++s) {
        const int tone = chord.tones[s % 3] + ((s / 3) % 2 == 0 ? 12 : 0);
        Note(kArp, start + s * 24, 20, tone, s % 4 == 0 ? 90 : 60);
      }
    }
    // Drums: kick on 1 and 3, hats on the eighths, from bar 1 on.
    if (bar >= 1) {
      for (int beat : {0, 2}) Note(kDrums, start + beat * kTicksPerBeat, 30, 36, 120);
      for (int e = 0; e < 8; ++e) Note(kDrums, start + e * 48, 12, 96, e % 2 == 0 ? 70 : 45);
    }
    // The pad's filter opens over the piece and closes on the last bar.
    Controller(kPad, start, 2, bar == kBars - 1 ? 30 : 40 + bar * 8);
  }
  for (const MelodyNote& m : kMelody) Note(kLead, m.bar * kBar + m.eighth * 48, m.length * 48 - 6, m.note, 100);
}

void Instruments(ContainerWriter& w) {
  BeginSynth(w, 2.5f);

  ChannelSettings pad;
  pad.polyphony = 4;
  pad.volume = 0.5f;
  pad.pan = 0.4f;
  BeginChannel(w, kPad, pad);
  BeginPatch(w, 0);
  LayerSettings strings;
  strings.type = 2;  // sawtooth
  strings.oscOn[0] = 1;
  strings.attack = 0.3f;
  strings.decay = 0.1f;
  strings.sustain = 0.8f;
  strings.release = 0.4f;
  strings.layerGain = 0.12f;
  strings.filterCutoff = 0.35f;
  strings.filterResonance = 0.3f;
  strings.filterFollow = 0;
  BeginLayer(w, 0, strings);
  w.End();
  w.End();
  w.End();

  ChannelSettings bass;
  bass.polyphony = 2;
  bass.volume = 0.6f;
  BeginChannel(w, kBass, bass);
  BeginPatch(w, 0);
  LayerSettings pulse;
  pulse.type = 4;  // smoothed pulse
  pulse.shape = 0.3f;
  pulse.attack = 0.95f;
  pulse.decay = 0.5f;
  pulse.sustain = 0.5f;
  pulse.release = 0.6f;
  pulse.layerGain = 0.35f;
  pulse.filterCutoff = 0.3f;
  pulse.filterResonance = 0.5f;
  BeginLayer(w, 0, pulse);
  w.End();
  w.End();
  w.End();

  ChannelSettings lead;
  lead.polyphony = 3;
  lead.volume = 0.55f;
  lead.pan = 0.6f;
  BeginChannel(w, kLead, lead);
  BeginPatch(w, 0);
  LayerSettings pluck;
  pluck.type = 6;  // plucked string
  pluck.shape = 0.2f;
  pluck.attack = 0.95f;
  pluck.decay = 0.05f;
  pluck.sustain = 0.9f;
  pluck.release = 0.3f;
  pluck.layerGain = 0.5f;
  pluck.filterMode = 0;
  BeginLayer(w, 0, pluck);
  w.End();
  LayerSettings glow;  // a soft triangle an octave below the string
  glow.type = 0;
  glow.attack = 0.6f;
  glow.sustain = 0.5f;
  glow.release = 0.4f;
  glow.layerGain = 0.15f;
  glow.transpose = 12;
  glow.vibratoOn = 1;
  glow.vibratoWave = 0;
  glow.vibratoRate = 300;
  glow.vibratoDepth = 0.002f;
  BeginLayer(w, 1, glow);
  w.End();
  w.End();
  w.End();

  ChannelSettings arp;
  arp.polyphony = 4;
  arp.volume = 0.35f;
  arp.pan = 0.7f;
  BeginChannel(w, kArp, arp);
  BeginPatch(w, 0);
  LayerSettings bell;
  bell.type = 0;  // triangle with its octave partners
  bell.oscOn[1] = 1;
  bell.oscOn[2] = 1;
  bell.attack = 0.95f;
  bell.decay = 0.7f;
  bell.sustain = 0.0f;
  bell.release = 0.7f;
  bell.layerGain = 0.25f;
  bell.tremoloOn = 1;
  bell.tremoloRate = 600;
  BeginLayer(w, 0, bell);
  w.End();
  w.End();
  w.End();

  ChannelSettings drums;
  drums.polyphony = 4;
  drums.volume = 0.6f;
  for (int i = 0; i < 12; ++i) drums.keymap[i] = i >= 6 ? 1 : 0;  // kick below note 72, hats above
  BeginChannel(w, kDrums, drums);
  BeginPatch(w, 0);
  LayerSettings kick;
  kick.type = 0;
  kick.attack = 0.95f;
  kick.decay = 0.8f;
  kick.sustain = 0.0f;
  kick.release = 0.8f;
  kick.layerGain = 0.9f;
  kick.filterMode = 0;
  kick.vibratoOn = 1;  // the falling ramp bends the pitch down from the hit
  kick.vibratoRate = 300;
  kick.vibratoDepth = 0.05f;
  BeginLayer(w, 0, kick);
  w.End();
  w.End();
  BeginPatch(w, 1);
  LayerSettings hat;
  hat.type = 3;  // smooth random: noise
  hat.attack = 0.95f;
  hat.decay = 0.95f;
  hat.sustain = 0.0f;
  hat.release = 0.95f;
  hat.layerGain = 0.3f;
  hat.filterMode = 0;
  BeginLayer(w, 0, hat);
  w.End();
  w.End();
  w.End();

  w.End();  // synth
}

bool WriteFile(const char* path, const std::string& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SONG.bin SONG.cpp\n", argv[0]);
    return 2;
  }
  Compose();
  ContainerWriter w;
  Instruments(w);
  std::string error;
  if (!WriteSequence(w, kSamplesPerTick, events, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  w.End();  // top-level list
  std::vector<std::uint8_t> song;
  if (!w.Finish(song, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::string source =
      "// Generated at build time: the embedded song container.\n"
      "#include \"embedded_song.h\"\n\nnamespace ks {\nnamespace {\nconst std::uint8_t kSong[] = {";
  for (std::size_t i = 0; i < song.size(); ++i) {
    source += (i % 24 == 0) ? "\n" : " ";
    source += std::to_string(song[i]) + ",";
  }
  source += "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> EmbeddedSong() { return kSong; }\n\n}  // namespace ks\n";
  if (!WriteFile(argv[1], std::string(song.begin(), song.end())) || !WriteFile(argv[2], source)) {
    std::fprintf(stderr, "cannot write the song files\n");
    return 1;
  }
  return 0;
}
