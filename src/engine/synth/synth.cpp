// Building the synth: channel defaults, the voice lists and the note-to-patch
// table, and the patch operations every note start goes through.
#include "engine/synth/synth.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "engine/dsp/tables.h"

namespace ks {

namespace {

constexpr float kDefaultMasterGain = 6.0f;
constexpr float kDefaultPan = 0.5f;
constexpr float kDefaultVolume = 0.5f;
constexpr float kDefaultChannelGain = 1.0f;

// Linking more voices than the record holds would write past it, and zero
// voices would leave the tail before the array; both are kept to 1..8.
std::uint32_t LinkedVoiceCount(const Channel& channel) {
  return std::clamp<std::uint32_t>(channel.polyphony, 1, kVoices);
}

void SetPatchDefaults(Patch& patch) {
  SetLayerDefaults(patch.layers[0]);
  SetLayerDefaults(patch.layers[1]);
  patch.layers[0].enabled = 1;
}

// SetChannelDefaults on parameters that are zero-filled already.
void SetParameterDefaults(Channel& channel) {
  for (Patch& patch : channel.patches) SetPatchDefaults(patch);

  channel.pan = kDefaultPan;
  channel.volume = kDefaultVolume;
  channel.active = 1;
  channel.channelGain = kDefaultChannelGain;
  channel.polyphony = 1;

  ResetChannelFilter(channel.channelFilter);
  SetChorusDefaults(channel.chorus);
  SetEchoDelayDefaults(channel.echoDelay);
  SetDistortionDefaults(channel.distortion);
  SetVocoderDefaults(channel.vocoder);
  SetReverbDefaults(channel.reverb);

  MapNotesToPatches(channel);
}

}  // namespace

void ResetSynth(Synth& synth) {
  std::memset(&synth, 0, sizeof synth);
  SetSynthDefaults(synth);
}

void SetSynthDefaults(Synth& synth) {
  for (Channel& channel : synth.channels) {
    SetParameterDefaults(channel);
    LinkVoices(channel);
  }
  // The source draws the noise table from state 0 before anything else.
  synth.random = kRandomAfterNoiseTable;
  synth.masterGain = kDefaultMasterGain;
}

void ResetChannel(Channel& channel) {
  std::memset(&channel, 0, sizeof channel);
  SetParameterDefaults(channel);
  LinkVoices(channel);
}

void SetChannelDefaults(Channel& channel) {
  // Everything from the keymap through the note table; the voices and the
  // lists after them keep their contents.
  constexpr std::size_t kParameterBytes = offsetof(Channel, notePatch) + sizeof(Channel::notePatch);
  std::memset(&channel, 0, kParameterBytes);
  SetParameterDefaults(channel);
}

void LinkVoices(Channel& channel) {
  const std::uint32_t count = LinkedVoiceCount(channel);
  channel.voiceHead = &channel.voices[0];
  channel.voiceTail = &channel.voices[count - 1];
  for (std::uint32_t i = 0; i < count; ++i) {
    Voice& voice = channel.voices[i];
    voice.prev = i > 0 ? &channel.voices[i - 1] : nullptr;
    voice.next = i + 1 < count ? &channel.voices[i + 1] : nullptr;
  }
}

void MapNotesToPatches(Channel& channel) {
  for (int note = 0; note < kNotes; ++note) {
    // A keymap entry past the last patch would point outside the channel.
    const std::uint32_t index = std::min<std::uint32_t>(channel.keymap[note / 12], kPatches - 1);
    channel.notePatch[note] = &channel.patches[index];
  }
}

void ResetVoices(Synth& synth) {
  for (Channel& channel : synth.channels) {
    std::fill(std::begin(channel.noteVoice), std::end(channel.noteVoice), nullptr);
    // released, the links and the patch copies are left alone on purpose.
    for (Voice& voice : channel.voices) {
      voice.note = 0;
      voice.velocity = 0.0f;
      voice.active = 0;
      voice.trigger = 0;
      voice.legato = 0;
    }
    LinkVoices(channel);
  }
}

void ResetPatch(Patch& patch) {
  std::memset(&patch, 0, sizeof patch);
  SetPatchDefaults(patch);
}

void StartPatchNote(Patch& patch) {
  RestartLayer(patch.layers[0]);
  RestartLayer(patch.layers[1]);
}

}  // namespace ks
