// kilosynth live: the synth played from MIDI input. Notes and controllers
// arrive on a virtual MIDI port (JACK and ALSA sequencer, through RtMidi),
// are mapped as `compile x.mid` maps a file's messages, and reach the synth
// at the start of its next 256-frame block. Audio goes to a JACK server when
// one runs, rendered inside its process callback, else to the sound card
// through SDL with a short device buffer rendered in the device callback.
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <SDL.h>

#include "app/commands.h"
#include "app/song_input.h"
#include "app/stop_signals.h"
#include "audio/audio_output.h"
#include "audio/jack_output.h"
#include "authoring/instruments/instrument_set.h"
#include "authoring/midi/live_midi.h"
#include "authoring/midi/midi_song.h"
#include "authoring/text/text_values.h"
#include "engine/song/song_player.h"

namespace ks::app {
namespace {

constexpr const char* kPortName = "kilosynth";
constexpr const char* kJackClient = "kilosynth";
constexpr const char* kJackMidiClient = "kilosynth-midi";
// The SDL device buffer: one engine block, so that an event waits at most
// one buffer plus one block.
constexpr std::uint16_t kSdlDeviceFrames = 256;
constexpr const char* kDefaultInstrument = "piano";
constexpr const char* kDefaultDrums = "drum_kit";
constexpr int kPollMs = 50;

// The song text of 16 channels, each playing the instrument given for it.
std::string ChannelsSongText(const std::array<std::string, 16>& instruments) {
  std::string text = "song:\n  - synth:\n      masterGain: 1\n      commands:\n";
  for (int c = 0; c < 16; ++c)
    text += "        - channel: {index: " + std::to_string(c) + ", instrument: " + instruments[c] + "}\n";
  return text;
}

// MIDI messages to the synth's live events, mapped as a MIDI file's
// messages are (live_midi.h). Several MIDI inputs may call it from their own
// threads: a spin lock keeps the player's queue single-sender.
class MidiToSynth {
 public:
  explicit MidiToSynth(SongPlayer& player) : player_(player) { authoring::ResetLiveMidi(midi_); }

  void Take(const unsigned char* bytes, std::size_t size) {
    while (busy_.test_and_set(std::memory_order_acquire)) {
    }
    authoring::PlayLiveMidi(midi_, bytes, static_cast<std::uint32_t>(size), {ToPlayer, &player_});
    busy_.clear(std::memory_order_release);
  }

 private:
  static void ToPlayer(void* user, authoring::SynthMessage message) {
    static_cast<SongPlayer*>(user)->Send({message.status, message.data1, message.data2});
  }

  SongPlayer& player_;
  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  authoring::LiveMidi midi_;
};

void OnMidi(double, std::vector<unsigned char>* message, void* user) {
  if (message != nullptr) static_cast<MidiToSynth*>(user)->Take(message->data(), message->size());
}

// With an error callback RtMidi throws nothing and prints nothing: the
// callback keeps the last error, and the command reports it in one line.
// Warnings are left out.
void OnMidiError(RtMidiError::Type type, const std::string& text, void* user) {
  if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING) *static_cast<std::string*>(user) = text;
}

bool Holds(const std::string& name, const std::string& part) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(name).find(lower(part)) != std::string::npos;
}

struct MidiInputs {
  // Each input's error slot; a deque, so that a slot stays where its input's
  // callback points while more are added.
  std::deque<std::string> errors;
  std::vector<std::unique_ptr<RtMidiIn>> ports;
  std::vector<std::string> names;  // what the user can connect to or was connected from
};

std::unique_ptr<RtMidiIn> NewInput(RtMidi::Api api, const char* client, MidiToSynth& sink, std::string& error) {
  auto in = std::make_unique<RtMidiIn>(api, client);
  in->setErrorCallback(OnMidiError, &error);
  in->setCallback(OnMidi, &sink);
  in->ignoreTypes(true, true, true);
  return in;
}

// A virtual input port on each MIDI system that runs (JACK only with a
// server, which the audio side has found), and a connection from every
// source port whose name holds midiPort.
void OpenMidiInputs(MidiInputs& inputs, MidiToSynth& sink, bool jack, const std::string& midiPort) {
  struct System {
    RtMidi::Api api;
    const char* client;
    const char* label;
  };
  std::vector<System> systems;
  if (jack) systems.push_back({RtMidi::UNIX_JACK, kJackMidiClient, "JACK"});
  if (access("/dev/snd/seq", R_OK | W_OK) == 0) systems.push_back({RtMidi::LINUX_ALSA, kPortName, "ALSA"});
  for (const System& system : systems) {
    try {
      auto in = NewInput(system.api, system.client, sink, inputs.errors.emplace_back());
      in->openVirtualPort(kPortName);
      if (!inputs.errors.back().empty()) throw RtMidiError(inputs.errors.back());
      inputs.names.push_back(std::string(system.label) + " port " + kPortName);
      std::vector<std::string> sources;
      if (!midiPort.empty())
        for (unsigned i = 0; i < in->getPortCount(); ++i) sources.push_back(in->getPortName(i));
      inputs.ports.push_back(std::move(in));
      for (unsigned i = 0; i < sources.size(); ++i) {
        if (!Holds(sources[i], midiPort) || Holds(sources[i], kPortName)) continue;
        auto from = NewInput(system.api, system.client, sink, inputs.errors.emplace_back());
        from->openPort(i, kPortName);
        if (!inputs.errors.back().empty()) {
          std::fprintf(stderr, "kilosynth live: cannot connect from %s (%s)\n", sources[i].c_str(),
                       inputs.errors.back().c_str());
          continue;
        }
        inputs.names.push_back(std::string(system.label) + " from " + sources[i]);
        inputs.ports.push_back(std::move(from));
      }
    } catch (const RtMidiError& e) {
      std::fprintf(stderr, "kilosynth live: no %s MIDI input (%s)\n", system.label, e.getMessage().c_str());
    }
  }
}

// The song whose channels play: one instrument everywhere, a song file, or
// the default of a piano on every channel and drums on the percussion one.
int LiveSongInput(const LiveOptions& options, SongInput& input) {
  if (!options.song.empty() || options.withSong) return ReadSongFile(options.song, input);
  std::array<std::string, 16> instruments;
  instruments.fill(kDefaultInstrument);
  instruments[authoring::kGmDrumChannel] = kDefaultDrums;
  if (!options.instrument.empty()) {
    const authoring::InstrumentSet set = authoring::LoadBundledInstruments();
    if (set.Find(options.instrument) == nullptr) {
      std::fprintf(stderr, "kilosynth live: no bundled instrument is named '%s'%s\n", options.instrument.c_str(),
                   authoring::Suggestion(options.instrument, set.Names()).c_str());
      return kExitUsage;
    }
    instruments.fill(options.instrument);
  }
  const std::string text = ChannelsSongText(instruments);
  input.name = options.instrument.empty() ? std::string(kDefaultInstrument) + ", " + kDefaultDrums + " on channel 10"
                                          : options.instrument;
  input.bytes.assign(text.begin(), text.end());
  input.identity = {FileKind::kText, "a song text"};
  return kExitOk;
}

double Milliseconds(std::uint32_t frames, std::uint32_t rate) { return 1000.0 * frames / rate; }

}  // namespace

int RunLive(const LiveOptions& options) {
  if (!options.instrument.empty() && !options.song.empty()) {
    std::fprintf(stderr, "kilosynth live: give a song or --instrument, not both\n");
    return kExitUsage;
  }
  SongInput input;
  if (const int rc = LiveSongInput(options, input); rc != kExitOk) return rc;
  const auto sources = MakeSampleSources(options.sources);
  if (const int rc = ToContainer(input, sources->settings()); rc != kExitOk) return rc;

  Arena arena;
  if (!InitArena(arena)) return kExitFailure;
  LoadedSong song;
  if (!LoadSongInput(input, arena, song, sources.get())) {
    ArenaFree(arena);
    return kExitUsage;
  }
  if (!options.withSong) song.sequence = nullptr;
  SongPlayer player(song);
  MidiToSynth sink(player);
  CatchStopSignals();

  // JACK first: a running server is where live audio is wanted.
  JackOutput jack;
  AudioOutput sdl;
  std::string jackError, sdlError;
  const bool onJack = StartJackOutput(jack, kJackClient, jackError);
  std::uint32_t deviceFrames = 0, rate = kStreamRate;
  std::string where;
  if (onJack) {
    ConnectJackPlayback(jack);
    deviceFrames = JackPlaybackFrames(jack);
    rate = jack.sampleRate;
    where = "JACK as " + jack.clientName + ", " + std::to_string(jack.periodFrames) + "-frame period";
    if (jack.sampleRate != kStreamRate)
      std::fprintf(stderr, "kilosynth live: the JACK server runs at %u Hz; the synth plays at %u Hz, out of tune\n",
                   jack.sampleRate, kStreamRate);
  } else if (StartDirectAudio(sdl, kSdlDeviceFrames, sdlError)) {
    deviceFrames = sdl.deviceFrames;
    where = "SDL " + sdl.driver;
  } else {
    std::fprintf(stderr, "kilosynth live: no audio output (%s; %s)\n", jackError.c_str(), sdlError.c_str());
    ArenaFree(arena);
    return kExitUsage;
  }

  MidiInputs midi;
  OpenMidiInputs(midi, sink, onJack, options.midiPort);
  if (onJack) {
    PublishJackSong(jack, &player);
  } else {
    PublishSong(sdl, &player);
    StartPlayback(sdl);
  }

  const std::uint32_t latency = deviceFrames + kMaxBlock;
  std::fprintf(stderr, "kilosynth live: %s on %s\n", input.name.c_str(), where.c_str());
  std::fprintf(stderr,
               "kilosynth live: latency %u frames (%u device buffer + %u block) = %.1f ms at most from a note-on "
               "to its sound\n",
               latency, deviceFrames, static_cast<unsigned>(kMaxBlock), Milliseconds(latency, rate));
  if (midi.names.empty()) std::fprintf(stderr, "kilosynth live: no MIDI input could be opened\n");
  for (const std::string& name : midi.names) std::fprintf(stderr, "kilosynth live: MIDI in: %s\n", name.c_str());

  while (!StopRequested() && !jack.serverGone.load(std::memory_order_acquire)) SDL_Delay(kPollMs);
  if (jack.serverGone.load()) std::fprintf(stderr, "kilosynth live: the JACK server stopped\n");

  // The inputs go first: nothing may send to the player once it is gone.
  midi.ports.clear();
  if (onJack) {
    StopJackOutput(jack);
  } else {
    StopAudio(sdl);
  }
  ArenaFree(arena);
  return kExitOk;
}

}  // namespace ks::app
