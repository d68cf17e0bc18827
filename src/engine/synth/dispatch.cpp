// Note and controller events. Voices are taken least recently started first;
// a sounding voice restarted on a note of the same patch keeps its own copy.
#include "engine/synth/dispatch.h"

#include "engine/dsp/fp.h"

namespace ks {

namespace {

// Velocity 127 becomes 0.9921875 and stays below 1, while controller value 127 reaches about 1.0.
constexpr float kVelocityScale = 0.0078125f;          // 1/128
constexpr float kControllerScale = 0.0078740157f;     // 1/127
constexpr int kMonoThreshold = 64;

enum : int {
  kControllerMono = 1,
  kControllerChannelCutoff = 10,
  kControllerChannelResonance = 11,
  kControllerChannelGain = 13,
};

// Layer fields reached by controllers: layers first..last of the patch.
struct PatchControl {
  int controller;
  int firstLayer;
  int lastLayer;
  float Layer::*field;
};

constexpr PatchControl kPatchControls[] = {
    {2, 0, 0, &Layer::filterCutoff}, {3, 0, 0, &Layer::filterResonance},
    {4, 0, 0, &Layer::shape},        {5, 0, 0, &Layer::layerGain},
    {6, 1, 1, &Layer::filterCutoff}, {7, 1, 1, &Layer::filterResonance},
    {8, 1, 1, &Layer::shape},        {9, 1, 1, &Layer::layerGain},
    {12, 0, 1, &Layer::glide},
};

// Leaves voice's own links and voiceHead as they are, so the caller must relink the voice and, if
// it was the head, set a new one.
void Unlink(Channel& channel, Voice& voice) {
  if (voice.next != nullptr) voice.next->prev = voice.prev;
  if (voice.prev != nullptr) voice.prev->next = voice.next;
  if (&voice == channel.voiceTail) channel.voiceTail = voice.prev;
}

void MoveToHead(Channel& channel, Voice& voice) {
  if (&voice == channel.voiceHead) return;
  Unlink(channel, voice);
  Voice* oldHead = channel.voiceHead;
  voice.prev = nullptr;
  voice.next = oldHead;
  oldHead->prev = &voice;
  channel.voiceHead = &voice;
}

// Unlinking first means a voice that already is the tail lands back there
// with its links as they were.
void MoveToTail(Channel& channel, Voice& voice) {
  Unlink(channel, voice);
  Voice* tail = channel.voiceTail;
  // Needs a second voice in the list: unlinking a lone one would leave the tail null. MonoNoteOn
  // ensures this by moving only a voice that is not the head.
  tail->next = &voice;
  voice.prev = tail;
  voice.next = nullptr;
  channel.voiceTail = &voice;
}

// A note that still has a voice restarts it, even after its release; otherwise the tail voice is
// taken, sounding or not.
void PolyNoteOn(Channel& channel, int note, float velocity) {
  Voice* voice = channel.noteVoice[note];
  if (voice == nullptr) {
    voice = channel.voiceTail;
    // Must come before StartVoice overwrites voice->note, or the old note would still lead to this
    // voice and its note-off would release the new one.
    channel.noteVoice[voice->note] = nullptr;
  }
  const Patch* source = channel.notePatch[note];
  // Same patch still sounding: restart on the voice's own copy so the state
  // that a restart does not clear carries over.
  if (voice->active && channel.notePatch[voice->note] == source) source = &voice->patch;
  StartVoice(*voice, note, velocity, *source);
  channel.noteVoice[note] = voice;
  MoveToHead(channel, *voice);
}

// Mono mode only ever retunes a sounding head voice; it never starts one.
void MonoNoteOn(Channel& channel, int note) {
  Voice* head = channel.voiceHead;
  if (head == nullptr || !head->active) return;
  Voice* holder = channel.noteVoice[note];
  if (holder != nullptr && holder != head && head != channel.voiceTail) {
    // Another voice already holds this note: it is released and put at the tail, where PolyNoteOn
    // takes voices first, since the note's entry is about to point to the head.
    holder->released = 1;
    MoveToTail(channel, *holder);
    holder->note = 0;
  }
  // Clear first, then set: if the head already plays this note, the reverse order would erase its
  // entry. Going from 60 to 64 empties entry 60, so a late note-off for 60 does nothing.
  channel.noteVoice[head->note] = nullptr;
  head->note = note;
  head->released = 0;
  head->active = 1;
  head->legato = 1;
  channel.noteVoice[note] = head;
}

}  // namespace

// Status 0x93 with data 60 and 64 starts note 60 on channel 3 at velocity 0.5. The 7-bit masks
// keep note and controller indices within 0..127.
void DispatchEvent(Synth& synth, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  Channel& channel = synth.channels[status & 15];
  const int kind = status & 0xF0;
  const int a = data1 & 0x7F;
  const int b = data2 & 0x7F;
  switch (kind) {
    case 0x80:
      NoteOff(channel, a);
      break;
    case 0x90:
      if (b == 0) {
        NoteOff(channel, a);
      } else {
        NoteOn(channel, a, F(D(static_cast<float>(b)) * D(kVelocityScale)));
      }
      break;
    case 0xB0:
      SetController(channel, a, b);
      break;
    default:
      break;
  }
}

void NoteOn(Channel& channel, int note, float velocity) {
  if (channel.monoMode == 0) {
    PolyNoteOn(channel, note, velocity);
  } else {
    MonoNoteOn(channel, note);
  }
}

void NoteOff(Channel& channel, int note) {
  Voice* voice = channel.noteVoice[note];
  // The noteVoice entry stays, so that playing the note again finds this same voice.
  if (voice != nullptr) voice->released = 1;
}

void StartVoice(Voice& voice, int note, float velocity, const Patch& source) {
  voice.note = note;
  voice.velocity = velocity;
  voice.trigger = 1;
  voice.released = 0;
  voice.active = 1;
  voice.legato = 0;
  // PolyNoteOn passes the voice's own patch to keep its running state; only a different source is
  // copied over it.
  if (&source != &voice.patch) voice.patch = source;
  StartPatchNote(voice.patch);
}

void SetController(Channel& channel, int controller, int value) {
  const float scaled = F(D(static_cast<float>(value)) * D(kControllerScale));
  // Stored before the switch because ApplyPatchController reads the value from here.
  channel.controllerValues[controller] = scaled;
  switch (controller) {
    case kControllerMono:
      // 63 turns mono off, 64 turns it on.
      channel.monoMode = value >= kMonoThreshold ? 1 : 0;
      break;
    case kControllerChannelCutoff:
      channel.channelFilter.cutoff = scaled;
      break;
    case kControllerChannelResonance:
      channel.channelFilter.resonance = scaled;
      break;
    case kControllerChannelGain:
      channel.channelGain = scaled;
      break;
    default:
      // Voices play copies, so the head voice's patch is changed as well as patches[0]; other
      // sounding voices keep their values.
      if (channel.voiceHead != nullptr) ApplyPatchController(channel, controller, channel.voiceHead->patch);
      ApplyPatchController(channel, controller, channel.patches[0]);
      break;
  }
}

void ApplyPatchController(Channel& channel, int controller, Patch& patch) {
  for (const PatchControl& control : kPatchControls) {
    if (control.controller != controller) continue;
    // Both ends are included: controller 12 sets glide on layers 0 and 1. A controller without a
    // row changes nothing.
    for (int layer = control.firstLayer; layer <= control.lastLayer; ++layer) {
      patch.layers[layer].*control.field = channel.controllerValues[controller];
    }
    return;
  }
}

}  // namespace ks
