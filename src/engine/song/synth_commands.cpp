// Commands that build the synth: the synth itself, its channels and their
// effects, patches, layers, sample players and the compressed samples that
// players refer to.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/dsp/constants.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"
#include "engine/song/interpreter.h"
#include "engine/synth/synth.h"

namespace ks {
namespace {

// The handlers index these arrays with arguments checked only against the limits named here, so a
// limit and its array have to change together.
static_assert(kMaxChannelIndex == kChannels - 1 && kMaxPatchIndex == kPatches - 1 && kMaxPolyphony == kVoices);
static_assert(kMaxLayerIndex == std::size(Patch{}.layers) - 1);
// One word less than the text holds: the longest text, 4095 words, leaves the last four bytes of
// the layer's text unwritten.
static_assert(kMaxTextWords == kLayerTextSize / 4 - 1);

constexpr float kBankSampleScale = 3.0517578e-05f;  // 1/32768
// Decoded and spoken samples use this scale, so 32767 comes out at about 1 and -32768 slightly
// below -1. With the bank's scale -32768 is exactly -1.
constexpr float kPcmScale = 3.0518509e-05f;         // 1/32767
static_assert(kBankSampleScale == 1.0f / 32768.0f);

// Values read after a command's parameters, into consecutive fields.
constexpr int kOscOnRows[] = {sOscOn1, sOscOn2, sOscOn3};
// The order fixes what CmdLayer finds in work[0], work[1] and work[2].
constexpr int kLayerWorkRows[] = {sTextLength, sBankOffset, sBankLength};
constexpr int kCompressedSampleRows[] = {sFormatSize, sDataSize};

// Each command's parameters land in consecutive 4-byte fields, in the
// table's order.
static_assert(offsetof(Channel, volume) - offsetof(Channel, polyphony) == 8);
// A reader gets only the address of the first field, so three parameters must span 8 bytes from
// first to last. The asserts measure distance alone; the order of the fields in between has to be
// kept by hand.
static_assert(offsetof(ChannelFilter, filterType) - offsetof(ChannelFilter, cutoff) == 8);
static_assert(offsetof(Chorus, wet) - offsetof(Chorus, delayLow) == 8);
static_assert(offsetof(EchoDelay, wet) - offsetof(EchoDelay, echoTime) == 8);
static_assert(offsetof(Distortion, amount) - offsetof(Distortion, mode) == 4);
static_assert(offsetof(Vocoder, follow) - offsetof(Vocoder, outputGain) == 4);
static_assert(offsetof(Reverb, outputGain) - offsetof(Reverb, mix) == 12);
static_assert(offsetof(Layer, rootOffset) - offsetof(Layer, type) == 4 * (std::size(kLayerParams) - 1));
static_assert(offsetof(SamplePlayer, source) - offsetof(SamplePlayer, rateScale) == 16);
static_assert(offsetof(CompressedSample, dataSize) - offsetof(CompressedSample, formatSize) == 4);

// The cast is unchecked: a handler may ask only for the type its context was made with, as
// CmdChannel asks for the Synth that CmdSynth passed down.
template <class T>
T& As(Context context) {
  return *static_cast<T*>(context.object);
}

// Float samples from 16-bit PCM, in a block the song owns. An empty input
// leaves the player or object without samples.
template <class Convert>
bool ConvertPcm(LoaderState& state, const std::vector<std::int16_t>& pcm, Convert convert, float*& samples,
                std::uint32_t& count) {
  // The outputs are cleared first and set only after the whole block is converted, so a failure
  // leaves no samples and a zero count. An earlier block is not released here; that is up to the
  // caller.
  samples = nullptr;
  count = 0;
  if (pcm.empty()) return true;
  // Keeps the byte size within 32 bits, at most 1073741823 samples, which also makes the narrowing
  // of the count below lossless.
  if (pcm.size() > std::numeric_limits<std::uint32_t>::max() / sizeof(float)) {
    Fail(state, -1, state.codeOffset, "a sample source returned more samples than a player can hold");
    return false;
  }
  auto* block = static_cast<float*>(AllocateBlock(state, pcm.size() * sizeof(float)));
  if (block == nullptr) return false;
  for (std::size_t i = 0; i < pcm.size(); ++i) block[i] = convert(pcm[i]);
  samples = block;
  count = static_cast<std::uint32_t>(pcm.size());
  return true;
}

float PcmSample(std::int16_t v) { return F(static_cast<double>(v) * D(kPcmScale)); }

// The clamp matters for one input only: -32768 would give about -1.00003 and is held at -1.
float SpeechSample(std::int16_t v) { return F(std::clamp(static_cast<double>(v) * D(kPcmScale), -1.0, 1.0)); }

// The span points into the source's own memory, so that image has to stay in place while the
// loader uses it. Anything past kBankImageSize is cut off and later reads as zero.
std::span<const std::uint8_t> BankImageOf(SampleSources& sources) {
  const std::span<const std::uint8_t> image = sources.BankImage();
  return image.first(std::min(image.size(), kBankImageSize));
}

void RenderSpeech(LoaderState& state, Layer& layer) {
  SamplePlayer& player = layer.players[2];
  // The old block is released while the player still points to it, before the reset. This matters
  // when a layer is configured twice.
  state.song->Release(player.samples);
  ResetSamplePlayer(player);
  SampleSources* sources = state.options->sources;
  if (sources == nullptr) return;
  ConvertPcm(state, sources->Speak(layer.text), SpeechSample, player.samples, player.sampleCount);
}

void LoadBankSamples(LoaderState& state, std::uint32_t bankOffset, std::uint32_t bankLength, SamplePlayer& player) {
  SampleSources* sources = state.options->sources;
  if (sources == nullptr) return;
  // The range is reported as the song gives it, before any limit is applied and even when there is
  // no bank.
  sources->NoteBankRange(bankOffset, bankLength);
  if (state.bankImage.empty()) state.bankImage = BankImageOf(*sources);  // the bank may appear later
  state.song->Release(player.samples);
  // Cleared at once, because the returns below would otherwise leave the player pointing at a
  // released block.
  player.samples = nullptr;
  player.sampleCount = 0;
  if (state.bankImage.empty()) return;  // no bank: the player stays silent

  // Bytes beyond the image (and beyond a shorter bank file) read as zero. A
  // range is never longer than the image itself, which bounds the block an
  // untrusted song can ask for.
  const std::uint64_t count = std::min<std::uint64_t>(bankLength, kBankImageSize) / 2;
  // An odd last byte is dropped: a length of 5 gives 2 samples, and a length of 1 gives none.
  if (count == 0) return;
  auto* samples = static_cast<float*>(AllocateBlock(state, count * sizeof(float)));
  if (samples == nullptr) return;
  const std::span<const std::uint8_t> image = state.bankImage;
  auto byteAt = [&](std::uint64_t i) -> std::uint32_t { return i < image.size() ? image[i] : 0; };
  for (std::uint64_t i = 0; i < count; ++i) {
    // The sum is taken in 64 bits, so an offset close to 2^32 runs past the image and reads zeros
    // instead of wrapping round to its start.
    const std::uint64_t at = bankOffset + 2 * i;
    // The low byte comes first: the bytes 0x00 0xC0 make 0xC000, which is -16384 as a signed value
    // and -0.5 after scaling.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(byteAt(at) | (byteAt(at + 1) << 8)));
    samples[i] = F(static_cast<double>(v) * D(kBankSampleScale));
  }
  player.samples = samples;
  player.sampleCount = static_cast<std::uint32_t>(count);
}

// A replaced synth goes with the sample blocks its bank and speech players
// own; compressed samples belong to their objects and stay.
void ReleaseSynth(LoadedSong& song, Synth* synth) {
  if (synth == nullptr) return;
  for (Channel& channel : synth->channels)
    for (Patch& patch : channel.patches)
      for (Layer& layer : patch.layers) {
        // Player 0 is left out because CmdSamplePlayer only lends it an object's pointer, which
        // other players may hold as well.
        song.Release(layer.players[1].samples);
        song.Release(layer.players[2].samples);
      }
  song.Release(synth);
}

void ConfigureEffect(LoaderState& state, Context context, std::int32_t& enabled, void* firstField,
                     std::span<const ParamInfo> params) {
  // The command's presence switches the effect on; no parameter does. The nested list then runs in
  // the same channel context, so further commands go on configuring that channel.
  enabled = 1;
  if (!ReadParams(state, firstField, params)) return;
  RunCommandList(state, context);
}

}  // namespace

void CmdSynth(LoaderState& state, std::uint32_t, Context) {
  // Synths nested in synths would each hold a block of some 20 MB at once.
  if (state.buildingSynth) {
    Fail(state, sCommandCode, state.codeOffset,
         "at byte " + std::to_string(state.codeOffset) + ": nested inside a CmdSynth still being built");
    return;
  }
  auto* synth = static_cast<Synth*>(AllocateBlock(state, sizeof(Synth)));
  if (synth == nullptr) return;
  // The block comes zero-filled: only the defaults that are not zero are
  // written, so that the pages of parts the song never uses stay untouched.
  // The bank is read when a layer first plays from it (LoadBankSamples).
  SetSynthDefaults(*synth);
  if (!ReadParams(state, &synth->masterGain, kSynthParams)) return;
  state.buildingSynth = true;
  const bool built = RunCommandList(state, {ContextKind::kSynth, synth});
  state.buildingSynth = false;
  if (!built) return;
  Synth* replaced = state.song->synth;
  state.song->synth = synth;
  ReleaseSynth(*state.song, replaced);
  ResetVoices(*synth);
}

// The interpreter has checked every index argument against the table.
void CmdChannel(LoaderState& state, std::uint32_t argument, Context context) {
  Channel& channel = As<Synth>(context).channels[argument];
  channel.active = 1;
  if (!ReadParams(state, &channel.polyphony, kChannelParams)) return;
  // Pan only positions the channel; a value outside the stereo field is
  // pulled back to its edge rather than refused.
  if (std::isnan(channel.pan)) channel.pan = 0.5f;
  // Not-a-number is replaced beforehand because std::clamp would let it through; infinities end up
  // at 0 or 1.
  channel.pan = std::clamp(channel.pan, 0.0f, 1.0f);
  for (std::uint32_t& entry : channel.keymap) {
    if (!ReadField(state, sKeymap, &entry)) return;
    // Entries come from a stream, not from the command's checked argument, so their range is
    // tested here.
    if (entry > kMaxPatchIndex) {
      FailValue(state, sKeymap, "keymap entry " + std::to_string(entry) + " is above 7");
      return;
    }
  }
  // One bit for each channel: channel 3 sets 0x8, and configuring it again changes nothing.
  state.song->stats.channelsConfigured |= 1u << argument;
  // This list configures the patches, so notes are mapped to them only after it has ended without
  // failure.
  if (!RunCommandList(state, {ContextKind::kChannel, &channel})) return;
  MapNotesToPatches(channel);
}

void CmdChannelFilter(LoaderState& state, std::uint32_t, Context context) {
  ChannelFilter& filter = As<Channel>(context).channelFilter;
  // Starts at cutoff, the first of the fields in memory, although its stream number is the highest
  // of the three. Memory order, not stream numbering, decides where a value lands.
  ConfigureEffect(state, context, filter.enabled, &filter.cutoff, kChannelFilterParams);
}

void CmdChorus(LoaderState& state, std::uint32_t, Context context) {
  Chorus& chorus = As<Channel>(context).chorus;
  ConfigureEffect(state, context, chorus.enabled, &chorus.delayLow, kChorusParams);
}

void CmdEchoDelay(LoaderState& state, std::uint32_t, Context context) {
  EchoDelay& echo = As<Channel>(context).echoDelay;
  ConfigureEffect(state, context, echo.enabled, &echo.echoTime, kEchoDelayParams);
}

void CmdDistortion(LoaderState& state, std::uint32_t, Context context) {
  Distortion& distortion = As<Channel>(context).distortion;
  ConfigureEffect(state, context, distortion.enabled, &distortion.mode, kDistortionParams);
}

void CmdVocoder(LoaderState& state, std::uint32_t, Context context) {
  Vocoder& vocoder = As<Channel>(context).vocoder;
  ConfigureEffect(state, context, vocoder.enabled, &vocoder.outputGain, kVocoderParams);
}

void CmdReverb(LoaderState& state, std::uint32_t, Context context) {
  Reverb& reverb = As<Channel>(context).reverb;
  ConfigureEffect(state, context, reverb.enabled, &reverb.mix, kReverbParams);
}

void CmdPatch(LoaderState& state, std::uint32_t argument, Context context) {
  Patch& patch = As<Channel>(context).patches[argument];
  // Only the layers the nested list configures sound.
  patch.layers[0].enabled = 0;
  // A second CmdPatch for the same index therefore silences the first one's layers unless it
  // configures them again.
  patch.layers[1].enabled = 0;
  RunCommandList(state, {ContextKind::kPatch, &patch});
}

void CmdLayer(LoaderState& state, std::uint32_t argument, Context context) {
  Layer& layer = As<Patch>(context).layers[argument];
  layer.enabled = 1;
  // The first oscillator has no stream and is switched on here; the three values read below fill
  // oscOn[1] to oscOn[3].
  layer.oscOn[0] = 1;
  // Chosen so that this scale times the frequency of note 60 gives kSampleRate. A nested
  // CmdSamplePlayer for this player can still overwrite it.
  layer.players[2].rateScale = F(D(kSampleRate) / D(NoteFrequencyTable[60]));
  if (!ReadParams(state, &layer.type, kLayerParams)) return;
  if (!ReadFields(state, &layer.oscOn[1], kOscOnRows)) return;

  std::uint32_t work[3] = {};  // textLength, bankOffset, bankLength: not kept in the layer
  // All three are read whatever the layer's type, so the streams advance alike; the bank pair is
  // used by bank sample layers only.
  if (!ReadFields(state, work, kLayerWorkRows)) return;
  const std::uint32_t textLength = work[0];
  // Has to come before the loop, which writes four bytes for each word: word 2 fills bytes 8 to
  // 11.
  if (textLength > kMaxTextWords) {
    FailValue(state, sTextLength, "text length " + std::to_string(textLength) + " words is above 4095");
    return;
  }
  for (std::uint32_t i = 0; i < textLength; ++i)
    if (!ReadField(state, sTextWord, &layer.text[4 * i])) return;

  // Speech is made from the text, so this has to wait until every word has been read.
  if (layer.type == kLayerSpeech) RenderSpeech(state, layer);
  if (layer.type == kLayerBankSample) LoadBankSamples(state, work[1], work[2], layer.players[1]);
  // The two helpers return nothing, so a failure inside them shows only in this flag.
  if (state.failed) return;
  RunCommandList(state, {ContextKind::kLayer, &layer});
}

void CmdSamplePlayer(LoaderState& state, std::uint32_t argument, Context context) {
  const std::uint32_t index = std::min<std::uint32_t>(argument, 2);  // any index above 1 is the third player
  SamplePlayer& player = As<Layer>(context).players[index];
  if (!ReadParams(state, &player.rateScale, kSamplePlayerParams)) return;
  // Only the first player borrows from an object. The others own their blocks, and overwriting
  // their pointers here would lose them. The pointer and count are copied now, so the object must
  // already be decoded.
  if (index == 0 && player.source != nullptr) {
    const auto& sample = *static_cast<const CompressedSample*>(player.source->payload);
    player.samples = sample.samples;
    player.sampleCount = sample.sampleCount;
  }
  RunCommandList(state, {ContextKind::kSamplePlayer, &player});
}

void CmdCompressedSample(LoaderState& state, std::uint32_t, Context context) {
  // Taken before any scratch, so a single release gives back both buffers.
  std::uint8_t* mark = ArenaMark(*state.arena);
  if (state.objectCount >= kMaxObjects) {
    Fail(state, sCommandCode, state.codeOffset,
         "at byte " + std::to_string(state.codeOffset) + ": the object table is full (1024 objects)");
    return;
  }
  // Kept from before the count is raised, so the decoder gets this object's own number: 0 for the
  // first one, while both counts become 1.
  const std::uint32_t objectIndex = state.objectCount;
  auto* sample = static_cast<CompressedSample*>(AllocateBlock(state, sizeof(CompressedSample)));
  if (sample == nullptr) return;
  ObjectRecord& record = state.objects[objectIndex];
  record.kind = kObjectCompressedSample;
  record.payload = sample;
  state.song->objectCount = ++state.objectCount;

  if (!ReadFields(state, &sample->formatSize, kCompressedSampleRows)) return;
  // Both sizes are checked against their streams before scratch is taken,
  // so a huge size cannot exhaust the Arena.
  std::uint8_t* scratch[2] = {};
  const std::uint32_t sizes[2] = {sample->formatSize, sample->dataSize};
  // Runs parallel to sizes and scratch: index 0 is the format, index 1 the data.
  const int streams[2] = {sFormatBytes, sDataBytes};
  for (int i = 0; i < 2; ++i) {
    if (!HasBytes(state, streams[i], sizes[i])) return;
    scratch[i] = static_cast<std::uint8_t*>(ArenaAlloc(*state.arena, sizes[i]));
    // A null result counts as a failure only when bytes were asked for; an empty part needs no
    // buffer.
    if (sizes[i] > 0 && scratch[i] == nullptr) {
      Fail(state, streams[i], state.cursor[streams[i]],
           "at byte " + std::to_string(state.cursor[streams[i]]) + ": no scratch memory for " +
               CountOf(sizes[i], "byte"));
      return;
    }
    if (!TakeBytes(state, streams[i], sizes[i], scratch[i])) return;
  }

  // Without sources the bytes have still been taken from both streams, so the next compressed
  // sample starts at its own data.
  if (SampleSources* sources = state.options->sources) {
    const std::vector<std::int16_t> pcm =
        sources->DecodeCompressed({scratch[0], sizes[0]}, {scratch[1], sizes[1]}, objectIndex);
    if (!ConvertPcm(state, pcm, PcmSample, sample->samples, sample->sampleCount)) return;
  }
  // The scratch is gone before any nested command runs.
  ArenaRelease(*state.arena, mark);
  // The surrounding context is passed on unchanged, so the nested commands apply to the object
  // around this sample, not to the sample.
  RunCommandList(state, context);
}

}  // namespace ks
