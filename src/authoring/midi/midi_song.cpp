#include "authoring/midi/midi_song.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>

#include "authoring/text/smallest_formats.h"
#include "authoring/text/song_text.h"
#include "authoring/text/text_values.h"
#include "engine/song/commands.h"
#include "engine/song/load.h"
#include "engine/song/playback.h"
#include "engine/song/schema.h"
#include "engine/synth/mix_threads.h"

namespace ks::authoring {
namespace {

// General MIDI programs by family of eight, in program order.
constexpr const char* kProgramInstruments[128] = {
    // piano: grands, honky-tonk, electric pianos, harpsichord, clavinet
    "piano", "piano", "piano", "piano", "epiano", "epiano", "pluck", "pluck",
    // chromatic percussion: celesta, glockenspiel, music box, vibraphone, marimba, xylophone, tubular bells, dulcimer
    "bells", "bells", "bells", "mallet", "mallet", "mallet", "bells", "pluck",
    // organ: drawbar, percussive, rock, church, reed organ, accordion, harmonica, tango accordion
    "organ", "organ", "organ", "organ", "organ", "reed", "reed", "reed",
    // guitar: nylon, steel, jazz, clean, muted, overdriven, distortion, harmonics
    "guitar", "guitar", "guitar", "guitar", "pluck", "lead_saw", "lead_saw", "guitar",
    // bass: acoustic, finger, pick, fretless, two slaps, two synth basses
    "finger_bass", "finger_bass", "finger_bass", "finger_bass", "finger_bass", "finger_bass", "synth_bass", "synth_bass",
    // strings: violin, viola, cello, contrabass, tremolo, pizzicato, harp, timpani
    "strings", "strings", "strings", "strings", "strings", "pluck", "pluck", "mallet",
    // ensemble: two string ensembles, two synth strings, choir aahs, voice oohs, synth voice, orchestra hit
    "strings", "strings", "strings", "strings", "choir", "choir", "choir", "brass",
    // brass
    "brass", "brass", "brass", "brass", "brass", "brass", "brass", "brass",
    // reed: saxophones, oboe, english horn, bassoon, clarinet
    "reed", "reed", "reed", "reed", "reed", "reed", "reed", "reed",
    // pipe
    "flute", "flute", "flute", "flute", "flute", "flute", "flute", "flute",
    // synth lead: square, saw, calliope, chiff, charang, voice, fifths, bass + lead
    "lead_square", "lead_saw", "lead_square", "lead_square", "lead_saw", "choir", "lead_saw", "lead_saw",
    // synth pad: new age, warm, polysynth, choir, bowed, metallic, halo, sweep
    "pad_warm", "pad_warm", "pad_sweep", "choir", "pad_warm", "pad_sweep", "pad_warm", "pad_sweep",
    // synth effects: rain, soundtrack, crystal, atmosphere, brightness, goblins, echoes, sci-fi
    "pad_sweep", "pad_warm", "bells", "pad_warm", "pad_sweep", "pad_sweep", "pad_sweep", "pad_sweep",
    // ethnic: sitar, banjo, shamisen, koto, kalimba, bagpipe, fiddle, shanai
    "guitar", "guitar", "pluck", "pluck", "mallet", "reed", "strings", "reed",
    // percussive: tinkle bell, agogo, steel drums, woodblock, taiko, melodic tom, synth drum, reverse cymbal
    "bells", "bells", "mallet", "mallet", "mallet", "mallet", "mallet", "pad_sweep",
    // sound effects: fret noise, breath, seashore, bird, telephone, helicopter, applause, gunshot
    "pluck", "flute", "pad_sweep", "flute", "bells", "pad_sweep", "pad_sweep", "pad_sweep",
};

constexpr const char* kFamilies[16] = {
    "piano", "chromatic percussion", "organ", "guitar", "bass", "strings", "ensemble", "brass",
    "reed", "pipe", "synth lead", "synth pad", "synth effects", "ethnic", "percussive", "sound effects",
};

// Percussion notes no drum piece lists as its own, played by the nearest
// piece at a note it sounds well at (toms stay pitched for bongos, congas
// and timbales). Whistles and cuicas have no piece and stay silent.
struct DrumStandIn {
  int note;
  const char* piece;
  int sounding;
};
constexpr DrumStandIn kDrumStandIns[] = {
    {27, "side_stick", 37},  // high Q
    {28, "clap", 39},        // slap
    {29, "clap", 39},        // scratch push
    {30, "clap", 39},        // scratch pull
    {31, "side_stick", 37},  // sticks
    {32, "side_stick", 37},  // square click
    {33, "side_stick", 37},  // metronome click
    {34, "cowbell", 56},     // metronome bell
    {58, "tambourine", 54},  // vibraslap
    {60, "tom", 60},         // bongos, congas, timbales
    {61, "tom", 61},
    {62, "tom", 62},
    {63, "tom", 63},
    {64, "tom", 64},
    {65, "tom", 65},
    {66, "tom", 66},
    {73, "shaker", 70},  // guiros
    {74, "shaker", 70},
    {75, "side_stick", 37},  // claves, wood blocks
    {76, "side_stick", 37},
    {77, "side_stick", 37},
    {80, "ride", 53},  // triangles
    {81, "ride", 53},
    {83, "tambourine", 54},  // jingle bell, bell tree
    {84, "tambourine", 54},
    {85, "side_stick", 37},  // castanets
    {86, "tom", 41},         // surdos
    {87, "tom", 41},
};

// The drum_kit instrument's keymap: one piece per octave band.
struct KitNote {
  const char* piece;
  int note;
};
constexpr KitNote kKitNotes[] = {
    {"kick", 35},       {"snare", 38},     {"side_stick", 38}, {"clap", 88},   {"closed_hat", 64},
    {"open_hat", 76},   {"crash", 100},    {"ride", 112},      {"cowbell", 112}, {"tambourine", 64},
    {"shaker", 64},
};
constexpr int kKitTomLow = 48;
constexpr int kKitTomHigh = 59;
constexpr const char* kKitInstrument = "drum_kit";

constexpr int kDefaultVolume = 100;  // General MIDI's channel volume before any controller 7
constexpr int kFullExpression = 127;

// The mix is measured under a gain that no sum of 16 channels (each side
// clipped to 1) can push past the final clip, then scaled to sit just under
// full scale. masterGain is kept on a 1/64 grid, rounded down.
constexpr double kProbeGain = 0.0625;
constexpr double kTargetPeak = 0.891;  // -1 dBFS
constexpr double kGainStep = 64;
constexpr double kMinMasterGain = 1.0 / 64;
constexpr double kMaxMasterGain = 16;
constexpr std::uint32_t kMeasureTail = 88200;  // release and reverb tails after the last event
// A song holds 65,535 note-ons, note-offs and controller changes each; a
// file routed to more can't be planned, so routing stops there.
constexpr std::size_t kMaxRoutedMessages = 3 * kMaxStreamLength + 1;
constexpr std::uint32_t kMeasureChunk = 4096;
constexpr double kMinVolumeDb = -100;

std::string Format(const char* format, double value) {
  char text[160];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void AddNumber(std::vector<int>& numbers, int n) {
  const auto at = std::lower_bound(numbers.begin(), numbers.end(), n);
  if (at == numbers.end() || *at != n) numbers.insert(at, n);
}

// What pass one learns of a MIDI channel.
struct ChannelFacts {
  bool plays = false;
  std::size_t firstNote = 0;  // index of its first note-on
  std::uint64_t firstNoteTick = 0;
  int program = 0;  // in force at the first note
  int pan = -1;
  int volume = kDefaultVolume;
  int expression = kFullExpression;
  bool gainMoves = false;
};

std::array<ChannelFacts, 16> GatherFacts(const MidiFile& file) {
  std::array<ChannelFacts, 16> facts{};
  std::array<int, 16> volume, expression;
  volume.fill(kDefaultVolume);
  expression.fill(kFullExpression);
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    const MidiMessage& m = file.messages[i];
    const int kind = m.status & 0xF0;
    ChannelFacts& f = facts[m.status & 0x0F];
    const int ch = m.status & 0x0F;
    if (kind == 0x90 && !f.plays) {
      f.plays = true;
      f.firstNote = i;
      f.firstNoteTick = m.tick;
      f.volume = volume[ch];
      f.expression = expression[ch];
    } else if (kind == 0xC0 && !f.plays) {
      f.program = m.data1 & 0x7F;
    } else if (kind == 0xB0) {
      if (m.data1 == 10 && f.pan < 0) f.pan = m.data2;
      if (m.data1 != 7 && m.data1 != 11) continue;
      const int before = MidiGainValue(volume[ch], expression[ch]);
      (m.data1 == 7 ? volume : expression)[ch] = m.data2;
      // Changes on the tick of the first note still set the channel's level.
      if (f.plays && m.tick == f.firstNoteTick && !f.gainMoves) {
        f.volume = volume[ch];
        f.expression = expression[ch];
      } else if (f.plays && MidiGainValue(volume[ch], expression[ch]) != before) {
        f.gainMoves = true;
      }
    }
  }
  return facts;
}

// Which synth channel each drum piece gets: the most played pieces first,
// each on a free channel of its own while there are enough; the rest share
// one channel of the drum_kit instrument.
void AssignDrums(const MidiFile& file, const InstrumentSet& set, const ChannelFacts& drums,
                 std::vector<int> freeChannels, MidiSongPlan& plan) {
  std::array<DrumSound, 128> sounds;
  for (int n = 0; n < 128; ++n) sounds[n] = GmDrumSound(set, n);
  std::vector<std::pair<std::string, std::uint32_t>> pieces;  // name, note-ons
  for (const MidiMessage& m : file.messages) {
    if (m.status != (0x90 | kGmDrumChannel)) continue;
    const DrumSound& s = sounds[m.data1 & 0x7F];
    if (s.piece.empty()) continue;
    auto it = std::find_if(pieces.begin(), pieces.end(), [&](const auto& p) { return p.first == s.piece; });
    if (it == pieces.end()) pieces.emplace_back(s.piece, 1);
    else ++it->second;
  }
  // Most played first; ties in the order of the instrument set.
  const auto rank = [&](const std::string& name) {
    const auto& all = set.All();
    return std::find_if(all.begin(), all.end(), [&](const Instrument& i) { return i.name == name; }) - all.begin();
  };
  std::sort(pieces.begin(), pieces.end(), [&](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : rank(a.first) < rank(b.first);
  });
  if (pieces.empty() || freeChannels.empty()) return;

  const bool kitAvailable = set.Find(kKitInstrument) != nullptr;
  std::size_t own = pieces.size();
  if (pieces.size() > freeChannels.size()) own = kitAvailable ? freeChannels.size() - 1 : freeChannels.size();

  const auto drumChannel = [&](int index, const std::string& instrument) -> SongChannel& {
    SongChannel c;
    c.index = index;
    c.instrument = instrument;
    c.midiChannel = kGmDrumChannel;
    c.program = -1;
    c.gain = drums.volume * static_cast<double>(drums.expression) / (kFullExpression * kFullExpression);
    c.gainMoves = drums.gainMoves;
    c.pan = drums.pan;
    plan.channels.push_back(c);
    return plan.channels.back();
  };
  std::vector<int> pieceChannel(pieces.size(), -1);
  for (std::size_t p = 0; p < own; ++p) {
    pieceChannel[p] = freeChannels[p];
    drumChannel(freeChannels[p], pieces[p].first).pieces.push_back(pieces[p].first);
  }
  int kitChannel = -1;
  if (own < pieces.size() && kitAvailable) {
    kitChannel = freeChannels[own];
    SongChannel& kit = drumChannel(kitChannel, kKitInstrument);
    for (std::size_t p = own; p < pieces.size(); ++p) {
      kit.pieces.push_back(pieces[p].first);
      plan.kitPieces.push_back(pieces[p].first);
    }
  }
  for (int n = 0; n < 128; ++n) {
    if (sounds[n].piece.empty()) continue;
    const auto it = std::find_if(pieces.begin(), pieces.end(), [&](const auto& p) { return p.first == sounds[n].piece; });
    if (it == pieces.end()) continue;
    const int channel = pieceChannel[static_cast<std::size_t>(it - pieces.begin())];
    if (channel >= 0) {
      plan.routes[kGmDrumChannel][n] = {channel, sounds[n].note};
    } else if (kitChannel >= 0) {
      plan.routes[kGmDrumChannel][n] = {kitChannel, DrumKitNote(sounds[n].piece, sounds[n].note)};
    }
  }
}

// Pass two: the messages as the synth gets them.
class Router {
 public:
  Router(const MidiFile& file, const std::array<ChannelFacts, 16>& facts, MidiSongPlan& plan)
      : file_(file), facts_(facts), plan_(plan), out_(plan.routed.messages) {
    for (const SongChannel& c : plan.channels) synthChannels_[c.midiChannel].push_back(c.index);
    for (int ch = 0; ch < 16; ++ch) {
      volume_[ch] = kDefaultVolume;
      expression_[ch] = kFullExpression;
      program_[ch] = facts[ch].program;
    }
  }

  void Run() {
    Unexpressed& u = plan_.unexpressed;
    u.sysex = file_.sysexCount;
    for (std::size_t i = 0; i < file_.messages.size(); ++i) {
      const MidiMessage& m = file_.messages[i];
      const int ch = m.status & 0x0F;
      if (!facts_[ch].plays) continue;  // nothing of it is heard either way
      switch (m.status & 0xF0) {
        case 0x90: NoteOn(m, ch); break;
        case 0x80: NoteOff(m, ch); break;
        case 0xB0: Controller(m, ch); break;
        case 0xE0: ++u.pitchBends; break;
        case 0xA0:
        case 0xD0: ++u.aftertouch; break;
        case 0xC0:
          if (i > facts_[ch].firstNote && (m.data1 & 0x7F) != program_[ch]) {
            ++u.programChanges;
            program_[ch] = m.data1 & 0x7F;
          }
          break;
        default: break;
      }
    }
  }

 private:
  void Emit(const MidiMessage& at, int kind, int channel, int data1, int data2) {
    // Volume moves on the percussion channel are copied to every piece: a
    // hostile file could multiply its messages sixteenfold.
    if (out_.size() >= kMaxRoutedMessages) {
      plan_.overflow = true;
      return;
    }
    MidiMessage out = at;
    out.status = static_cast<std::uint8_t>(kind | channel);
    out.data1 = static_cast<std::uint8_t>(data1);
    out.data2 = static_cast<std::uint8_t>(data2);
    out_.push_back(out);
  }

  void EmitGain(const MidiMessage& at, int ch) {
    const int value = MidiGainValue(volume_[ch], expression_[ch]);
    if (value == lastGain_[ch]) return;
    lastGain_[ch] = value;
    for (int synth : synthChannels_[ch]) Emit(at, 0xB0, synth, kGainController, value);
  }

  void NoteOn(const MidiMessage& m, int ch) {
    const int note = m.data1 & 0x7F;
    const NoteRoute route = plan_.routes[ch][note];
    if (route.channel < 0) {
      // Only percussion notes go unrouted: no piece plays them.
      ++plan_.unexpressed.silentDrumNotes;
      AddNumber(plan_.unexpressed.silentDrumNoteNumbers, note);
      return;
    }
    if (facts_[ch].gainMoves && lastGain_[ch] < 0) EmitGain(m, ch);
    Emit(m, 0x90, route.channel, route.note, m.data2);
  }

  void NoteOff(const MidiMessage& m, int ch) {
    const NoteRoute route = plan_.routes[ch][m.data1 & 0x7F];
    if (route.channel >= 0) Emit(m, 0x80, route.channel, route.note, 0);
  }

  void Controller(const MidiMessage& m, int ch) {
    Unexpressed& u = plan_.unexpressed;
    const int value = m.data2 & 0x7F;
    switch (m.data1) {
      case 7:
      case 11:
        (m.data1 == 7 ? volume_ : expression_)[ch] = value;
        if (facts_[ch].gainMoves) EmitGain(m, ch);
        return;
      case 10:
        if (pan_[ch] >= 0 && value != pan_[ch]) ++u.panMoves;
        pan_[ch] = value;
        return;
      case 1: ++u.modulation; return;
      default: break;
    }
    ++u.otherControllers;
    AddNumber(u.otherControllerNumbers, m.data1);
  }

  const MidiFile& file_;
  const std::array<ChannelFacts, 16>& facts_;
  MidiSongPlan& plan_;
  std::vector<MidiMessage>& out_;
  std::array<std::vector<int>, 16> synthChannels_;
  std::array<int, 16> volume_{}, expression_{}, program_{};
  std::array<int, 16> lastGain_ = MinusOnes();
  std::array<int, 16> pan_ = MinusOnes();

  static std::array<int, 16> MinusOnes() {
    std::array<int, 16> a;
    a.fill(-1);
    return a;
  }
};

std::string Emit(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  return std::string(out.c_str()) + "\n";
}

// The mix's largest sample at masterGain 1, from a render of the whole song
// under kProbeGain, on threads, one fewer while busy says another task holds
// a core (the same figure on any number).
bool MeasurePeak(const std::vector<std::uint8_t>& container, std::uint64_t maxFrames, int threads,
                 const std::atomic<bool>& busy, double& peak, std::string& error,
                 const std::function<void(double)>& progress) {
  LoadedSong song;
  if (!LoadToCheck(container, song, error)) return false;
  peak = 0;
  if (song.synth == nullptr || song.sequence == nullptr || song.sequence->count == 0) return true;
  const std::uint64_t frames = std::min(
      std::uint64_t{song.sequence->events[song.sequence->count - 1].time} + kMeasureTail, maxFrames);
  std::vector<float> left(kMeasureChunk), right(kMeasureChunk);
  float largest = 0;
  bool shared = busy.load(std::memory_order_acquire);
  auto mix = std::make_unique<MixThreads>(shared ? std::max(1, threads - 1) : threads, SteadySeconds);
  for (std::uint64_t done = 0; done < frames;) {
    if (shared && !busy.load(std::memory_order_acquire)) {
      shared = false;
      mix = std::make_unique<MixThreads>(threads, SteadySeconds);
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMeasureChunk, frames - done));
    RenderSongFrames(*song.synth, *song.sequence, left.data(), right.data(), n, mix.get());
    for (std::uint32_t i = 0; i < n; ++i) largest = std::max({largest, std::fabs(left[i]), std::fabs(right[i])});
    done += n;
    if (progress) progress(static_cast<double>(done) / static_cast<double>(frames));
  }
  peak = static_cast<double>(largest) / kProbeGain;
  return true;
}

// The default stream formats decode to the values the smallest encoding
// keeps, except that the delta indices may need two bytes.
YAML::Node ProbeStreams() {
  YAML::Node streams(YAML::NodeType::Map);
  const auto set = [&](int stream, int kind, int type) {
    YAML::Node format(YAML::NodeType::Sequence);
    format.SetStyle(YAML::EmitterStyle::Flow);
    format.push_back(kind);
    format.push_back(type);
    streams[std::to_string(stream)] = format;
  };
  for (int s : {sNoteOnDelta, sNoteOffDelta, sControllerDelta}) set(s, kReadUnsigned, kElemU16);
  return streams;
}

double MasterGainFor(double peak) {
  if (!(peak > 0)) return 1;
  const double gain = std::floor(kTargetPeak / peak * kGainStep) / kGainStep;
  return std::clamp(gain, kMinMasterGain, kMaxMasterGain);
}

std::string ChannelLine(const SongChannel& c) {
  std::string line = "#  " + std::string(c.index < 10 ? " " : "") + std::to_string(c.index) + "  " + c.instrument +
                     std::string(c.instrument.size() < 12 ? 12 - c.instrument.size() : 1, ' ') + "MIDI channel " +
                     std::to_string(c.midiChannel + 1);
  if (c.program >= 0) {
    line += ", program " + std::to_string(c.program + 1) + " (" + std::string(GmProgramFamily(c.program)) + ")";
  } else {
    line += ", ";
    for (std::size_t i = 0; i < c.pieces.size(); ++i) line += (i ? " " : "") + c.pieces[i];
  }
  if (c.gainMoves) line += "; volume and expression as controller 13";
  return line + "\n";
}

std::string Header(const MidiSongPlan& plan, const std::string& name, const std::vector<std::string>& notes) {
  const std::string file = std::filesystem::path(name).filename().string();
  std::string text = "# " + file + " as a kilosynth song, made by `kilosynth compile` from the MIDI file.\n"
                     "# Edit it and compile it again. Synth channels (MIDI channels and programs\n"
                     "# count from 1):\n";
  for (const SongChannel& c : plan.channels) text += ChannelLine(c);
  for (const std::string& n : notes) text += "# " + n + "\n";
  return text;
}

std::string MasterGainText(double masterGain) { return Format("%.9g", static_cast<float>(masterGain)); }

}  // namespace

std::string_view GmProgramInstrument(int program) { return kProgramInstruments[std::clamp(program, 0, 127)]; }
std::string_view GmProgramFamily(int program) { return kFamilies[std::clamp(program, 0, 127) / 8]; }

DrumSound GmDrumSound(const InstrumentSet& set, int note) {
  for (const Instrument& i : set.All())
    if (std::find(i.gmDrums.begin(), i.gmDrums.end(), note) != i.gmDrums.end()) return {i.name, note};
  for (const DrumStandIn& s : kDrumStandIns)
    if (s.note == note && set.Find(s.piece) != nullptr) return {s.piece, s.sounding};
  return {};
}

int DrumKitNote(std::string_view piece, int note) {
  if (piece == "tom") return std::clamp(note + 7, kKitTomLow, kKitTomHigh);
  for (const KitNote& k : kKitNotes)
    if (piece == k.piece) return k.note;
  return kKitNotes[1].note;
}

std::optional<int> KitNoteOfPiece(std::string_view piece) {
  if (piece == "tom") return (kKitTomLow + kKitTomHigh) / 2;
  for (const KitNote& k : kKitNotes)
    if (piece == k.piece) return k.note;
  return std::nullopt;
}

std::uint32_t Unexpressed::Total() const {
  return pitchBends + programChanges + aftertouch + modulation + panMoves + otherControllers + sysex + silentDrumNotes;
}

std::string UnexpressedSummary(const Unexpressed& u) {
  const CountedKind kinds[] = {
      {u.pitchBends, "pitch bend", "pitch bends"},
      {u.programChanges, "program change after a first note", "program changes after a first note"},
      {u.aftertouch, "aftertouch message", "aftertouch messages"},
      {u.modulation, "modulation change", "modulation changes"},
      {u.panMoves, "pan move after the first pan", "pan moves after the first pan"},
      {u.otherControllers, "change of another controller", "changes of other controllers", &u.otherControllerNumbers},
      {u.sysex, "sysex message", "sysex messages"},
      {u.silentDrumNotes, "drum note no piece plays", "drum notes no piece plays", &u.silentDrumNoteNumbers},
  };
  const std::string list = CountList(kinds);
  return list.empty() ? list : "not expressed by the synth: " + list;
}

MidiSongPlan PlanMidiSong(const MidiFile& played, const InstrumentSet& set) {
  MidiSongPlan plan;
  const MidiFile file = ApplySustainPedal(played, kGmDrumChannel);
  const std::array<ChannelFacts, 16> facts = GatherFacts(file);

  std::vector<int> freeChannels;
  if (facts[kGmDrumChannel].plays) freeChannels.push_back(kGmDrumChannel);
  for (int ch = 0; ch < 16; ++ch) {
    if (ch == kGmDrumChannel) continue;
    if (!facts[ch].plays) {
      freeChannels.push_back(ch);
      continue;
    }
    const ChannelFacts& f = facts[ch];
    SongChannel c;
    c.index = ch;
    c.instrument = GmProgramInstrument(f.program);
    c.midiChannel = ch;
    c.program = f.program;
    c.gain = f.volume * static_cast<double>(f.expression) / (kFullExpression * kFullExpression);
    c.gainMoves = f.gainMoves;
    c.pan = f.pan;
    plan.channels.push_back(c);
    for (int n = 0; n < 128; ++n) plan.routes[ch][n] = {ch, n};
  }
  if (facts[kGmDrumChannel].plays) AssignDrums(file, set, facts[kGmDrumChannel], freeChannels, plan);
  std::sort(plan.channels.begin(), plan.channels.end(),
            [](const SongChannel& a, const SongChannel& b) { return a.index < b.index; });

  plan.routed.format = file.format;
  plan.routed.trackCount = file.trackCount;
  plan.routed.division = file.division;
  plan.routed.tempos = file.tempos;
  Router(file, facts, plan).Run();
  return plan;
}

YAML::Node MidiSongNode(const MidiSongPlan& plan, const SequencePlan& sequence, double masterGain) {
  // The rest joins the sequence's pool, which holds most of the nodes.
  const YAML::Node sequenceCommands = SequenceCommands(sequence);
  const auto node = [&](YAML::NodeType::value type) { return NodeIn(sequenceCommands, type); };
  YAML::Node channels = node(YAML::NodeType::Sequence);
  for (const SongChannel& c : plan.channels) {
    YAML::Node body = node(YAML::NodeType::Map);
    body.SetStyle(YAML::EmitterStyle::Flow);
    body["index"] = c.index;
    body["instrument"] = c.instrument;
    if (!c.gainMoves && c.gain != 1) {
      const double db = c.gain > 0 ? std::max(kMinVolumeDb, 20 * std::log10(c.gain)) : kMinVolumeDb;
      body["volumeDb"] = Format("%.6g", db);
    }
    // MIDI's centre, 64, is the synth's 0.5.
    if (c.pan >= 0) body["pan"] = Format("%.9g", c.pan / 128.0);
    YAML::Node command = node(YAML::NodeType::Map);
    command["channel"] = body;
    channels.push_back(command);
  }
  YAML::Node synth = node(YAML::NodeType::Map);
  synth["masterGain"] = MasterGainText(masterGain);
  synth["commands"] = channels;

  YAML::Node sequenceBody = node(YAML::NodeType::Map);
  sequenceBody["samplesPerTick"] = SamplesPerTickText(sequence.samplesPerTick);
  sequenceBody["commands"] = sequenceCommands;

  YAML::Node song = node(YAML::NodeType::Sequence);
  YAML::Node synthCommand = node(YAML::NodeType::Map);
  synthCommand["synth"] = synth;
  song.push_back(synthCommand);
  YAML::Node sequenceCommand = node(YAML::NodeType::Map);
  sequenceCommand["sequence"] = sequenceBody;
  song.push_back(sequenceCommand);

  YAML::Node root = node(YAML::NodeType::Map);
  root["streams"] = "smallest";
  root["song"] = song;
  return root;
}

void SetMasterGain(YAML::Node& tree, double masterGain) {
  tree["song"][0]["synth"]["masterGain"] = MasterGainText(masterGain);
}

int MidiGainValue(int volume, int expression) { return (volume * expression + 63) / kFullExpression; }

MidiMapping MidiSongMapping() {
  MidiMapping mapping;
  mapping.controllers[kGainController] = kGainController;
  return mapping;
}

bool IsMidiFile(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0;
}

bool MidiFileToSong(std::span<const std::uint8_t> bytes, const std::string& name, MidiSong& song, std::string& error,
                    const MidiSongOptions& options) {
  song = MidiSong{};
  MidiFile file;
  std::string problem;
  if (!ReadMidiFile(bytes, file, problem)) {
    error = name + ": " + problem;
    return false;
  }
  const MidiSongPlan plan = PlanMidiSong(file, LoadBundledInstruments());
  if (plan.channels.empty()) {
    error = name + ": the file plays no notes";
    return false;
  }
  if (plan.overflow) {
    error = name + ": the file has more events than a song holds (65,535 note-ons, note-offs and controller "
                   "changes each)";
    return false;
  }
  const MappedMidi mapped = MapMidiFile(plan.routed, MidiSongMapping());
  SequencePlan sequence;
  if (!PlanSequence(mapped.events, {mapped.grids, kMaxDeltaTable}, sequence, problem)) {
    error = name + ": " + problem;
    return false;
  }

  // The smallest encoding's search does not depend on the master gain, which
  // only the render tells: it runs beside the render, on a core of its own.
  FormatPlan formats;
  std::string planProblem;
  std::atomic<double> planned{0};
  std::atomic<bool> searching{true};
  CompileOptions planning = WithInstruments();
  planning.progress = [&](double share) { planned.store(share, std::memory_order_relaxed); };
  // The tree is built once: its texts differ only in the streams entry and
  // the master gain.
  YAML::Node tree = MidiSongNode(plan, sequence, kProbeGain);
  const std::string searchText = Emit(tree);
  std::future<bool> search = std::async(std::launch::async, [&] {
    const bool ok = PlanSongFormats(searchText, name, formats, planProblem, planning);
    searching.store(false, std::memory_order_release);
    return ok;
  });
  // The level is measured on a plain encoding of the same song: the
  // smallest one costs far more to find and plays the same.
  tree["streams"] = ProbeStreams();
  std::vector<std::uint8_t> container;
  const bool measured =
      CompileSong(Emit(tree), name, container, problem, WithInstruments()) &&
      MeasurePeak(container, options.measureFrames, options.threads, searching, song.peak, problem, [&](double share) {
        if (options.progress) options.progress(0.45 * (share + planned.load(std::memory_order_relaxed)));
      });
  const bool searched = search.get();
  if (!measured || !searched) {
    error = name + ": " + (measured ? planProblem : problem);
    return false;
  }
  song.masterGain = MasterGainFor(song.peak);

  const std::string summary = UnexpressedSummary(plan.unexpressed);
  if (!summary.empty()) song.warnings.push_back(summary);
  if (!plan.kitPieces.empty()) {
    std::string pieces;
    for (const std::string& p : plan.kitPieces) pieces += (pieces.empty() ? "" : ", ") + p;
    song.warnings.push_back("too few free synth channels for every drum piece: " + pieces +
                            " play on the drum_kit instrument's channel");
  }
  if (sequence.lateEvents > 0)
    song.warnings.push_back(Plural(sequence.lateEvents, "event plays", "events play") +
                            " more than 256 frames from its time (notes of zero length stacked on one key)");

  std::vector<std::string> notes;
  notes.push_back(Format("masterGain puts the loudest moment at %.1f dBFS.",
                         20 * std::log10(std::max(1e-9, song.peak * song.masterGain))));
  for (const std::string& w : song.warnings) notes.push_back(w);
  tree["streams"] = "smallest";
  SetMasterGain(tree, song.masterGain);
  song.text = Header(plan, name, notes) + Emit(tree);
  if (options.progress) options.progress(0.9);
  CompileOptions encoding = WithInstruments();
  encoding.plan = &formats;
  if (!CompileSong(song.text, name, song.container, problem, encoding)) {
    error = name + ": " + problem;
    return false;
  }
  return true;
}

}  // namespace ks::authoring
