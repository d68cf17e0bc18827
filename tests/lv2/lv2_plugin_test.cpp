// kilosynth.lv2 in a real host: lilv loads the bundle from the build tree,
// this file plays the host's part (URID map, a worker run synchronously, a
// log, state through the plugin's own interface) and listens to the audio.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "authoring/analysis/fft.h"
#include "kilosynth.h"
#include "support/broken_songs.h"
#include "support/allocation_counter.h"
#include "support/run_program.h"
#include "support/signal.h"

// Allocations made on the audio side (run and work_response, not the
// worker this host runs inside run) are counted.
namespace ks {
namespace {

constexpr const char* kPluginUri = "urn:kilosynth:lv2";
constexpr const char* kSongUri = "urn:kilosynth:lv2#song";
constexpr std::uint32_t kAtomBytes = 1 << 16;

struct TimedMidi {
  std::uint64_t frame;
  std::uint8_t bytes[3];
};

class Host {
 public:
  explicit Host(double rate) {
    world_ = lilv_world_new();
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, KS_LV2_BUNDLE "/");
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
    LilvNode* uri = lilv_new_uri(world_, kPluginUri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    if (plugin_ == nullptr) return;

    map_ = {this, [](LV2_URID_Map_Handle h, const char* u) { return static_cast<Host*>(h)->Map(u); }};
    schedule_ = {this, [](LV2_Worker_Schedule_Handle h, std::uint32_t size, const void* data) {
                   return static_cast<Host*>(h)->Schedule(size, data);
                 }};
    log_ = {this, LogPrintf, [](LV2_Log_Handle h, LV2_URID type, const char* f, va_list args) {
              return static_cast<Host*>(h)->Log(type, f, args);
            }};
    const LV2_Feature mapFeature{LV2_URID__map, &map_}, scheduleFeature{LV2_WORKER__schedule, &schedule_},
        logFeature{LV2_LOG__log, &log_};
    const LV2_Feature* features[] = {&mapFeature, &scheduleFeature, &logFeature, nullptr};
    instance_ = lilv_plugin_instantiate(plugin_, rate, features);
    if (instance_ == nullptr) return;
    worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    state_ = static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance_, LV2_STATE__interface));
    lv2_atom_forge_init(&forge_, &map_);
    lilv_instance_connect_port(instance_, 0, control_);
    lilv_instance_connect_port(instance_, 1, notify_);
    lilv_instance_connect_port(instance_, 4, &gain_);
    lilv_instance_connect_port(instance_, 5, &latency_);
    lilv_instance_activate(instance_);
  }

  ~Host() {
    if (instance_ != nullptr) {
      lilv_instance_deactivate(instance_);
      lilv_instance_free(instance_);
    }
    lilv_world_free(world_);
  }

  bool ready() const { return instance_ != nullptr && worker_ != nullptr && state_ != nullptr; }
  LilvState* SaveThroughLilv() {
    return lilv_state_new_from_instance(plugin_, instance_, &map_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
  }
  void RestoreThroughLilv(const LilvState* state) { lilv_state_restore(state, instance_, nullptr, nullptr, 0, nullptr); }
  float latency() const { return latency_; }
  const std::vector<std::string>& logged() const { return logged_; }
  LV2_URID Map(const char* uri) {
    const auto at = std::find(uris_.begin(), uris_.end(), uri);
    if (at != uris_.end()) return static_cast<LV2_URID>(at - uris_.begin() + 1);
    uris_.emplace_back(uri);
    return static_cast<LV2_URID>(uris_.size());
  }

  // Runs the plugin over frames in host blocks of block frames, with the
  // events at their frames from now; appends the audio to left and right.
  void Render(std::uint64_t frames, std::uint32_t block, const std::vector<TimedMidi>& events) {
    std::vector<float> l(block), r(block);
    lilv_instance_connect_port(instance_, 2, l.data());
    lilv_instance_connect_port(instance_, 3, r.data());
    for (std::uint64_t start = 0; start < frames; start += block) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, frames - start));
      BeginControl();
      for (const TimedMidi& e : events) {
        if (e.frame < start || e.frame >= start + n) continue;
        lv2_atom_forge_frame_time(&forge_, static_cast<std::int64_t>(e.frame - start));
        lv2_atom_forge_atom(&forge_, 3, Map(LV2_MIDI__MidiEvent));
        lv2_atom_forge_write(&forge_, e.bytes, 3);
      }
      RunBlock(n);
      left.insert(left.end(), l.begin(), l.begin() + n);
      right.insert(right.end(), r.begin(), r.begin() + n);
    }
  }

  // patch:Set of the song (path) or, with no path, patch:Get; one block.
  void Patch(const char* path) {
    std::vector<float> l(64), r(64);
    lilv_instance_connect_port(instance_, 2, l.data());
    lilv_instance_connect_port(instance_, 3, r.data());
    BeginControl();
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &frame, 0, Map(path != nullptr ? LV2_PATCH__Set : LV2_PATCH__Get));
    lv2_atom_forge_key(&forge_, Map(LV2_PATCH__property));
    lv2_atom_forge_urid(&forge_, Map(kSongUri));
    if (path != nullptr) {
      lv2_atom_forge_key(&forge_, Map(LV2_PATCH__value));
      lv2_atom_forge_path(&forge_, path, static_cast<std::uint32_t>(std::strlen(path)));
    }
    lv2_atom_forge_pop(&forge_, &frame);
    RunBlock(64);
  }

  // The song path the plugin reported on its notify port in the last block,
  // or "(none)".
  std::string ReportedSong() {
    const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(notify_);
    std::string reported = "(none)";
    LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
      const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
      if (event->body.type != Map(LV2_ATOM__Object) || object->body.otype != Map(LV2_PATCH__Set)) continue;
      const LV2_Atom* value = nullptr;
      lv2_atom_object_get(object, Map(LV2_PATCH__value), &value, 0);
      if (value != nullptr && value->type == Map(LV2_ATOM__Path))
        reported = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
    }
    return reported;
  }

  // Restores a saved state holding only the song path, as a session load does.
  void RestoreSong(const std::string& path) {
    restoring_ = path;
    state_->restore(
        lilv_instance_get_handle(instance_),
        [](LV2_State_Handle h, std::uint32_t key, std::size_t* size, std::uint32_t* type, std::uint32_t* flags) {
          auto& host = *static_cast<Host*>(h);
          if (key != host.Map(kSongUri)) return static_cast<const void*>(nullptr);
          *size = host.restoring_.size() + 1;
          *type = host.Map(LV2_ATOM__Path);
          *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
          return static_cast<const void*>(host.restoring_.c_str());
        },
        this, 0, nullptr);
  }

  // The song path the plugin saves, or "(none)".
  std::string SavedSong() {
    saved_ = "(none)";
    state_->save(
        lilv_instance_get_handle(instance_),
        [](LV2_State_Handle h, std::uint32_t key, const void* value, std::size_t size, std::uint32_t type,
           std::uint32_t) {
          auto& host = *static_cast<Host*>(h);
          if (key == host.Map(kSongUri) && type == host.Map(LV2_ATOM__Path))
            host.saved_.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
          return LV2_STATE_SUCCESS;
        },
        this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, nullptr);
    return saved_;
  }

  std::vector<float> left, right;
  float gain_ = 1;

 private:
  void BeginControl() {
    lv2_atom_forge_set_buffer(&forge_, control_, sizeof control_);
    lv2_atom_forge_sequence_head(&forge_, &sequence_, 0);
  }

  void RunBlock(std::uint32_t n) {
    lv2_atom_forge_pop(&forge_, &sequence_);
    auto* notify = reinterpret_cast<LV2_Atom*>(notify_);
    notify->size = sizeof notify_ - sizeof(LV2_Atom);
    notify->type = Map(LV2_ATOM__Chunk);
    test::countingAllocations = true;
    lilv_instance_run(instance_, n);
    test::countingAllocations = false;
    // Responses go back after run, as a host's audio thread hands them over.
    while (!responses_.empty()) {
      const std::vector<std::uint8_t> r = std::move(responses_.front());
      responses_.pop_front();
      test::countingAllocations = true;
      worker_->work_response(lilv_instance_get_handle(instance_), static_cast<std::uint32_t>(r.size()), r.data());
      test::countingAllocations = false;
    }
    if (worker_->end_run != nullptr) worker_->end_run(lilv_instance_get_handle(instance_));
  }

  LV2_Worker_Status Schedule(std::uint32_t size, const void* data) {
    // The worker may allocate: it runs here only because this host has no
    // worker thread.
    const bool counting = test::countingAllocations;
    test::countingAllocations = false;
    const LV2_Worker_Status status = worker_->work(
        lilv_instance_get_handle(instance_),
        [](LV2_Worker_Respond_Handle h, std::uint32_t n, const void* d) {
          const auto* bytes = static_cast<const std::uint8_t*>(d);
          static_cast<Host*>(h)->responses_.emplace_back(bytes, bytes + n);
          return LV2_WORKER_SUCCESS;
        },
        this, size, data);
    test::countingAllocations = counting;
    return status;
  }

  static int LogPrintf(LV2_Log_Handle h, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = static_cast<Host*>(h)->Log(type, format, args);
    va_end(args);
    return n;
  }

  int Log(LV2_URID, const char* format, va_list args) {
    char line[1024];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    logged_.emplace_back(line);
    return n;
  }

  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  const LV2_State_Interface* state_ = nullptr;
  std::vector<std::string> uris_;
  LV2_URID_Map map_{};
  LV2_Worker_Schedule schedule_{};
  LV2_Log_Log log_{};
  LV2_Atom_Forge forge_{};
  LV2_Atom_Forge_Frame sequence_{};
  std::deque<std::vector<std::uint8_t>> responses_;
  std::vector<std::string> logged_;
  std::string restoring_, saved_;
  alignas(8) std::uint8_t control_[kAtomBytes] = {};
  alignas(8) std::uint8_t notify_[kAtomBytes] = {};
  float latency_ = -1;
};

// The strongest frequency of x[begin, begin + 16384), between bins.
double DominantFrequency(const std::vector<float>& x, std::size_t begin, double rate) {
  constexpr std::size_t kSize = 16384;
  std::vector<std::complex<double>> a(kSize);
  for (std::size_t i = 0; i < kSize; ++i) a[i] = x[begin + i] * authoring::HannWeight(i, kSize);
  authoring::Fft(a);
  std::size_t peak = 1;
  for (std::size_t k = 1; k < kSize / 2 - 1; ++k)
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  const double l = std::abs(a[peak - 1]), c = std::abs(a[peak]), r = std::abs(a[peak + 1]);
  const double offset = 0.5 * (l - r) / (l - 2 * c + r);
  return (static_cast<double>(peak) + offset) * rate / kSize;
}

// Below -120 dBFS is silence: the effects' denormal guards leave values
// near 1e-20 in an idle song.
constexpr float kSilence = 1e-6f;

std::size_t FirstSound(const std::vector<float>& x) {
  const auto at = std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > kSilence; });
  return static_cast<std::size_t>(at - x.begin());
}

float Peak(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::abs(v));
  return peak;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

TEST(Lv2BundleTest, PassesLv2Validate) {
  const test::ProgramResult result = test::RunProgram(
      "/bin/sh", {"-c", "lv2_validate '" KS_LV2_BUNDLE "/manifest.ttl' '" KS_LV2_BUNDLE "/kilosynth.ttl'"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Found 0 errors"), std::string::npos) << result.out << result.err;
}

// A held organ note on MIDI channel 13 (synth channel 12 of the default
// song), started and ended in the middle of host blocks.
struct NoteCase {
  double rate;
  std::uint32_t block;
};

class Lv2NoteTest : public testing::TestWithParam<NoteCase> {};

TEST_P(Lv2NoteTest, AHeldNoteSoundsAtItsPitchFromItsFrameAndFallsAfterItsNoteOff) {
  const NoteCase c = GetParam();
  Host host(c.rate);
  ASSERT_TRUE(host.ready());
  test::allocations = 0;
  constexpr int kChannel = 12, kNote = 69;
  const double expected = 440.0;
  const auto second = static_cast<std::uint64_t>(c.rate);
  const std::uint64_t on = second / 10 + 37, off = on + second * 6 / 10;
  host.Render(off + second, c.block,
              {{on, {0x90 | kChannel, kNote, 100}}, {off, {0x80 | kChannel, kNote, 0}}});

  // At the synth's own rate its samples pass untouched; the resampler
  // reads ahead of its output by a few frames.
  if (c.rate == 44100) EXPECT_EQ(host.latency(), 0.0f);
  else EXPECT_GT(host.latency(), 0.0f);
  EXPECT_LT(host.latency(), 64.0f);
  // Nothing before the note's frame (the resampler's pre-ringing stays
  // within what it reads ahead); the sound starts at the synth's first
  // block after the frames it has read.
  const std::size_t start = FirstSound(host.left);
  const double block = 256.0 * c.rate / 44100;
  EXPECT_GE(start, on);
  EXPECT_LE(start, on + static_cast<std::uint64_t>(host.latency() + block) + 2);

  const std::size_t held = on + second / 5;
  EXPECT_NEAR(DominantFrequency(host.left, held, c.rate), expected, expected * 0.01);
  const double heldLevel = test::Rms(host.left, held, held + second / 5);
  const std::size_t released = off + second * 6 / 10;
  const double releasedLevel = test::Rms(host.left, released, released + second / 5);
  EXPECT_GT(heldLevel, 0.01);
  EXPECT_LT(releasedLevel, heldLevel * 0.05) << "held " << heldLevel << ", released " << releasedLevel;
  if (test::kAllocationsCounted) {
    EXPECT_EQ(test::allocations, 0) << "allocations on the audio side";
  }
}

INSTANTIATE_TEST_SUITE_P(HostRatesAndBlocks, Lv2NoteTest,
                         testing::Values(NoteCase{44100, 1}, NoteCase{44100, 100}, NoteCase{44100, 256},
                                         NoteCase{44100, 4096}, NoteCase{48000, 1}, NoteCase{48000, 64},
                                         NoteCase{48000, 333}, NoteCase{48000, 4096},
                                         NoteCase{88200, 512}),
                         [](const testing::TestParamInfo<NoteCase>& info) {
                           return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                  std::to_string(info.param.block) + "frames";
                         });

// Controllers as a MIDI file's song maps them, on the held organ note: the
// level of a window, against the level of the same note without them.
TEST(Lv2MidiTest, ControllersActAsTheMidiImportMapsThem) {
  constexpr std::uint8_t kCc = 0xB0 | 12, kOn = 0x90 | 12, kOff = 0x80 | 12;
  constexpr std::uint64_t kSecond = 44100;
  const std::vector<TimedMidi> note = {{0, {kOn, 69, 100}}, {kSecond / 2, {kOff, 69, 0}}};
  const auto render = [&](const std::vector<TimedMidi>& controllers) {
    Host host(44100);
    EXPECT_TRUE(host.ready());
    std::vector<TimedMidi> events = note;
    events.insert(events.end(), controllers.begin(), controllers.end());
    std::stable_sort(events.begin(), events.end(), [](const TimedMidi& a, const TimedMidi& b) { return a.frame < b.frame; });
    host.Render(2 * kSecond, 256, events);
    return host.left;
  };
  const std::vector<float> plain = render({});
  const std::size_t held = kSecond * 3 / 10, late = kSecond * 3 / 2;
  const double level = test::Rms(plain, held, held + kSecond / 10);
  ASSERT_GT(level, 0.01);

  struct Case {
    const char* name;
    std::vector<TimedMidi> controllers;
    std::size_t window;  // measured from here for 0.1 s
    double low, high;    // the window's level over the held note's
  };
  const Case cases[] = {
      // Raw, these would set the synth's channel cutoff, layer 0's gain and
      // mono mode.
      {"pan, portamento time and modulation are dropped",
       {{kSecond / 10, {kCc, 10, 0}}, {kSecond / 10, {kCc, 5, 0}}, {kSecond / 10, {kCc, 1, 127}}},
       held,
       0.999,
       1.001},
      {"volume 0 silences", {{kSecond / 10, {kCc, 7, 0}}}, held, 0, 0.01},
      {"expression halves the gain", {{kSecond / 10, {kCc, 11, 64}}}, held, 0.3, 0.45},
      {"the pedal holds the note-off", {{kSecond / 20, {kCc, 64, 127}}}, late, 0.5, 2},
      {"lifting the pedal releases it", {{kSecond / 20, {kCc, 64, 127}}, {kSecond * 8 / 10, {kCc, 64, 0}}}, late, 0,
       0.05},
      {"all notes off releases it", {{kSecond / 20, {kCc, 64, 127}}, {kSecond * 8 / 10, {kCc, 123, 0}}}, late, 0,
       0.05},
  };
  for (const Case& c : cases) {
    const std::vector<float> played = render(c.controllers);
    const double ratio = test::Rms(played, c.window, c.window + kSecond / 10) / level;
    EXPECT_GE(ratio, c.low) << c.name;
    EXPECT_LE(ratio, c.high) << c.name;
  }
  EXPECT_EQ(render(cases[0].controllers), plain) << cases[0].name;
}

// A song that can't be played, named through the state or a patch:Set:
// the host hears why, the instrument stays silent, and the path is kept
// for the session.
TEST(Lv2SongTest, ASongThatCannotBePlayedIsLoggedAndLeavesTheInstrumentSilent) {
  const std::string dir = test::MakeTempDir();
  const std::string malformed = dir + "/malformed.bin";
  const test::BrokenSong broken = test::BrokenSongs().front();
  test::WriteFileBytes(malformed, {broken.bytes.begin(), broken.bytes.end()});
  const std::string missing = dir + "/missing.bin";

  struct Case {
    const char* how;
    std::string path;
    bool throughState;
  };
  for (const Case& c : {Case{"malformed, restored", malformed, true}, Case{"missing, patch:Set", missing, false}}) {
    Host host(48000);
    ASSERT_TRUE(host.ready()) << c.how;
    if (c.throughState) host.RestoreSong(c.path);
    else host.Patch(c.path.c_str());
    EXPECT_NE(Joined(host.logged()).find(c.path), std::string::npos) << c.how << ": " << Joined(host.logged());

    host.Render(48000, 512, {{100, {0x90, 60, 100}}, {100, {0x99, 36, 100}}});
    EXPECT_LT(std::max(Peak(host.left), Peak(host.right)), kSilence) << c.how;
    host.Patch(nullptr);
    EXPECT_EQ(host.ReportedSong(), c.path) << c.how;
    EXPECT_EQ(host.SavedSong(), c.path) << c.how;

    // Back to the default song, which plays again.
    host.Patch("");
    host.left.clear();
    host.Render(24000, 512, {{0, {0x90, 60, 100}}});
    EXPECT_GT(test::Rms(host.left, 0, host.left.size()), 0.001) << c.how;
    EXPECT_EQ(host.SavedSong(), "(none)") << c.how;
  }
}

// Another song by patch:Set: its channels play the host's notes, its own
// events stay silent, and the path goes through a session's save and
// restore by lilv into a new instance.
TEST(Lv2SongTest, ASongSetByPatchSetPlaysItsChannelsNotItsOwnEventsAndIsSavedAndRestored) {
  std::size_t size = 0;
  const auto* demo = static_cast<const unsigned char*>(ks_embedded_song(&size));
  const std::string path = test::MakeTempDir() + "/demo.bin";
  test::WriteFileBytes(path, {demo, demo + size});

  Host host(44100);
  ASSERT_TRUE(host.ready());
  test::allocations = 0;
  host.Patch(path.c_str());
  host.Patch(nullptr);
  EXPECT_EQ(host.ReportedSong(), path);
  host.Render(3 * 44100, 1024, {});
  EXPECT_LT(std::max(Peak(host.left), Peak(host.right)), kSilence);
  host.left.clear();
  host.Render(44100, 1024, {{0, {0x90, 60, 100}}});
  EXPECT_GT(test::Rms(host.left, 0, host.left.size()), 0.001);
  if (test::kAllocationsCounted) {
    EXPECT_EQ(test::allocations, 0) << "allocations on the audio side, the song's swap included";
  }

  LilvState* state = host.SaveThroughLilv();
  ASSERT_NE(state, nullptr);
  Host restored(48000);
  ASSERT_TRUE(restored.ready());
  restored.RestoreThroughLilv(state);
  lilv_state_free(state);
  EXPECT_EQ(restored.SavedSong(), path);
  restored.Patch(nullptr);
  EXPECT_EQ(restored.ReportedSong(), path);
}

}  // namespace
}  // namespace ks
