/*
 * Picks a looped sample out of a SoundFont file and builds a song container that plays five voices
 * in turn, each on its own channel. The bank search walks the RIFF chunks down to the sample data
 * and sample headers, and its result supplies the offsets, loop points and pitch of the two bank
 * voices. The song builder writes the compressed sample first, then the synth that refers to it as
 * object 1, then the note sequence. Alongside the container it returns the frame span of each
 * note, so a test knows where to listen.
 */
#include "sources/sources_song.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/dsp/tables.h"
#include "engine/song/schema.h"
#include "engine/synth/layer.h"
#include "sources/wav_fixture.h"
#include "support/container_writer.h"
#include "support/song_fixture.h"

namespace ks::test {
namespace {

constexpr std::uint32_t kImageSize = 4194304;
constexpr std::size_t kSampleHeaderSize = 46;
constexpr std::uint16_t kMonoSample = 1;

// Reads a little-endian value; the caller must make sure that at + 3 lies inside the buffer. The
// top byte is widened before the shift because a signed int could not hold a set bit 31.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// For a LIST chunk, body lies past the four-byte list type and size leaves those bytes out, so a
// nested search can start at body directly.
struct Chunk {
  std::size_t body = 0;
  std::size_t size = 0;
};

// The chunk with the tag among those in [from, to); a LIST matches its list type.
std::optional<Chunk> FindChunk(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to, const char* tag) {
  for (std::size_t at = from; at + 8 <= to;) {
    const std::size_t size = U32(b, at + 4);
    // A chunk that claims to run past the enclosing range ends the search, so a chunk that is
    // returned lies wholly inside [from, to).
    if (at + 8 + size > to) return std::nullopt;
    const bool list = std::memcmp(&b[at], "LIST", 4) == 0;
    if (std::memcmp(&b[at], tag, 4) == 0 || (list && size >= 4 && std::memcmp(&b[at + 8], tag, 4) == 0))
      return Chunk{at + 8 + (list ? 4 : 0), size - (list ? 4 : 0)};
    // RIFF pads odd-sized chunks to an even length: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
    at += 8 + size + size % 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BankSample> FindBankSample(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (b.size() < 12 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "sfbk", 4) != 0) return {};
  // The first 12 bytes are "RIFF", the file size and "sfbk"; the top-level chunks follow them.
  const auto sdta = FindChunk(b, 12, b.size(), "sdta");
  const auto pdta = FindChunk(b, 12, b.size(), "pdta");
  if (!sdta || !pdta) return {};
  const auto smpl = FindChunk(b, sdta->body, sdta->body + sdta->size, "smpl");
  const auto shdr = FindChunk(b, pdta->body, pdta->body + pdta->size, "shdr");
  if (!smpl || !shdr) return {};
  for (std::size_t at = shdr->body; at + kSampleHeaderSize <= shdr->body + shdr->size; at += kSampleHeaderSize) {
    const std::uint32_t start = U32(b, at + 20), end = U32(b, at + 24);
    const std::uint32_t loopStart = U32(b, at + 28), loopEnd = U32(b, at + 32);
    const std::uint32_t rate = U32(b, at + 36);
    const int root = b[at + 40];
    const std::uint16_t type = static_cast<std::uint16_t>(b[at + 44] | (b[at + 45] << 8));
    // Header positions count 16-bit samples from the start of the sample data, so they are doubled
    // to get bytes. The 2ull makes the product 64 bits wide, so a large position cannot wrap and
    // pass the limits below.
    const std::uint64_t endByte = smpl->body + 2ull * end;
    if (type != kMonoSample || endByte > kImageSize || endByte > smpl->body + smpl->size) continue;
    // The loop must begin after the sample's start, so that there is a part before it, and end
    // within the sample. The root note limits keep it usable as a MIDI note and as a table index
    // in MakeSourcesSong.
    if (!(start < loopStart && loopStart + 1000 <= loopEnd && loopEnd <= end) || root < 36 || root > 96) continue;
    BankSample s;
    // The name field is 20 bytes and may fill them all without a closing zero, so its length is
    // bounded.
    s.name.assign(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 20));
    // With the data at byte 1000, a sample from 50 to 2050 whose loop starts at 150 gives offset
    // 1100, length 4000 bytes and loopStart 100.
    s.offset = static_cast<std::uint32_t>(smpl->body + 2ull * start);
    s.length = 2 * (end - start);
    s.loopStart = loopStart - start;
    s.loopEnd = loopEnd - start;
    s.sampleRate = rate;
    s.rootNote = root;
    return s;
  }
  return {};
}

SourcesSong MakeSourcesSong(const BankSample& bank) {
  SourcesSong song;
  constexpr std::uint32_t kTick = 441;  // 10 ms
  song.gsmSignal = TestSignal(48000, 44100);
  const EncodedWav gsm = EncodeWav(SF_FORMAT_GSM610, song.gsmSignal, 1, 44100);

  ContainerWriter w;
  BeginCompressedSample(w, gsm.format, gsm.data);  // object 1
  w.End();

  BeginSynth(w, 1.0f);
  LayerSettings layer;
  layer.attack = 1.0f;  // full level at once
  layer.sustain = 1.0f;
  layer.release = 1.0f;
  layer.layerGain = 1.0f;
  layer.filterMode = 0;
  // Multiplied by the root note's table entry this gives back the bank's own sample rate, and the
  // bank voices below play exactly that note.
  const float bankRateScale = float(double(bank.sampleRate) / double(NoteFrequencyTable[bank.rootNote]));

  struct Voice {
    const char* name;
    LayerSettings layer;
    int player;  // -1: none
    SamplePlayerSettings settings;
    int note;
  };
  std::vector<Voice> voices;
  {
    Voice v{"GSM sample", layer, 0, {}, 60};
    v.layer.type = kLayerCompressedSample;
    v.settings.source = 1;
    voices.push_back(v);
  }
  // Both loop modes use the same bytes of the bank, so the song asks for one range twice.
  for (const std::uint32_t loopMode : {1u, 2u}) {
    Voice v{loopMode == 1 ? "bank sample, forward loop" : "bank sample, ping-pong loop", layer, 1, {}, bank.rootNote};
    v.layer.type = kLayerBankSample;
    v.layer.bankOffset = bank.offset;
    v.layer.bankLength = bank.length;
    v.settings = {bankRateScale, bank.loopStart, bank.loopEnd, loopMode, 0};
    voices.push_back(v);
  }
  for (const char* text : kSpeechTexts) {
    Voice v{text[0] == 'h' ? "speech 1" : "speech 2", layer, -1, {}, 40};
    v.layer.type = kLayerSpeech;
    v.layer.text = text;
    voices.push_back(v);
  }

  std::vector<TimedEvent> events;
  std::uint32_t tick = 0;
  // The channel number is also the index into voices and into song.parts; the tests look parts up
  // by channel and rely on this.
  for (std::size_t c = 0; c < voices.size(); ++c) {
    ChannelSettings channel;
    channel.volume = 1.0f;
    BeginChannel(w, static_cast<int>(c), channel);
    BeginPatch(w, 0);
    BeginLayer(w, 0, voices[c].layer);
    // Speech voices have no sample player block of their own; their layer carries just the text.
    if (voices[c].player >= 0) {
      BeginSamplePlayer(w, voices[c].player, voices[c].settings);
      w.End();
    }
    w.End();  // layer
    w.End();  // patch
    w.End();  // channel
    const auto ch = static_cast<std::uint8_t>(c);
    const auto note = static_cast<std::uint8_t>(voices[c].note);
    events.push_back({tick, ch, 0x90, note, 100});
    events.push_back({tick + 100, ch, 0x80, note, 0});
    song.parts.push_back({voices[c].name, static_cast<int>(c), tick * kTick, (tick + 100) * kTick});
    // Each note lasts 100 ticks, or one second, and 30 silent ticks follow before the next. The
    // parts start at ticks 0, 130, 260, 390 and 520.
    tick += 130;
  }
  w.End();  // synth
  std::string error;
  // A function that returns a value cannot use a fatal assertion, so the failure is recorded and
  // building goes on.
  if (!WriteSequence(w, kTick, events, &error)) ADD_FAILURE() << error;
  w.End();  // top level
  song.container = FinishSong(w);
  // Five voices take 650 ticks, so this is 650 * 441 = 286,650 frames.
  song.frames = tick * kTick;
  return song;
}

}  // namespace ks::test
