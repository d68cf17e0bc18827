// kilosynth as an LV2 instrument: the host's MIDI played live on a song's
// channels by libkilosynth at 44,100 Hz, resampled to the host's rate.
//
// Threads: run() and work_response() own the playing song; the worker loads
// songs and frees those run() no longer plays; save() may come at any time
// and reads only the requested path, under a lock run() never takes.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "authoring/midi/live_midi.h"
#include "kilosynth.h"

namespace ks::lv2 {

extern const char kDefaultSongBytes[];
extern const unsigned long kDefaultSongBytesSize;

namespace {

constexpr const char* kPluginUri = "urn:kilosynth:lv2";
constexpr const char* kSongUri = "urn:kilosynth:lv2#song";

enum Port : std::uint32_t { kControl, kNotify, kOutLeft, kOutRight, kGain, kLatency };

// The synth's frames pulled at a time; also the longest stretch rendered
// between two events, which keeps every buffer below a fixed size.
constexpr std::uint32_t kChunk = KS_BLOCK_FRAMES;
// The low-latency recipe: 16-bit precision, linear phase, a wider roll-off
// bought with the shortest filter, which reads 22 frames ahead at 48 kHz
// (the medium recipe 144, intermediate phase 656).
constexpr unsigned long kResampleRecipe = SOXR_LQ;
// Its transforms at their smallest size, 256 points: the stages that work
// in blocks (88.2 kHz, 22.05 kHz, 192 kHz) then read 40 to 480 frames ahead
// of their output instead of 260 to 1,440.
constexpr unsigned kTransformLog2 = 8;
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxSongBytes = 256u << 20;

struct Uris {
  LV2_URID atomPath, atomUrid, midiEvent;
  LV2_URID patchSet, patchGet, patchProperty, patchValue;
  LV2_URID song, logError, logWarning;
};

soxr_t NewResampler(double rate, unsigned channels, soxr_error_t* error) {
  const soxr_quality_spec_t quality = soxr_quality_spec(kResampleRecipe, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = kTransformLog2;
  runtime.log2_large_dft_size = kTransformLog2;
  return soxr_create(KS_SAMPLE_RATE, rate, channels, error, nullptr, &quality, &runtime);
}

// A loaded song: its player (null when the file could not be played, and
// then the plugin is silent) and the path it was asked for ("" is the
// default song). Generations grow with each load.
struct Song {
  ks_player* player = nullptr;
  std::string path;
  std::uint64_t generation = 0;
  ~Song() { ks_player_close(player); }
};

enum class WorkKind : std::uint32_t { kLoad, kCollect, kPathTooLong };
struct WorkMessage {
  WorkKind kind;
  char path[kMaxPathBytes];  // zero-terminated, sent only up to its end
};
struct WorkDone {
  Song* song;
  std::uint64_t generation;  // read before song, which may be gone already
};

struct Plugin {
  // Ports.
  const LV2_Atom_Sequence* control = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  float* out[2] = {nullptr, nullptr};
  const float* gain = nullptr;
  float* latency = nullptr;

  // Host features.
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Log* log = nullptr;
  Uris uris{};
  LV2_Atom_Forge forge{};

  // The audio side.
  Song* playing = nullptr;
  authoring::LiveMidi midi{};
  bool reportSong = true;  // a patch:Set for the song is due on the notify port
  double rate = KS_SAMPLE_RATE;
  soxr_t resampler = nullptr;  // null at 44,100 Hz: the synth's own samples
  bool priming = false;        // the resampler is fed silence, not the synth
  float latencyFrames = 0;
  float lastGain = 1;
  float pulled[2 * kChunk] = {};
  float resampled[2 * kChunk] = {};

  // Shared with the worker and save().
  std::atomic<std::uint64_t> playingGeneration{0};
  std::mutex mutex;
  std::vector<std::unique_ptr<Song>> songs;  // every song not yet freed
  std::string requestedPath;
  std::uint64_t lastGeneration = 0;
};

void Log(Plugin& p, LV2_URID type, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Log(Plugin& p, LV2_URID type, const char* format, ...) {
  if (p.log == nullptr) return;
  va_list args;
  va_start(args, format);
  p.log->vprintf(p.log->handle, type, format, args);
  va_end(args);
}

void Warn(void* user, const char* message) {
  auto& p = *static_cast<Plugin*>(user);
  Log(p, p.uris.logWarning, "kilosynth: %s\n", message);
}

bool ReadFile(const std::string& path, std::vector<char>& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return false;
  }
  if (bytes.size() > kMaxSongBytes) {
    error = "larger than a song can be";
    return false;
  }
  return true;
}

// Loads the song at path ("" for the default) off the audio thread; a song
// that can't be played is logged and comes back without a player.
Song* Load(Plugin& p, const std::string& path) {
  auto song = std::make_unique<Song>();
  song->path = path;
  std::vector<char> file;
  std::string error;
  const char* bytes = kDefaultSongBytes;
  std::size_t size = kDefaultSongBytesSize;
  if (!path.empty()) {
    if (!ReadFile(path, file, error)) {
      Log(p, p.uris.logError, "kilosynth: cannot read %s: %s; the instrument is silent\n", path.c_str(),
          error.c_str());
    }
    bytes = file.data();
    size = file.size();
  }
  if (error.empty()) {
    ks_config config{nullptr, nullptr, Warn, &p};
    char message[512];
    song->player = ks_player_open_channels(bytes, size, &config, message, sizeof message);
    if (song->player == nullptr)
      Log(p, p.uris.logError, "kilosynth: %s: %s; the instrument is silent\n",
          path.empty() ? "the default song" : path.c_str(), message);
  }
  const std::lock_guard<std::mutex> lock(p.mutex);
  song->generation = ++p.lastGeneration;
  p.requestedPath = path;
  p.songs.push_back(std::move(song));
  return p.songs.back().get();
}

// The synth's messages as the library's live events (a null player, a song
// that could not be loaded, takes none).
void ToPlayer(void* user, authoring::SynthMessage message) {
  auto* player = static_cast<ks_player*>(user);
  const int channel = message.status & 0x0F;
  switch (message.status & 0xF0) {
    case 0x80: ks_player_note_off(player, channel, message.data1); break;
    case 0x90: ks_player_note_on(player, channel, message.data1, message.data2); break;
    case 0xB0: ks_player_controller(player, channel, message.data1, message.data2); break;
    default: break;
  }
}

authoring::SynthSink SinkOf(ks_player* player) { return {ToPlayer, player}; }

// Frees the songs run() has moved past: generations are swapped in in order.
void Collect(Plugin& p) {
  const std::uint64_t playing = p.playingGeneration.load(std::memory_order_acquire);
  const std::lock_guard<std::mutex> lock(p.mutex);
  std::erase_if(p.songs, [&](const std::unique_ptr<Song>& s) { return s->generation < playing; });
}

void Play(Plugin& p, Song* song) {
  p.playing = song;
  p.playingGeneration.store(song->generation, std::memory_order_release);
  authoring::SendLevels(p.midi, SinkOf(song->player));
  p.reportSong = true;
}

// --- the audio side ------------------------------------------------------------

std::size_t PullSynth(void* state, soxr_in_t* data, std::size_t requested) {
  auto& p = *static_cast<Plugin*>(state);
  const std::size_t n = std::min<std::size_t>(requested, kChunk);
  if (p.priming || ks_player_render_f32(p.playing->player, p.pulled, n) == 0) std::fill_n(p.pulled, 2 * n, 0.0f);
  *data = p.pulled;
  return n;
}

// Output frames [from, to) of this run, under a gain ramp from lastGain to
// gain over the host's block of frames.
void Render(Plugin& p, std::uint32_t from, std::uint32_t to, std::uint32_t frames, float gain) {
  while (from < to) {
    const std::uint32_t n = std::min(to - from, kChunk);
    std::size_t made = 0;
    if (p.resampler == nullptr) made = ks_player_render_f32(p.playing->player, p.resampled, n);
    else made = soxr_output(p.resampler, p.resampled, n);
    std::fill(p.resampled + 2 * made, p.resampled + 2 * n, 0.0f);
    for (std::uint32_t i = 0; i < n; ++i) {
      const float share = static_cast<float>(from + i + 1) / static_cast<float>(frames);
      const float g = p.lastGain + (gain - p.lastGain) * share;
      p.out[0][from + i] = p.resampled[2 * i] * g;
      p.out[1][from + i] = p.resampled[2 * i + 1] * g;
    }
    from += n;
  }
}

void ReportSong(Plugin& p) {
  LV2_Atom_Forge& f = p.forge;
  LV2_Atom_Forge_Frame frame;
  if (lv2_atom_forge_frame_time(&f, 0) == 0) return;
  lv2_atom_forge_object(&f, &frame, 0, p.uris.patchSet);
  lv2_atom_forge_key(&f, p.uris.patchProperty);
  lv2_atom_forge_urid(&f, p.uris.song);
  lv2_atom_forge_key(&f, p.uris.patchValue);
  lv2_atom_forge_path(&f, p.playing->path.c_str(), static_cast<std::uint32_t>(p.playing->path.size()));
  lv2_atom_forge_pop(&f, &frame);
  p.reportSong = false;
}

void RequestSong(Plugin& p, const LV2_Atom* value) {
  WorkMessage message;
  const auto* text = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
  const std::size_t length = strnlen(text, value->size);
  if (length >= kMaxPathBytes) {
    message.kind = WorkKind::kPathTooLong;
    p.schedule->schedule_work(p.schedule->handle, sizeof message.kind, &message);
    return;
  }
  message.kind = WorkKind::kLoad;
  std::memcpy(message.path, text, length);
  message.path[length] = '\0';
  p.schedule->schedule_work(p.schedule->handle, static_cast<std::uint32_t>(offsetof(WorkMessage, path) + length + 1),
                            &message);
}

void Patch(Plugin& p, const LV2_Atom_Object* object) {
  const LV2_Atom* property = nullptr;
  const LV2_Atom* value = nullptr;
  lv2_atom_object_get(object, p.uris.patchProperty, &property, p.uris.patchValue, &value, 0);
  const bool aboutSong = property != nullptr && property->type == p.uris.atomUrid &&
                         reinterpret_cast<const LV2_Atom_URID*>(property)->body == p.uris.song;
  if (object->body.otype == p.uris.patchGet) {
    if (property == nullptr || aboutSong) p.reportSong = true;
  } else if (object->body.otype == p.uris.patchSet && aboutSong && value != nullptr &&
             value->type == p.uris.atomPath) {
    RequestSong(p, value);
  }
}

void Run(LV2_Handle instance, std::uint32_t frames) {
  auto& p = *static_cast<Plugin*>(instance);
  const float gain = std::max(0.0f, *p.gain);  // NaN goes to 0 too
  *p.latency = p.latencyFrames;

  const std::uint32_t capacity = p.notify->atom.size;
  lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<std::uint8_t*>(p.notify), capacity);
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&p.forge, &sequence, 0);

  std::uint32_t done = 0;
  LV2_ATOM_SEQUENCE_FOREACH(p.control, event) {
    // The library takes events at its next block: render up to the event's
    // frame first, so it lands as close to its time as blocks allow.
    const auto at = static_cast<std::uint32_t>(std::clamp<std::int64_t>(event->time.frames, done, frames));
    Render(p, done, at, frames, gain);
    done = at;
    if (event->body.type == p.uris.midiEvent) {
      authoring::PlayLiveMidi(p.midi, static_cast<const std::uint8_t*>(LV2_ATOM_BODY_CONST(&event->body)),
                              event->body.size, SinkOf(p.playing->player));
    } else if (lv2_atom_forge_is_object_type(&p.forge, event->body.type)) {
      Patch(p, reinterpret_cast<const LV2_Atom_Object*>(&event->body));
    }
  }
  Render(p, done, frames, frames, gain);
  p.lastGain = gain;
  if (p.reportSong) ReportSong(p);
  lv2_atom_forge_pop(&p.forge, &sequence);
}

// --- the worker ------------------------------------------------------------------

LV2_Worker_Status Work(LV2_Handle instance, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       std::uint32_t size, const void* data) {
  auto& p = *static_cast<Plugin*>(instance);
  Collect(p);
  if (size < sizeof(WorkKind)) return LV2_WORKER_ERR_UNKNOWN;
  // The host's copy of the message need not be aligned.
  WorkKind kind;
  std::memcpy(&kind, data, sizeof kind);
  if (kind == WorkKind::kPathTooLong) {
    Log(p, p.uris.logError, "kilosynth: a song path longer than %zu bytes is not loaded\n", kMaxPathBytes - 1);
  } else if (kind == WorkKind::kLoad) {
    const char* path = static_cast<const char*>(data) + offsetof(WorkMessage, path);
    const std::size_t length = strnlen(path, size - offsetof(WorkMessage, path));
    try {
      Song* song = Load(p, std::string(path, length));
      const WorkDone done{song, song->generation};
      return respond(handle, sizeof done, &done);
    } catch (const std::bad_alloc&) {
      Log(p, p.uris.logError, "kilosynth: not enough memory to load %.*s\n", static_cast<int>(length), path);
      return LV2_WORKER_ERR_UNKNOWN;
    }
  }
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status WorkResponse(LV2_Handle instance, std::uint32_t size, const void* body) {
  auto& p = *static_cast<Plugin*>(instance);
  if (size != sizeof(WorkDone)) return LV2_WORKER_ERR_UNKNOWN;
  WorkDone done;
  std::memcpy(&done, body, sizeof done);
  // A restore may have put a later song in place meanwhile; the worker
  // frees this one then.
  if (done.generation <= p.playing->generation) return LV2_WORKER_SUCCESS;
  Play(p, done.song);
  const WorkKind collect = WorkKind::kCollect;
  p.schedule->schedule_work(p.schedule->handle, sizeof collect, &collect);
  return LV2_WORKER_SUCCESS;
}

// --- state ---------------------------------------------------------------------------

template <typename Feature>
const Feature* Find(const LV2_Feature* const* features, const char* uri) {
  for (; features != nullptr && *features != nullptr; ++features)
    if (std::strcmp((*features)->URI, uri) == 0) return static_cast<const Feature*>((*features)->data);
  return nullptr;
}

void FreePath(const LV2_Feature* const* features, char* path) {
  const auto* freePath = Find<LV2_State_Free_Path>(features, LV2_STATE__freePath);
  if (freePath != nullptr) freePath->free_path(freePath->handle, path);
  else std::free(path);
}

LV2_State_Status Save(LV2_Handle instance, LV2_State_Store_Function store, LV2_State_Handle handle, std::uint32_t,
                      const LV2_Feature* const* features) {
  auto& p = *static_cast<Plugin*>(instance);
  std::string path;
  {
    const std::lock_guard<std::mutex> lock(p.mutex);
    path = p.requestedPath;
  }
  if (path.empty()) return LV2_STATE_SUCCESS;  // the default song: nothing to keep
  const auto* mapPath = Find<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
  char* abstract = mapPath != nullptr ? mapPath->abstract_path(mapPath->handle, path.c_str()) : nullptr;
  const char* stored = abstract != nullptr ? abstract : path.c_str();
  const LV2_State_Status status = store(handle, p.uris.song, stored, std::strlen(stored) + 1, p.uris.atomPath,
                                        LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
  if (abstract != nullptr) FreePath(features, abstract);
  return status;
}

// Restore never runs beside run(), so it loads here and swaps at once.
LV2_State_Status Restore(LV2_Handle instance, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                         std::uint32_t, const LV2_Feature* const* features) {
  auto& p = *static_cast<Plugin*>(instance);
  std::size_t size = 0;
  std::uint32_t type = 0, flags = 0;
  const auto* value = static_cast<const char*>(retrieve(handle, p.uris.song, &size, &type, &flags));
  std::string path;
  if (value != nullptr && type == p.uris.atomPath) {
    path.assign(value, strnlen(value, size));
    const auto* mapPath = Find<LV2_State_Map_Path>(features, LV2_STATE__mapPath);
    if (char* absolute = mapPath != nullptr ? mapPath->absolute_path(mapPath->handle, path.c_str()) : nullptr) {
      path = absolute;
      FreePath(features, absolute);
    }
  }
  try {
    Play(p, Load(p, path));
  } catch (const std::bad_alloc&) {
    Log(p, p.uris.logError, "kilosynth: not enough memory to load %s\n", path.c_str());
    return LV2_STATE_ERR_UNKNOWN;
  }
  Collect(p);
  return LV2_STATE_SUCCESS;
}

// --- instance ------------------------------------------------------------------------

LV2_URID Map(LV2_URID_Map* map, const char* uri) { return map->map(map->handle, uri); }

// The resampler's delay in host frames. Its output is aligned with its
// input, so the delay shows as the frames it holds back until more input
// comes, those a flush brings out: the input it reads ahead of the output,
// which delays the synth blocks that take live events.
float MeasureDelay(double rate) {
  soxr_t probe = NewResampler(rate, 1, nullptr);
  if (probe == nullptr) return 0;
  std::vector<float> in(KS_SAMPLE_RATE / 10), out(static_cast<std::size_t>(rate / 10) + 1024);
  std::size_t used = 0, made = 0, flushed = 0;
  soxr_process(probe, in.data(), in.size(), &used, out.data(), out.size(), &made);
  soxr_process(probe, nullptr, 0, nullptr, out.data() + made, out.size() - made, &flushed);
  soxr_delete(probe);
  return static_cast<float>(flushed);
}

// The resampler's buffers grow to their working size over its first
// seconds, with allocations; run on silence in pieces of every length run()
// asks for, they do so here instead of on the audio thread.
void Prime(Plugin& p) {
  constexpr double kPrimeSeconds = 2;
  std::uint32_t state = 1;
  p.priming = true;
  for (double done = 0; done < kPrimeSeconds * p.rate;) {
    state = state * 1103515245u + 12345u;  // lengths spread over 1..kChunk
    const std::size_t n = 1 + (state >> 16) % kChunk;
    done += static_cast<double>(soxr_output(p.resampler, p.resampled, n));
  }
  p.priming = false;
}

void Cleanup(LV2_Handle instance) {
  auto* p = static_cast<Plugin*>(instance);
  if (p->resampler != nullptr) soxr_delete(p->resampler);
  delete p;
}

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  auto p = std::unique_ptr<Plugin>(new (std::nothrow) Plugin);
  if (p == nullptr) return nullptr;
  p->map = const_cast<LV2_URID_Map*>(Find<LV2_URID_Map>(features, LV2_URID__map));
  p->schedule = const_cast<LV2_Worker_Schedule*>(Find<LV2_Worker_Schedule>(features, LV2_WORKER__schedule));
  p->log = const_cast<LV2_Log_Log*>(Find<LV2_Log_Log>(features, LV2_LOG__log));
  if (p->map == nullptr || p->schedule == nullptr || !(rate > 0)) return nullptr;
  LV2_URID_Map* m = p->map;
  p->uris = {Map(m, LV2_ATOM__Path),     Map(m, LV2_ATOM__URID),      Map(m, LV2_MIDI__MidiEvent),
             Map(m, LV2_PATCH__Set),     Map(m, LV2_PATCH__Get),      Map(m, LV2_PATCH__property),
             Map(m, LV2_PATCH__value),   Map(m, kSongUri),            Map(m, LV2_LOG__Error),
             Map(m, LV2_LOG__Warning)};
  lv2_atom_forge_init(&p->forge, m);
  authoring::ResetLiveMidi(p->midi);
  p->rate = rate;
  if (rate != KS_SAMPLE_RATE) {
    soxr_error_t error = nullptr;
    p->resampler = NewResampler(rate, 2, &error);
    if (error != nullptr || soxr_set_input_fn(p->resampler, PullSynth, p.get(), kChunk) != nullptr) {
      Log(*p, p->uris.logError, "kilosynth: no resampler to %.0f Hz: %s\n", rate, soxr_strerror(error));
      Cleanup(p.release());
      return nullptr;
    }
    p->latencyFrames = MeasureDelay(rate);
    Prime(*p);
  }
  try {
    Play(*p, Load(*p, ""));
  } catch (const std::bad_alloc&) {
    Cleanup(p.release());
    return nullptr;
  }
  return p.release();
}

void ConnectPort(LV2_Handle instance, std::uint32_t port, void* data) {
  auto& p = *static_cast<Plugin*>(instance);
  switch (port) {
    case kControl: p.control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case kNotify: p.notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case kOutLeft: p.out[0] = static_cast<float*>(data); break;
    case kOutRight: p.out[1] = static_cast<float*>(data); break;
    case kGain: p.gain = static_cast<const float*>(data); break;
    case kLatency: p.latency = static_cast<float*>(data); break;
    default: break;
  }
}

const void* ExtensionData(const char* uri) {
  static const LV2_Worker_Interface worker = {Work, WorkResponse, nullptr};
  static const LV2_State_Interface state = {Save, Restore};
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, Instantiate, ConnectPort, nullptr, Run, nullptr, Cleanup,
                                    ExtensionData};

}  // namespace
}  // namespace ks::lv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &ks::lv2::kDescriptor : nullptr;
}
