// A General MIDI file as a whole song, with no song text of the user's: each
// MIDI channel plays the bundled instrument of its program, the percussion
// channel is split into drum pieces on free synth channels, and the
// controllers General MIDI songs use become channel settings, gain
// controller events or note timing. The result is ordinary song text, so a
// user can keep it, edit it and compile it again.
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/instruments/instrument_set.h"
#include "authoring/midi/midi_emit.h"
#include "authoring/midi/midi_file.h"
#include "authoring/midi/midi_mapping.h"

namespace ks::authoring {

// The synth controller that carries MIDI volume x expression: channelGain.
constexpr int kGainController = 13;

// Controller 13's value for MIDI volume (controller 7) and expression
// (controller 11), each 0..127.
int MidiGainValue(int volume, int expression);
// The mapping a MIDI file's routed messages are read with: every channel to
// itself, and only controller 13, which volume and expression become.
MidiMapping MidiSongMapping();

// The bundled instrument that plays a General MIDI program (0..127).
std::string_view GmProgramInstrument(int program);
// "piano", "bass", ... the General MIDI family of a program (0..127).
std::string_view GmProgramFamily(int program);

// Where a General MIDI percussion note sounds: the drum piece of the set and
// the note the piece plays it at. An empty piece: the note has no sound.
struct DrumSound {
  std::string piece;
  int note = 0;
};
DrumSound GmDrumSound(const InstrumentSet& set, int note);
// The note of the drum_kit instrument's keymap that stands for a piece
// played at a note, when the piece gets no synth channel of its own.
int DrumKitNote(std::string_view piece, int note);
// The drum_kit note of a piece named in a song's score (kick, snare, tom,
// closed_hat, ...); nothing for another name.
std::optional<int> KitNoteOfPiece(std::string_view piece);

// What the synth can't express, counted over the channels that play notes.
struct Unexpressed {
  std::uint32_t pitchBends = 0;
  std::uint32_t programChanges = 0;  // changes after a channel's first note
  std::uint32_t aftertouch = 0;
  std::uint32_t modulation = 0;
  std::uint32_t panMoves = 0;  // pan changes after a channel's first pan
  std::uint32_t otherControllers = 0;
  std::vector<int> otherControllerNumbers;  // ascending
  std::uint32_t sysex = 0;
  std::uint32_t silentDrumNotes = 0;  // percussion notes no piece plays
  std::vector<int> silentDrumNoteNumbers;
  std::uint32_t Total() const;
};
// "not expressed by the synth: 3 pitch bends, ..." or empty.
std::string UnexpressedSummary(const Unexpressed& unexpressed);

// One synth channel of the song.
struct SongChannel {
  int index = 0;  // synth channel
  std::string instrument;
  int midiChannel = 0;
  int program = -1;  // General MIDI program of a melodic channel, -1 for drums
  std::vector<std::string> pieces;  // drum pieces it plays (several on drum_kit)
  double gain = 1;   // MIDI volume x expression, fixed over the song
  bool gainMoves = false;  // ... or moving: then controller 13 carries it
  int pan = -1;      // the first MIDI pan value, -1 when there is none
};

// Where a MIDI channel's note plays; channel -1 when it doesn't.
struct NoteRoute {
  int channel = -1;
  int note = 0;
};

struct MidiSongPlan {
  std::vector<SongChannel> channels;  // ascending by index
  std::array<std::array<NoteRoute, 128>, 16> routes{};
  // The messages the synth plays, channels and notes already routed: the
  // sustain pedal's note timing applied, volume and expression as
  // controller 13. In play order.
  MidiFile routed;
  Unexpressed unexpressed;
  std::vector<std::string> kitPieces;  // pieces left to the drum_kit channel
  bool overflow = false;  // more messages than a song can hold; routing stopped
};

// Decides channels, instruments and routes, and rewrites the messages.
MidiSongPlan PlanMidiSong(const MidiFile& file, const InstrumentSet& set);

// The song text's tree: `streams: smallest`, the synth with its channels
// and the sequence of the plan's events.
YAML::Node MidiSongNode(const MidiSongPlan& plan, const SequencePlan& sequence, double masterGain);
// Rewrites the master gain in such a tree.
void SetMasterGain(YAML::Node& tree, double masterGain);

struct MidiSong {
  std::string text;  // the song text, with a comment naming each channel's source
  std::vector<std::uint8_t> container;
  std::vector<std::string> warnings;  // one line each
  double masterGain = 1;
  double peak = 0;  // the mix's largest sample under masterGain, before the clip
};

// A file starts with the MIDI header chunk.
bool IsMidiFile(std::span<const std::uint8_t> bytes);

struct MidiSongOptions {
  // The mix is measured over at most this many frames from the start: 20
  // minutes, so that a file with one late event can't hold the compiler for
  // hours.
  std::uint64_t measureFrames = 20ull * 60 * 44100;
  // Hears the share of the work done, now and then: measuring the mix and
  // searching for the smallest encoding, side by side.
  std::function<void(double share)> progress;
  // Threads to work on: the measuring render takes them all but the one the
  // search holds while it runs (and at least one); the same result on any
  // number.
  int threads = 1;
};

// Reads a MIDI file, plans the song, measures the mix to set masterGain so
// the loudest moment sits at -1 dBFS, and compiles the song with the
// smallest stream encoding. False with error ("name: what") when the file
// can't be read or its events don't fit a song.
bool MidiFileToSong(std::span<const std::uint8_t> bytes, const std::string& name, MidiSong& song, std::string& error,
                    const MidiSongOptions& options = {});

}  // namespace ks::authoring
