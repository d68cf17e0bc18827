// "streams: smallest": the compiler picks every stream's format for the
// smallest compressed container, and the song loads exactly as it does in
// the default formats.
#include "authoring/text/smallest_formats.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "authoring/text/song_size.h"
#include "authoring/text/song_text.h"
#include "embedded_song.h"
#include "engine/song/object_table.h"
#include "engine/song/schema.h"
#include "engine/synth/synth.h"
#include "support/song_fixture.h"

namespace ks::authoring {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Offsets into the compiled song's header. LengthOf reads two bytes per stream from offset 0, so
// 329 streams fill bytes 0 to 657; the reader kinds follow with one byte per stream, and the
// element types start another 329 bytes on, at 987. A change to the number of streams moves both
// offsets.
constexpr std::size_t kReaderKinds = 658;
constexpr std::size_t kElementTypes = 987;

// The check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
// After a failure the caller carries on with whatever is in the output, so callers that go on to
// index the bytes rely on a successful compile.
Bytes Compile(const std::string& text) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(CompileSong(text, "song.yaml", out, error)) << error;
  return out;
}

// The reverse of Compile: an accepted text is the failure here. The returned message lets callers
// compare the exact position and wording.
std::string CompileError(const std::string& text) {
  Bytes out;
  std::string error;
  EXPECT_FALSE(CompileSong(text, "song.yaml", out, error));
  return error;
}

// The added first line pushes the rest of the text down by one, so error positions expected for a
// wrapped text are one line greater than in the text itself.
std::string Smallest(const std::string& text) { return "streams: smallest\n" + text; }

std::string Dump(const Bytes& song) {
  std::string text;
  std::string error;
  EXPECT_TRUE(DumpSong(song, text, error)) << error;
  return text;
}

// Both arrays are indexed by stream number, so the two bytes of one stream lie 329 bytes apart.
// The song must hold a whole header, as nothing is checked here.
StreamFormat FormatOf(const Bytes& song, int stream) {
  return {song[kReaderKinds + stream], song[kElementTypes + stream]};
}

// Low byte first: bytes 0x34 0x12 give 0x1234. Two bytes also set the upper limit of a stream at
// 65,535 bytes, which the overflow test below runs into.
std::size_t LengthOf(const Bytes& song, int stream) { return song[2 * stream] | (song[2 * stream + 1] << 8); }

// The two compressors count together, so a choice of formats may lose a little in one of them as
// long as it gains at least as much in the other.
std::size_t CompressedSum(const Bytes& song) { return XzSize(song).value() + ZstdSize(song).value(); }

// A deterministic song with many events on twelve channels: running notes
// and velocities that move both ways, note-offs a few ticks after their
// note-ons, and controller lists.
std::string EventHeavySong() {
  // The fixed start value makes the text the same on each call. The tests depend on that, because
  // they build this song more than once and compare the compiled bytes.
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    // The 32-bit state wraps around on overflow, which is defined for unsigned numbers. The lowest
    // eight bits are dropped because the low bits of such a generator repeat after short periods.
    // Each call advances the state, so adding or moving a call changes all values drawn after it.
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  std::string t = "song:\n  - synth:\n      masterGain: 0.75\n      commands:\n";
  for (int ch = 0; ch < 12; ++ch) {
    t += "        - channel:\n            index: " + std::to_string(ch) + "\n            polyphony: 4\n";
    t += "            pan: " + std::to_string(ch / 16.0) + "\n            volume: 0.3\n";
    t += "            commands:\n              - patch:\n                  commands:\n";
    // Channels 0, 3, 6 and 9 get type 2 and the others type 0, so the layer type stream holds a
    // mix of values.
    t += "                    - layer: {type: " + std::to_string(ch % 3 == 0 ? 2 : 0) +
         ", attack: 0.9, decay: 0.5, sustain: 0.5, release: 0.8, layerGain: 0.3}\n";
  }
  t += "  - sequence:\n      samplesPerTick: 10.5\n      commands:\n";
  // Events give their time as an index into this table, not in ticks: index 5 stands for 8 ticks
  // and index 9 for 55. The drawn indexes, 0 to 9, stay within its 16 entries.
  t += "        - deltaTable: {deltas: [0, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987]}\n";
  for (int ch = 0; ch < 12; ++ch) {
    std::vector<std::uint32_t> deltas;
    std::vector<int> notes;
    std::vector<int> velocities;
    for (int i = 0; i < 800; ++i) {
      // Only the first event may use index 0; the later ones draw 1 to 9, so the notes of a
      // channel start at strictly rising times.
      deltas.push_back(i == 0 ? 0 : 1 + next(9));
      notes.push_back(36 + static_cast<int>(next(48)));
      velocities.push_back(30 + static_cast<int>(next(97)));
    }
    std::string on, off;
    int note = 0, velocity = 0;
    // The lists hold differences from the previous event, starting from 0. Notes 60 and 55 are
    // written as 60 and -5, which is how negative values get into the note and velocity streams.
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      on += (i ? ", [" : "[") + std::to_string(deltas[i]) + ", " + std::to_string(notes[i] - note) + ", " +
            std::to_string(velocities[i] - velocity) + "]";
      // Each note ends 8 ticks (table entry 5) after it starts.
      off += (i ? ", [" : "[") + std::to_string(i == 0 ? 5 : deltas[i]) + ", " + std::to_string(notes[i] - note) + "]";
      // The running values move on only after both rows are written, since the note-off row needs
      // the same difference as the note-on row.
      note = notes[i];
      velocity = velocities[i];
    }
    t += "        - sequenceChannel:\n            channel: " + std::to_string(ch) + "\n            commands:\n";
    t += "              - noteOnList: {events: [" + on + "]}\n";
    t += "              - noteOffList: {events: [" + off + "]}\n";
    t += "              - controllerReset:\n                  commands:\n";
    for (int controller = 0; controller < 3; ++controller) {
      std::string rows;
      int value = 0;
      // Sixty rows, the first at index 0 and the rest at index 9, which is 55 ticks apart. The
      // values jump anywhere within 0 to 127, so their differences range from -127 to 127.
      for (int i = 0; i < 60; ++i) {
        const int v = static_cast<int>(next(128));
        rows += (i ? ", [" : "[") + std::to_string(i == 0 ? 0 : 9) + ", " + std::to_string(v - value) + "]";
        value = v;
      }
      t += "                    - controllerList: {events: [" + rows + "]}\n";
    }
  }
  return t;
}

// Every kind of source a song can name, sample players with float values
// only a 32-bit float holds, and a short sequence.
constexpr const char* kSourcesSong = R"(song:
  - compressedSample:
      format: !!binary AQABAESsAAA=
      data: !!binary AAECA/r7/P3+/w==
  - synth:
      masterGain: 1.5
      commands:
        - channel:
            index: 2
            polyphony: 3
            pan: 0.25
            keymap: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7]
            commands:
              - reverb: {mix: 0.5, roomSize: 0.25, damping: 0.125, outputGain: 0.75}
              - chorus: {delayLow: 0.125, delayHigh: 0.25, wet: -0.5}
              - distortion: {mode: 3, amount: 0.35}
              - patch:
                  index: 0
                  commands:
                    - layer: {index: 0, type: 9, text: "hello world", transpose: -12}
                    - layer:
                        index: 1
                        oscOn: [0, 0, 1]
                        bankOffset: 4096
                        bankLength: 512
                        commands:
                          - samplePlayer:
                              {index: 0, rateScale: 0.35, loopStart: 10, loopEnd: 20, loopMode: 1, source: 1}
                          - samplePlayer: {index: 1, rateScale: 0x7fc01234}
                          - samplePlayer: {index: 5, rateScale: -0.0, loopEnd: 70000}
              - patch:
                  index: 7
                  commands:
                    - layer: {type: 8, bankOffset: 100, bankLength: 4000000, rootOffset: -3}
  - sequence:
      samplesPerTick: 42.080128124999995
      commands:
        - deltaTable: {deltas: [0, 7, 12, 293]}
        - sequenceChannel:
            channel: 2
            commands:
              - noteOnList: {events: [[0, 60, 100], [1, 0, -99], [2, 24, 90]]}
              - noteOffList: {events: [[1, 60], [3, 0], [2, 24]]}
              - controllerReset:
                  commands:
                    - controllerList: {events: []}
                    - controllerList: {events: [[2, 127]]}
)";

// The text is a function rather than a string, so listing the cases for registration costs nothing
// and a song is only built when a test first asks for it.
struct SongCase {
  const char* name;
  std::function<std::string()> text;  // in the default formats
  std::uint32_t frames;               // rendered and compared
  bool surelySmaller;                 // enough events that the choice must pay
};

// A dump read in the default formats: without the mapping of the formats it
// was stored in. Its values stay the same where they lie on the default
// formats' steps, as those of a song compiled from text do.
std::string WithoutFormats(const std::string& dump) {
  // Searching for the line break in front as well finds the key only at the start of a line. A
  // dump without such a mapping comes back unchanged.
  const std::size_t at = dump.find("\nstreams:\n");
  if (at == std::string::npos) return dump;
  // The searched text is 10 characters long, so this is the start of the first line below the key.
  // The loop then steps over each line indented by two spaces, which are the entries of the
  // mapping.
  std::size_t end = at + 10;
  while (dump.compare(end, 2, "  ") == 0) end = dump.find('\n', end) + 1;
  // The first part keeps the line break before the removed key, so the line above it stays closed
  // and the next top-level key starts on a line of its own.
  return dump.substr(0, at + 1) + dump.substr(end);
}

std::vector<SongCase> Songs() {
  return {
      {"the embedded song",
       [] {
         // The embedded song may be stored in formats of its own. They are stripped so that one
         // compile uses the defaults, and so that Smallest can add its own streams key without a
         // second one in the text.
         const auto s = EmbeddedSong();
         return WithoutFormats(Dump(Bytes(s.begin(), s.end())));
       },
       44100, false},
      {"a song with many events", EventHeavySong, 44100, true},
      {"a song with every effect", [] { return Dump(test::DenseSong(true)); }, 4096, false},
      {"a song with every sample source", [] { return std::string(kSourcesSong); }, 8192, false},
  };
}

// Each song compiled once in the default formats and once with the smallest.
struct Compiled {
  Bytes plain;
  Bytes small;
};

// Three tests use each song, so the two compiles are kept for the length of the run. The name is
// the key and must be unique among the cases. References into a std::map survive later insertions,
// so the returned one stays valid while other songs are added.
const Compiled& CompiledSong(const SongCase& c) {
  static std::map<std::string, Compiled> cache;
  auto it = cache.find(c.name);
  if (it == cache.end()) {
    const std::string text = c.text();
    // Both compiles start from the same text, so any difference between the results comes from the
    // formats alone.
    it = cache.emplace(c.name, Compiled{Compile(text), Compile(Smallest(text))}).first;
  }
  return it->second;
}

// The values the loader put into the records, field by field where a record
// holds addresses that differ from one load to the next.
void ExpectSameRecords(const LoadedSong& a, const LoadedSong& b) {
  // The pointers must be both null or both set before either is followed. An ASSERT leaves only
  // this function, so the calling test continues after a failure here.
  ASSERT_EQ(a.synth == nullptr, b.synth == nullptr);
  if (a.synth != nullptr) {
    // Floats are compared as bit patterns: 0.0 and -0.0 then count as different, and a NaN equals
    // itself when its bits are the same. An ordinary comparison would get both the other way
    // round.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.synth->masterGain), std::bit_cast<std::uint32_t>(b.synth->masterGain));
    for (int c = 0; c < kChannels; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const Channel& x = a.synth->channels[c];
      const Channel& y = b.synth->channels[c];
      // Keymap, settings and the six effects.
      EXPECT_EQ(std::memcmp(&x, &y, offsetof(Channel, patches)), 0);
      for (int p = 0; p < kPatches; ++p)
        for (int l = 0; l < 2; ++l) {
          const Layer& u = x.patches[p].layers[l];
          const Layer& v = y.patches[p].layers[l];
          SCOPED_TRACE("patch " + std::to_string(p) + " layer " + std::to_string(l));
          // The raw comparison stops before the sample players, because they hold pointers that
          // differ between two loads. The players are compared field by field further down.
          EXPECT_EQ(std::memcmp(&u, &v, offsetof(Layer, players)), 0);
          EXPECT_EQ(std::memcmp(u.text, v.text, sizeof u.text), 0);
          for (int k = 0; k < 3; ++k) {
            const SamplePlayer& r = u.players[k];
            const SamplePlayer& s = v.players[k];
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r.rateScale), std::bit_cast<std::uint32_t>(s.rateScale));
            EXPECT_EQ(r.loopStart, s.loopStart);
            EXPECT_EQ(r.loopEnd, s.loopEnd);
            EXPECT_EQ(r.loopMode, s.loopMode);
            // A source points into the object table of its own load, so the pointers are turned
            // into table indexes before comparing. A player without a source counts as -1, which
            // no table entry can have.
            EXPECT_EQ(r.source == nullptr ? -1 : r.source - a.objects, s.source == nullptr ? -1 : s.source - b.objects);
          }
        }
    }
  }
  ASSERT_EQ(a.objectCount, b.objectCount);
  for (std::uint32_t i = 0; i < a.objectCount; ++i) {
    // The cast takes each table entry to be a compressed sample. Only the two sizes are compared
    // here, since the payloads lie at different addresses in the two loads.
    const auto* x = static_cast<const CompressedSample*>(a.objects[i].payload);
    const auto* y = static_cast<const CompressedSample*>(b.objects[i].payload);
    EXPECT_EQ(x->formatSize, y->formatSize);
    EXPECT_EQ(x->dataSize, y->dataSize);
  }
  ASSERT_EQ(a.sequence == nullptr, b.sequence == nullptr);
  if (a.sequence == nullptr) return;
  ASSERT_EQ(a.sequence->count, b.sequence->count);
  for (std::uint32_t i = 0; i < a.sequence->count; ++i) {
    const SeqEvent& x = a.sequence->events[i];
    const SeqEvent& y = b.sequence->events[i];
    // One ASSERT covers the whole event and stops at the first difference. After one wrong time
    // the following events would likely differ too and flood the output.
    ASSERT_TRUE(x.time == y.time && x.status == y.status && x.data1 == y.data1 && x.data2 == y.data2 &&
                x.order == y.order)
        << "event " << i;
  }
}

// Exact bits with no tolerance: the formats may change how a song is stored but not a single
// rendered sample. The sizes are checked first, so indexing the second vector stays in range.
void ExpectSameSamples(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "sample " << i;
}

// The number must use up the whole text. "12x" stops early and is refused, and so is "0x7f",
// because from_chars reads decimal here and stops at the x. A number beyond 64 bits is refused
// through the error code.
bool ParseInteger(const std::string& text, std::int64_t& value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The text is rounded to the nearest 32-bit float, so a short and a long spelling of the same
// float give the same value.
bool ParseFloat(const std::string& text, float& value) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Parameters a dump leaves out when their stream reads nothing, with the value
// their field then keeps: the reset value of its record.
const std::map<std::string, std::string> kKeptValues = {
    {"polyphony", "1"},  {"filterType", "lowPass"}, {"mode", "0"}, {"type", "pulse"}, {"filterFollow", "1"},
    {"filterMode", "2"},   {"tremoloOn", "0"},    {"tremoloWave", "0"}, {"tremoloRate", "480"}, {"vibratoOn", "0"},
    {"vibratoWave", "7"},  {"vibratoRate", "480"}, {"transpose", "0"},  {"rootOffset", "0"},    {"loopMode", "0"},
    {"loopStart", "0"},    {"loopEnd", "0"},      {"keymap", "0"},     {"oscOn", "0"},
};

// Two dumps say the same when every value is the same number (the text of a
// float may differ with its element type) and what one leaves out the other
// gives as the kept value.
void ExpectSameValues(const YAML::Node& plain, const YAML::Node& small, const std::string& path) {
  if (plain.IsMap()) {
    ASSERT_TRUE(small.IsMap()) << path;
    for (const auto& entry : plain) {
      const std::string key = entry.first.Scalar();
      // The formats are meant to differ between the two dumps, so their mapping is left out of the
      // comparison.
      if (key == "streams") continue;
      // Looking up a missing key in a const node gives an undefined node that tests false, and it
      // does not add the key to the tree.
      const YAML::Node other = small[key];
      if (!other) {
        const auto kept = kKeptValues.find(key);
        ASSERT_TRUE(kept != kKeptValues.end()) << path << "/" << key << " is left out";
        if (entry.second.IsSequence()) {
          // A list left out as a whole must hold the kept value in each entry: a keymap passes
          // only if all its entries read 0.
          for (const YAML::Node& v : entry.second) EXPECT_EQ(v.Scalar(), kept->second) << path << "/" << key;
        } else {
          EXPECT_EQ(entry.second.Scalar(), kept->second) << path << "/" << key;
        }
        continue;
      }
      ExpectSameValues(entry.second, other, path + "/" + key);
    }
    // The loop above visits only keys of the first tree. This one catches a parameter that appears
    // in the second alone.
    for (const auto& entry : small) {
      const std::string key = entry.first.Scalar();
      EXPECT_TRUE(key == "streams" || plain[key]) << path << "/" << key << " is new";
    }
    return;
  }
  if (plain.IsSequence()) {
    ASSERT_TRUE(small.IsSequence()) << path;
    ASSERT_EQ(plain.size(), small.size()) << path;
    for (std::size_t i = 0; i < plain.size(); ++i) ExpectSameValues(plain[i], small[i], path + "/" + std::to_string(i));
    return;
  }
  const std::string a = plain.Scalar();
  if (small.IsNull()) {
    // A row entry whose stream reads nothing: keymap and oscOn fields keep 0.
    EXPECT_EQ(a, "0") << path;
    return;
  }
  const std::string b = small.Scalar();
  std::int64_t ia = 0, ib = 0;
  float fa = 0, fb = 0;
  // Equal text settles names and strings, and also numbers that neither parser takes, such as
  // hexadecimal ones.
  if (a == b) return;
  // Integers are tried before floats because a 32-bit float cannot tell 16777216 from 16777217.
  // The float branch is left for pairs such as "1" and "1.0", which are the same number in
  // different spellings.
  if (ParseInteger(a, ia) && ParseInteger(b, ib)) {
    EXPECT_EQ(ia, ib) << path;
  } else if (ParseFloat(a, fa) && ParseFloat(b, fb)) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fa), std::bit_cast<std::uint32_t>(fb)) << path << ": " << a << " vs " << b;
  } else {
    ADD_FAILURE() << path << ": " << a << " vs " << b;
  }
}

class SmallestSongs : public ::testing::TestWithParam<SongCase> {};

TEST_P(SmallestSongs, LoadAndPlayExactlyAsInTheDefaultFormats) {
  const SongCase& c = GetParam();
  const auto& [plain, small] = CompiledSong(c);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(small.empty());
  // Guards against a vacuous pass: if the setting had no effect, both sides would be the same
  // bytes and all comparisons below would hold.
  EXPECT_NE(plain, small);

  {
    // Both loads are needed at once here to compare their records. The block ends their life
    // before playing starts, as playing loads each song again.
    LoadedSong a, b;
    ASSERT_TRUE(test::LoadOrFail(plain, a));
    ASSERT_TRUE(test::LoadOrFail(small, b));
    ExpectSameRecords(a, b);
  }
  // Loading resets the shared random source that playing draws from, so
  // each song plays right after its own load.
  auto play = [&](const Bytes& song) {
    LoadedSong loaded;
    // An EXPECT, because the lambda returns the rendered sound and a failed ASSERT would have to
    // return nothing.
    EXPECT_TRUE(test::LoadOrFail(song, loaded));
    return test::RenderFrames(loaded, c.frames);
  };
  const test::Stereo x = play(plain);
  const test::Stereo y = play(small);
  ExpectSameSamples(x.left, y.left);
  ExpectSameSamples(x.right, y.right);
}

TEST_P(SmallestSongs, AreNoLargerCompressedThanInTheDefaultFormats) {
  const auto& [plain, small] = CompiledSong(GetParam());
  // Only the song with thousands of events must really shrink. For the others the best choice may
  // be no better than the defaults, so an equal size passes.
  if (GetParam().surelySmaller)
    EXPECT_LT(CompressedSum(small), CompressedSum(plain));
  else
    EXPECT_LE(CompressedSum(small), CompressedSum(plain));
}

TEST_P(SmallestSongs, DumpWithTheChosenFormatsAndTheSameValues) {
  const auto& [plain, small] = CompiledSong(GetParam());
  const std::string dumped = Dump(small);
  // The formats are written out, so the dump compiles to the same bytes.
  EXPECT_NE(dumped.find("streams:"), std::string::npos);
  // The dump is compiled without Smallest: it already names a format for the streams, and the
  // compiler has to follow those instead of searching again.
  EXPECT_EQ(Compile(dumped), small);
  ExpectSameValues(YAML::Load(Dump(plain)), YAML::Load(dumped), "");
}

// Songs() is called when the tests are registered, before any of them runs. Test names may hold
// only letters, digits and underscores, so the generator drops the spaces: "the embedded song"
// becomes "theembeddedsong". Names must still differ after that.
INSTANTIATE_TEST_SUITE_P(Songs, SmallestSongs, ::testing::ValuesIn(Songs()),
                         [](const ::testing::TestParamInfo<SongCase>& info) {
                           std::string name;
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char may have.
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST(SmallestTest, CandidateFormatsAreThoseThatReadBackEveryValue) {
  // U24 uses the element type kElemF24 with the unsigned reader: the reader kind decides whether
  // the stored bytes become an integer or a float.
  constexpr StreamFormat U8{kReadUnsigned, kElemU8}, U16{kReadUnsigned, kElemU16}, U24{kReadUnsigned, kElemF24},
      U32{kReadUnsigned, kElemU32}, I8{kReadSigned, kElemI8}, I16{kReadSigned, kElemI16}, I32{kReadSigned, kElemI32},
      Nothing{kReadSigned, kElemNone};
  constexpr StreamFormat F7{kReadFloat1, kElemF7}, F8{kReadFloat1, kElemF8}, F9{kReadFloat1, kElemF9},
      F10{kReadFloat1, kElemF10}, F11{kReadFloat1, kElemF11}, F12{kReadFloat1, kElemF12}, F32{kReadFloat1, kElemF32};
  // Values of float streams are passed as the integer of their bit pattern. That keeps -0.0 and
  // NaN apart from other values, and lets the last cases below give bit patterns directly.
  auto bits = [](float f) { return FloatBits(f); };
  struct Case {
    const char* name;
    int stream;
    std::vector<std::int64_t> values;
    std::vector<StreamFormat> expected;  // in order
  };
  // Each case lists all formats that give back the exact values, and where several would store the
  // same bytes only one of them. 1 << 24 needs 25 bits, so 24-bit elements drop out, while -40000
  // lies below the signed 16-bit limit of -32768 and leaves only I32. 0.35 is no multiple of a
  // binary step and needs a full float.
  const Case cases[] = {
      {"negative values of a signed field", sNoteOnNote, {-1, 5}, {I8, I16, I32}},
      // Unsigned and signed reads store the same bytes here: one of each width.
      {"small values of a signed field", sNoteOnNote, {5, 127}, {I8, U16, U24, U32}},
      {"a value beyond 8 bits", sPolyphony, {1, 256}, {U16, U24, U32}},
      {"a value beyond 16 bits", sLoopEnd, {70000}, {U24, U32}},
      {"a value beyond 24 bits", sBankOffset, {1 << 24}, {U32}},
      {"a negative value beyond 16 bits", sTranspose, {-40000}, {I32}},
      {"a layer field that only repeats its reset value", sLayerType, {4, 4, 4}, {Nothing, U8, U16, U24, U32}},
      {"zeros where the reset value is 1", sLayerFilterFollow, {0, 0}, {U8, U16, U24, U32}},
      // The running values of an event list are the reading command's own.
      {"zeros in an event list", sNoteOffNote, {0, 0}, {I8, U16, U24, U32}},
      {"zeros of the text length", sTextLength, {0, 0}, {U8, U16, U24, U32}},
      {"steps of 1/128", sLayerAttack, {bits(0.5f), bits(-1.0f)}, {F7, F8, F9, F10, F11, F12, F32}},
      {"a step of 1/256 in a 16-bit stream", sPan, {bits(1.0f / 256)}, {F11, F10, F32}},
      {"beyond every 8-bit range", sMasterGain, {bits(200.0f)}, {F12, F32}},
      {"zeros of every float type", sRateScale, {bits(0.0f)}, {F7, F10, F32}},
      {"0.35", sRateScale, {bits(0.35f)}, {F32}},
      {"negative zero", sRateScale, {bits(-0.0f)}, {F32}},
      {"not a number", sRateScale, {0x7FC01234}, {F32}},
      {"the least subnormal", sRateScale, {1}, {F32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Encoding> found = ExactEncodings(c.stream, c.values);
    // The sizes must match before the loop, which indexes the expected list by positions in the
    // found one.
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].format.readerKind, c.expected[i].readerKind) << i;
      EXPECT_EQ(found[i].format.elementType, c.expected[i].elementType) << i;
    }
  }
  // The bytes are the elements the loader decodes back to the values.
  using Values = std::vector<std::int64_t>;
  const std::vector<Encoding> attack = ExactEncodings(sLayerAttack, Values{bits(0.5f), bits(-1.0f)});
  // F7 counts steps of 1/128 in a signed byte: 0.5 is 64, or 0x40, and -1.0 is -128, or 0x80.
  EXPECT_EQ(attack[0].bytes, (Bytes{0x40, 0x80}));
  // Index 3 is F10, with steps of 1/4096 in 16 bits, low byte first: 0.5 is 2048, or 0x0800, and
  // -1.0 is -4096, or 0xF000.
  EXPECT_EQ(attack[3].bytes, (Bytes{0x00, 0x08, 0x00, 0xF0}));
  // In 32-bit two's complement -40000 is 0xFFFF63C0, stored low byte first. The next check does
  // the same in three bytes: 70000 is 0x011170.
  EXPECT_EQ(ExactEncodings(sTranspose, Values{-40000})[0].bytes, (Bytes{0xC0, 0x63, 0xFF, 0xFF}));
  EXPECT_EQ(ExactEncodings(sLoopEnd, Values{70000})[0].bytes, (Bytes{0x70, 0x11, 0x01}));
}

// Three layers in two patches. None of them gives a type, and the first leaves filterFollow out
// while the other two set it to 0, so one stream holds reset values only and the other a mix.
constexpr const char* kLayers = R"(song:
  - synth:
      commands:
        - channel:
            index: 0
            commands:
              - patch:
                  index: 0
                  commands:
                    - layer: {index: 0, attack: 0.5}
                    - layer: {index: 1, attack: 0.25, filterFollow: 0}
              - patch:
                  index: 1
                  commands:
                    - layer: {index: 0, attack: 0.125, filterFollow: 0}
)";

TEST(SmallestTest, AStreamOfResetValuesReadsNothingAndTheFieldKeepsIt) {
  const Bytes plain = Compile(kLayers);
  const Bytes small = Compile(Smallest(kLayers));
  // Every layer has type 4, its reset value; filterFollow is 0 where the
  // reset value is 1, so its stream must be read.
  EXPECT_EQ(FormatOf(small, sLayerType).readerKind, kReadSigned);
  EXPECT_EQ(FormatOf(small, sLayerType).elementType, kElemNone);
  EXPECT_EQ(LengthOf(small, sLayerType), 0u);
  // One value that differs from the reset value is enough to keep the stream: it must then hold
  // the 1 of the first layer as well.
  EXPECT_GT(LengthOf(small, sLayerFilterFollow), 0u);
  LoadedSong a, b;
  ASSERT_TRUE(test::LoadOrFail(plain, a));
  ASSERT_TRUE(test::LoadOrFail(small, b));
  ExpectSameRecords(a, b);
  const Layer& layer = b.synth->channels[0].patches[0].layers[1];
  EXPECT_EQ(layer.type, 4);
  EXPECT_EQ(layer.filterFollow, 0);
  EXPECT_EQ(b.synth->channels[0].patches[0].layers[0].filterFollow, 1);
  // The dump leaves the parameter out and names the format.
  const std::string dumped = Dump(small);
  // The search respects case, so a filterType parameter would not match it.
  EXPECT_EQ(dumped.find("type:"), std::string::npos) << dumped;
  // An entry of the mapping gives the stream number, then its reader kind and element type.
  EXPECT_NE(dumped.find("282: [2, 0]"), std::string::npos) << dumped;
}

// The tests below change this text through Replace, so each piece they search for must first occur
// at the place they mean. The refusal test also expects exact lines and columns, which shift with
// any change to the layout.
constexpr const char* kRanges = R"(song:
  - synth:
      masterGain: 1
      commands:
        - channel:
            index: 0
            commands:
              - patch:
                  commands:
                    - layer:
                        attack: 0.5
                        tremoloRate: 480
                        transpose: 0
                        commands:
                          - samplePlayer: {loopStart: 0}
  - sequence:
      samplesPerTick: 2
      commands:
        - deltaTable: {deltas: [0, 4]}
        - sequenceChannel:
            channel: 0
            commands:
              - noteOnList: {events: [[1, 60, 100]]}
)";

// Changes the first match only. A missing piece fails the test and returns the text as it was;
// without the guard, replace would throw on the position npos.
std::string Replace(std::string text, const std::string& find, const std::string& replace) {
  const std::size_t at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  if (at != std::string::npos) text.replace(at, find.size(), replace);
  return text;
}

// A MIDI import searches the formats before it knows the master gain: the
// plan made with any gain, or for another song, finishes as the whole search.
TEST(SmallestTest, APlanMadeWithAnyMasterGainFinishesAsTheWholeSearch) {
  const std::string song = Smallest(EventHeavySong());
  struct Case {
    const char* planGain;  // the master gain of the planned text
    const char* gain;      // and of the compiled one
  };
  // The first pair plans with the final gain. The second plans with 200, which only two float
  // formats hold, and compiles with 0.75. The third ends on 3.140625, which is 201/64 and needs
  // finer steps than the planned 0.75.
  for (const Case& c : {Case{"0.75", "0.75"}, Case{"200", "0.75"}, Case{"0.75", "3.140625"}}) {
    SCOPED_TRACE(std::string(c.planGain) + " then " + c.gain);
    const auto withGain = [&](const char* gain) {
      return Replace(song, "masterGain: 0.75", "masterGain: " + std::string(gain));
    };
    FormatPlan plan;
    std::string error;
    ASSERT_TRUE(PlanSongFormats(withGain(c.planGain), "plan.yaml", plan, error)) << error;
    const std::string text = withGain(c.gain);
    CompileOptions options;
    // The options keep only a pointer, so the plan has to live until CompileSong returns.
    options.plan = &plan;
    Bytes planned;
    ASSERT_TRUE(CompileSong(text, "song.yaml", planned, error, options)) << error;
    EXPECT_EQ(planned, Compile(text));
    for (int s = 0; s < kStreamCount; ++s) {
      // The gain is the only value that differs between the two texts, so its format may change.
      // The other streams must keep the planned one, which shows that the plan was used.
      if (s == sMasterGain) continue;
      EXPECT_EQ(FormatOf(planned, s).readerKind, plan.format[s].readerKind) << s;
      EXPECT_EQ(FormatOf(planned, s).elementType, plan.format[s].elementType) << s;
    }
  }

  FormatPlan other;
  std::string error;
  // Only the first channel's volume changes, so this plan belongs to a song that is almost the
  // same. Its formats may still be wrong for the real song, and the result has to match a search
  // without a plan.
  ASSERT_TRUE(PlanSongFormats(Replace(song, "volume: 0.3", "volume: 0.4"), "other.yaml", other, error)) << error;
  CompileOptions options;
  options.plan = &other;
  Bytes planned;
  ASSERT_TRUE(CompileSong(song, "song.yaml", planned, error, options)) << error;
  EXPECT_EQ(planned, Compile(song));
}

TEST(SmallestTest, ValuesBeyondTheDefaultFormatsTakeAFormatThatHoldsThem) {
  std::string deltas = "0";
  // Builds a table in which entry i is i ticks, with 301 entries, so that index 300 exists.
  for (int i = 1; i <= 300; ++i) deltas += ", " + std::to_string(i);
  struct Case {
    const char* find;
    std::string replace;
    std::function<void(const LoadedSong&)> check;
  };
  // A lambda without captures converts to a plain function pointer. The checks below use it to
  // reach the only layer of the text.
  const Layer* (*layerOf)(const LoadedSong&) = [](const LoadedSong& s) -> const Layer* {
    return &s.synth->channels[0].patches[0].layers[0];
  };
  const Case cases[] = {
      {"masterGain: 1", "masterGain: 200", [](const LoadedSong& s) { EXPECT_EQ(s.synth->masterGain, 200.0f); }},
      {"attack: 0.5", "attack: 1", [&](const LoadedSong& s) { EXPECT_EQ(layerOf(s)->attack, 1.0f); }},
      {"attack: 0.5", "attack: -1.75", [&](const LoadedSong& s) { EXPECT_EQ(layerOf(s)->attack, -1.75f); }},
      {"tremoloRate: 480", "tremoloRate: 70000",
       [&](const LoadedSong& s) { EXPECT_EQ(layerOf(s)->tremoloRate, 70000u); }},
      {"transpose: 0", "transpose: -40000", [&](const LoadedSong& s) { EXPECT_EQ(layerOf(s)->transpose, -40000); }},
      {"[1, 60, 100]", "[1, 200, 100]", [](const LoadedSong& s) { EXPECT_EQ(s.sequence->events[0].data1, 200); }},
      // The running velocity takes its low eight bits: -200 is 56.
      {"[1, 60, 100]", "[1, 60, -200]", [](const LoadedSong& s) { EXPECT_EQ(s.sequence->events[0].data2, 56); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replace.substr(0, 40));
    const std::string text = Replace(kRanges, c.find, c.replace);
    // The default formats must refuse the text first. Otherwise the case would not show that the
    // search reaches further than they do.
    EXPECT_NE(CompileError(text), "");
    const Bytes small = Compile(Smallest(text));
    LoadedSong song;
    ASSERT_TRUE(test::LoadOrFail(small, song));
    c.check(song);
  }
  // A delta index above 255 needs a wider element than the default byte.
  const std::string text =
      Replace(Replace(kRanges, "deltas: [0, 4]", "deltas: [" + deltas + "]"), "[1, 60, 100]", "[300, 60, 100]");
  EXPECT_NE(CompileError(text).find("300 is outside 0 to 255"), std::string::npos);
  const Bytes small = Compile(Smallest(text));
  // Index 300 does not fit in one byte, and two bytes are the narrowest width that holds it.
  EXPECT_EQ(FieldWidth(sNoteOnDelta, FormatOf(small, sNoteOnDelta)), 2u);
  LoadedSong song;
  ASSERT_TRUE(test::LoadOrFail(small, song));
  // Entry 300 of the table is 300 ticks, and at 2 samples per tick the event falls on sample 600.
  EXPECT_EQ(song.sequence->events[0].time, 600u);
}

TEST(SmallestTest, RefusesWhatNoFormatHoldsWithItsPosition) {
  struct Case {
    const char* find;
    const char* replace;
    const char* expected;
  };
  const Case cases[] = {
      {"loopStart: 0", "loopStart: -1",
       "song.yaml:16:55: loopStart -1 is outside 0 to 4294967295, the range of its field"},
      {"transpose: 0", "transpose: 2147483648",
       "song.yaml:14:36: transpose 2147483648 is outside -2147483648 to 2147483647, the range of its field"},
      {"attack: 0.5", "attack: 1e39", "song.yaml:12:33: attack 1e39 is out of range for a 32-bit float"},
      // Limits of the loader still hold.
      {"index: 0\n", "index: 0\n            polyphony: 9\n", "song.yaml:8:24: polyphony 9 is outside 1 to 8"},
      {"song:", "unread: {327: !!binary AA==}\nsong:",
       "song.yaml:2:10: unread bytes of stream 327 need a fixed format, not 'streams: smallest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replace);
    EXPECT_EQ(CompileError(Smallest(Replace(kRanges, c.find, c.replace))), c.expected);
  }
  EXPECT_EQ(CompileError("streams: largest\nsong: []\n"),
            "song.yaml:1:10: streams must be 'smallest' or a mapping of stream numbers to [kind, type]");
}

TEST(SmallestTest, AStreamTooLongInEveryFormatIsRefusedAtTheValueThatOverflows) {
  // 32,768 velocity deltas of -200 take two bytes each: one more than a
  // stream holds.
  std::string text = "song:\n  - sequence:\n      samplesPerTick: 1\n      commands:\n"
                     "        - deltaTable: {deltas: [0]}\n        - noteOnList:\n            events:\n";
  // One event per line, so that the reported line identifies the event. -200 is below the signed
  // byte limit of -128, which rules out one-byte elements.
  for (int i = 0; i < 32768; ++i) text += "              - [0, 0, -200]\n";
  // 32,767 events take 65,534 bytes and still fit; the last one brings the stream to 65,536. Its
  // line is the one added by Smallest, plus 7 heading lines, plus the 32,767 events before it,
  // plus 1.
  EXPECT_EQ(CompileError(Smallest(text)),
            "song.yaml:" + std::to_string(1 + 7 + 32767 + 1) +
                ":24: stream 322 outgrows its 65,535 bytes here in every format that holds its values");
}

TEST(SmallestTest, AnyValuesLoadAsInTheDefaultFormatsOrAreRefusedWithTheirPosition) {
  // Values at and beyond the edges of every width and float type.
  const char* integers[] = {
      "0",          "1",          "-1",         "127",        "128",         "-129",       "255",
      "256",        "65535",      "65536",      "-32769",     "16777215",    "16777216",   "2147483647",
      "2147483648", "4294967295", "4294967296", "-2147483648", "-2147483649", "0x7f",      "1099511627776",
  };
  const char* floats[] = {
      "0",     "-0.0",  "0.5",  "0.35", "1",   "-1.75",        "200",  "1e39",   "1e-50", "3.4e38",     "0x80",
      "0x7f",  "nan",   "inf",  "-128", "0.99", "127.99609375", "0.9961", "1e-45", "4096", "0.0625", "-0.0078125",
  };
  // Slots whose searched text starts with a bracket are replaced as a whole, so their key opens
  // the bracket again and the loop below closes it.
  struct Slot {
    const char* find;
    const char* key;  // the text before the value
    bool isFloat;
  };
  const Slot slots[] = {
      {"masterGain: 1", "masterGain: ", true},    {"attack: 0.5", "attack: ", true},
      {"tremoloRate: 480", "tremoloRate: ", false}, {"transpose: 0", "transpose: ", false},
      {"{loopStart: 0}", "{rateScale: ", true},     {"[1, 60, 100]", "[1, ", false},
  };
  // The seed is fixed and numbers are taken with a remainder instead of a library distribution.
  // The C++ standard defines the output of mt19937 but not that of the distributions, so a failing
  // round repeats on any platform.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20; ++round) {
    std::string text = kRanges;
    std::string values;
    // One or two values change, so the default formats often hold the song.
    const std::size_t first = random() % std::size(slots);
    // Drawn from twice the number of slots: with 6 slots, a draw of 6 to 11 matches none and only
    // one value changes. The same happens when both draws are equal.
    const std::size_t second = random() % (2 * std::size(slots));
    for (std::size_t i = 0; i < std::size(slots); ++i) {
      if (i != first && i != second) continue;
      const Slot& slot = slots[i];
      const std::string v =
          slot.isFloat ? floats[random() % std::size(floats)] : integers[random() % std::size(integers)];
      values += v + " ";
      std::string replacement = slot.key + v;
      // Restores the part of the pattern after the value: "{rateScale: 0.5" gets its brace back,
      // and "[1, 128" becomes "[1, 128, 100]" with the velocity unchanged.
      if (slot.find[0] == '{') replacement += "}";
      if (slot.find[0] == '[') replacement += ", 100]";
      text = Replace(text, slot.find, replacement);
    }
    SCOPED_TRACE(values);
    Bytes plain, small;
    std::string plainError, smallError;
    const bool plainOk = CompileSong(text, "song.yaml", plain, plainError);
    const bool smallOk = CompileSong(Smallest(text), "song.yaml", small, smallError);
    // Whatever the default formats hold, some format holds.
    EXPECT_TRUE(smallOk || !plainOk) << smallError;
    if (!smallOk) {
      // "song.yaml:" is 10 characters long, so the character at index 10 is the first digit of the
      // line number. An error without a position fails one of these two checks.
      EXPECT_EQ(smallError.rfind("song.yaml:", 0), 0u) << smallError;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(smallError[10]))) << smallError;
      continue;
    }
    LoadedSong b;
    ASSERT_TRUE(test::LoadOrFail(small, b));
    // Values that only the wider formats hold have no default load to compare with. For them the
    // test ends with the successful load above.
    if (!plainOk) continue;
    LoadedSong a;
    ASSERT_TRUE(test::LoadOrFail(plain, a));
    ExpectSameRecords(a, b);
  }
}

}  // namespace
}  // namespace ks::authoring
