/*
 * Builds a song container in memory as separate byte streams and joins them behind a header at the
 * end. A command puts its code and argument into two streams, and its values go to the streams
 * that the parameter tables name, so only the order within a stream shows in the result. The
 * helpers that open a synth, channel, effect, patch, layer or sample leave the nested list open
 * for the caller to fill and close. The event writer instead works out its table of tick steps
 * first, then writes a complete command and closes it.
 */
#include "support/container_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <stdexcept>

#include "engine/song/sequence.h"

namespace ks {
namespace {

// Keeps the low width bytes, lowest first, and drops the rest. A negative number cast to unsigned
// thus comes out in two's complement: -2 in two bytes is FE FF.
void AppendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Clamps before the cast, because casting a double outside the integer's range is undefined. NaN
// would pass both comparisons, so it is caught first and becomes 0. In the default rounding mode
// ties go to the even integer: 2.5 gives 2.
std::int64_t RoundToRange(double value, std::int64_t lo, std::int64_t hi) {
  if (std::isnan(value)) return 0;
  const double r = std::nearbyint(value);
  if (r < static_cast<double>(lo)) return lo;
  if (r > static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(r);
}

}  // namespace

ContainerWriter::ContainerWriter() {
  for (int s = 0; s < kStreamCount; ++s) formats_[s] = DefaultStreamFormat(s);
}

// The header holds one format for the whole stream and elements already appended are not
// converted, so set the format before the stream's first value.
void ContainerWriter::SetFormat(int stream, std::uint8_t readerKind, std::uint8_t elementType) {
  formats_[stream] = {readerKind, elementType};
}

void ContainerWriter::Begin(std::uint8_t code, std::uint32_t argument) {
  Int(sCommandCode, code);
  Int(sCommandArgument, argument);
}

void ContainerWriter::End() { Begin(kCmdEnd, 0); }

void ContainerWriter::Int(int stream, std::int64_t value) {
  const std::uint8_t type = formats_[stream].elementType;
  // A type outside the table has no width to encode with, so the value is dropped, while the type
  // itself still reaches the header.
  if (type >= kElementTypeCount) return;
  // There is no range check here: 300 in a one-byte stream is stored as 44.
  AppendLittleEndian(streams_[stream], static_cast<std::uint64_t>(value), kElementTypes[type].width);
}

void ContainerWriter::Float(int stream, double value) {
  const std::uint8_t type = formats_[stream].elementType;
  auto& out = streams_[stream];
  if (type >= kElemF7 && type <= kElemF12) {
    const ElementTypeInfo& e = kElementTypes[type];
    // The largest signed value of this width, such as 127 for one byte. Values beyond the range
    // saturate instead of wrapping. With a step of 0.5, 3.2 scales to 6.4 and is stored as 6.
    const std::int64_t max = (std::int64_t{1} << (8 * e.width - 1)) - 1;
    AppendLittleEndian(out, static_cast<std::uint64_t>(RoundToRange(value * (1.0 / e.step), -max - 1, max)),
                       e.width);
  } else if (type == kElemF24) {
    // The stored bytes are the float's three high bytes; round the dropped one.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    if ((bits & 0x7F800000u) != 0x7F800000u && (bits & 0x7FFFFF80u) != 0x7FFFFF80u) bits += 0x80u;
    // 1.0f has the bits 0x3F800000, so the stream receives 00 80 3F.
    AppendLittleEndian(out, bits >> 8, 3);
  } else if (type == kElemF32) {
    AppendLittleEndian(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
  } else if (type < kElementTypeCount) {
    // The limits admit both signed and unsigned 32-bit values. A narrower type still keeps only
    // the low bytes of the rounded number.
    AppendLittleEndian(out, static_cast<std::uint64_t>(RoundToRange(value, INT32_MIN, UINT32_MAX)),
                       kElementTypes[type].width);
  }
}

// Takes two bytes whatever the stream's element type is.
void ContainerWriter::Ref(int stream, std::uint16_t reference) {
  AppendLittleEndian(streams_[stream], reference, 2);
}

void ContainerWriter::Raw(int stream, std::span<const std::uint8_t> bytes) {
  streams_[stream].insert(streams_[stream].end(), bytes.begin(), bytes.end());
}

// On failure out is left empty. The streams are not changed, so a writer can be finished, extended
// and finished again.
bool ContainerWriter::Finish(std::vector<std::uint8_t>& out, std::string* error) const {
  out.clear();
  std::size_t total = kHeaderSize;
  for (int s = 0; s < kStreamCount; ++s) {
    // Each length has two bytes in the header; a longer stream would have its length cut and move
    // the apparent start of the streams after it.
    if (streams_[s].size() > kMaxStreamLength) {
      if (error)
        *error = "stream " + std::to_string(s) + " holds " + std::to_string(streams_[s].size()) +
                 " bytes, more than 65,535";
      return false;
    }
    total += streams_[s].size();
  }
  out.reserve(total);
  // The header is three tables in stream order: lengths, reader kinds, element types. The bodies
  // follow without gaps, so a stream starts at the header size plus the lengths before it.
  for (int s = 0; s < kStreamCount; ++s) AppendLittleEndian(out, streams_[s].size(), 2);
  for (int s = 0; s < kStreamCount; ++s) out.push_back(formats_[s].readerKind);
  for (int s = 0; s < kStreamCount; ++s) out.push_back(formats_[s].elementType);
  for (int s = 0; s < kStreamCount; ++s) out.insert(out.end(), streams_[s].begin(), streams_[s].end());
  return true;
}

// --- schema-level helpers -----------------------------------------------------

void WriteParams(ContainerWriter& w, std::span<const ParamInfo> params, std::initializer_list<double> values) {
  // Checked before anything is written, so a wrong count leaves the streams as they were.
  if (values.size() != params.size()) throw std::logic_error("WriteParams needs one value per parameter");
  const double* value = values.begin();
  for (const ParamInfo& p : params) {
    const double v = *value++;
    // The stream's field kind picks the encoding, not the type the caller started from. Integers
    // and references lose any fraction in the cast.
    switch (StreamFieldKind(p.stream)) {
      case FieldKind::kFloat: w.Float(p.stream, v); break;
      case FieldKind::kReference: w.Ref(p.stream, static_cast<std::uint16_t>(v)); break;
      default: w.Int(p.stream, static_cast<std::int64_t>(v)); break;
    }
  }
}

void BeginSynth(ContainerWriter& w, float masterGain) {
  w.Begin(kCmdSynth);
  WriteParams(w, kSynthParams, {masterGain});
}

void BeginChannel(ContainerWriter& w, int index, const ChannelSettings& s) {
  w.Begin(kCmdChannel, static_cast<std::uint32_t>(index));
  WriteParams(w, kChannelParams, {static_cast<double>(s.polyphony), s.pan, s.volume});
  // The keymap is not in the parameter table; its twelve entries are written one by one after it.
  for (std::uint32_t entry : s.keymap) w.Int(sKeymap, entry);
}

void BeginChannelFilter(ContainerWriter& w, float cutoff, float resonance, std::int32_t filterType) {
  w.Begin(kCmdChannelFilter);
  WriteParams(w, kChannelFilterParams, {cutoff, resonance, static_cast<double>(filterType)});
}

void BeginChorus(ContainerWriter& w, float delayLow, float delayHigh, float wet) {
  w.Begin(kCmdChorus);
  WriteParams(w, kChorusParams, {delayLow, delayHigh, wet});
}

void BeginEchoDelay(ContainerWriter& w, float echoTime, float feedback, float wet) {
  w.Begin(kCmdEchoDelay);
  WriteParams(w, kEchoDelayParams, {echoTime, feedback, wet});
}

void BeginDistortion(ContainerWriter& w, std::int32_t mode, float amount) {
  w.Begin(kCmdDistortion);
  WriteParams(w, kDistortionParams, {static_cast<double>(mode), amount});
}

void BeginVocoder(ContainerWriter& w, float outputGain, float follow) {
  w.Begin(kCmdVocoder);
  WriteParams(w, kVocoderParams, {outputGain, follow});
}

void BeginReverb(ContainerWriter& w, float mix, float roomSize, float damping, float outputGain) {
  w.Begin(kCmdReverb);
  WriteParams(w, kReverbParams, {mix, roomSize, damping, outputGain});
}

void BeginPatch(ContainerWriter& w, int index) { w.Begin(kCmdPatch, static_cast<std::uint32_t>(index)); }

void BeginLayer(ContainerWriter& w, int index, const LayerSettings& s) {
  w.Begin(kCmdLayer, static_cast<std::uint32_t>(index));
  // Braces reject a narrowing conversion from integer to double, hence the cast. A double holds
  // each 32-bit integer exactly, so nothing is lost on the way.
  const auto d = [](auto v) { return static_cast<double>(v); };
  // The values must follow the order of the table's rows. Only their count is checked, so two
  // swapped values would go unnoticed.
  WriteParams(w, kLayerParams,
              {d(s.type), s.shape, s.glide, s.fineTune, s.attack, s.decay, s.sustain, s.release, s.layerGain,
               d(s.tremoloOn), d(s.tremoloWave), d(s.tremoloRate), d(s.vibratoOn), d(s.vibratoWave),
               d(s.vibratoRate), s.vibratoDepth, s.filterResonance, s.filterCutoff, d(s.filterMode),
               d(s.filterFollow), d(s.transpose), d(s.rootOffset)});
  w.Int(sOscOn1, s.oscOn[0]);
  w.Int(sOscOn2, s.oscOn[1]);
  w.Int(sOscOn3, s.oscOn[2]);
  // Rounds up to whole words: five characters need two words, and an empty text needs none.
  const std::size_t words = (s.text.size() + 3) / 4;
  w.Int(sTextLength, static_cast<std::int64_t>(words));
  w.Int(sBankOffset, s.bankOffset);
  w.Int(sBankLength, s.bankLength);
  for (std::size_t i = 0; i < words; ++i) {
    // Packs the first character into the lowest byte and leaves unused bytes zero: "abcde" becomes
    // 0x64636261 and 0x00000065. The cast to an unsigned byte keeps a negative char from setting
    // the higher bytes.
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4 && 4 * i + b < s.text.size(); ++b)
      word |= std::uint32_t{static_cast<std::uint8_t>(s.text[4 * i + b])} << (8 * b);
    w.Int(sTextWord, word);
  }
}

void BeginSamplePlayer(ContainerWriter& w, int index, const SamplePlayerSettings& s) {
  w.Begin(kCmdSamplePlayer, static_cast<std::uint32_t>(index));
  WriteParams(w, kSamplePlayerParams,
              {s.rateScale, static_cast<double>(s.loopStart), static_cast<double>(s.loopEnd),
               static_cast<double>(s.loopMode), static_cast<double>(s.source)});
}

void BeginCompressedSample(ContainerWriter& w, std::span<const std::uint8_t> format,
                           std::span<const std::uint8_t> data) {
  w.Begin(kCmdCompressedSample);
  // Both sizes count bytes, and the two blocks are copied as they are, without element encoding.
  w.Int(sFormatSize, static_cast<std::int64_t>(format.size()));
  w.Int(sDataSize, static_cast<std::int64_t>(data.size()));
  w.Raw(sFormatBytes, format);
  w.Raw(sDataBytes, data);
}

// --- events -------------------------------------------------------------------

namespace {

// One event list: its ticks and one or two running values.
struct EventList {
  // The three vectors grow together, one entry per event. value2 is filled for each list but
  // written only for note-ons.
  std::vector<std::uint32_t> ticks;
  std::vector<int> value1;
  std::vector<int> value2;
};

// The difference of two running values as the list stores it: a signed byte
// step, since only the low eight bits of the running sum reach the event.
int ByteStep(int from, int to) { return static_cast<std::int8_t>(static_cast<std::uint8_t>(to - from)); }

}  // namespace

// Both failures are found before the first write, so w is then unchanged. On success the command
// is already closed, and the caller must not end it again.
bool WriteSequence(ContainerWriter& w, double samplesPerTick, std::span<const TimedEvent> events,
                   std::string* error) {
  // Group per channel and list, keeping the given order among equal ticks.
  std::vector<TimedEvent> sorted(events.begin(), events.end());
  // Ascending ticks also keep the unsigned subtraction of neighbouring ticks from wrapping.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.tick < b.tick; });
  EventList noteOns[16], noteOffs[16];
  std::map<int, EventList> controllers[16];
  for (const TimedEvent& e : sorted) {
    const int ch = e.channel & 15;
    EventList* list = nullptr;
    if (e.kind == kNoteOn) list = &noteOns[ch];
    if (e.kind == kNoteOff) list = &noteOffs[ch];
    if (e.kind == kController) list = &controllers[ch][e.data1 & 127];
    // An event of any other kind is left out without an error.
    if (list == nullptr) continue;
    list->ticks.push_back(e.tick);
    // A controller's number is expressed by which list it is in, so its running value is the
    // controller value.
    list->value1.push_back(e.kind == kController ? e.data2 : e.data1);
    list->value2.push_back(e.data2);
  }

  // The delta table: every distinct tick step of every list.
  std::map<std::uint32_t, std::uint32_t> deltaIndex;
  // Collects the steps as map keys; the 0 is a placeholder until the keys are numbered. Ticks 0,
  // 96, 96, 192 give the steps 0, 96, 0, 96 and so two entries.
  auto collect = [&](const EventList& list) {
    std::uint32_t last = 0;
    for (std::uint32_t t : list.ticks) {
      deltaIndex.emplace(t - last, 0);
      last = t;
    }
  };
  for (int ch = 0; ch < 16; ++ch) {
    collect(noteOns[ch]);
    collect(noteOffs[ch]);
    for (const auto& [c, list] : controllers[ch]) collect(list);
  }
  // The map is sorted, so its last key is the largest step, which must fit the table's three
  // bytes.
  if (deltaIndex.size() > 1024 || (!deltaIndex.empty() && deltaIndex.rbegin()->first > 0xFFFFFF)) {
    if (error) *error = "the events need more than 1,024 distinct tick steps, or a step above 2^24 - 1";
    return false;
  }
  // Index 256 would wrap to 0 in one byte. Only streams still using unsigned bytes are widened;
  // another format chosen by the caller stays.
  if (deltaIndex.size() > 256) {
    for (int s : {sNoteOnDelta, sNoteOffDelta, sControllerDelta}) {
      if (w.Format(s).elementType == kElemU8) w.SetFormat(s, kReadUnsigned, kElemU16);
    }
  }
  std::uint32_t next = 0;
  // Numbers the steps in ascending order, the order in which the table is written below, so an
  // index is the position in the table: steps 0, 96, 480 become 0, 1, 2.
  for (auto& [delta, index] : deltaIndex) index = next++;

  w.Begin(kCmdSequence);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(samplesPerTick);
  // The double's 64 bits go out as two words in one stream, low half first: 2.0 gives 0, then
  // 0x40000000.
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits));
  w.Int(sSamplesPerTick, static_cast<std::uint32_t>(bits >> 32));
  w.Begin(kCmdDeltaTable, static_cast<std::uint32_t>(deltaIndex.size()));
  for (const auto& [delta, index] : deltaIndex) {
    // Each byte of a step has its own stream: 480 is 0x0001E0, stored as E0, 01 and 00.
    w.Int(sDeltaByte0, delta & 0xFF);
    w.Int(sDeltaByte1, (delta >> 8) & 0xFF);
    w.Int(sDeltaByte2, (delta >> 16) & 0xFF);
  }
  w.End();

  // Tick and values restart from 0 in each list. A stream2 of -1 means the list has no second
  // value.
  auto writeList = [&](std::uint8_t code, const EventList& list, int deltaStream, int stream1, int stream2) {
    w.Begin(code, static_cast<std::uint32_t>(list.ticks.size()));
    std::uint32_t lastTick = 0;
    int last1 = 0, last2 = 0;
    for (std::size_t i = 0; i < list.ticks.size(); ++i) {
      // The steps must be formed just as in collect: a missing key would be inserted here with
      // index 0 and point at the wrong entry.
      w.Int(deltaStream, deltaIndex[list.ticks[i] - lastTick]);
      // Notes 60, 64, 62 are stored as 60, 4, -2.
      w.Int(stream1, ByteStep(last1, list.value1[i]));
      if (stream2 >= 0) w.Int(stream2, ByteStep(last2, list.value2[i]));
      lastTick = list.ticks[i];
      last1 = list.value1[i];
      last2 = list.value2[i];
    }
    w.End();
  };

  for (int ch = 0; ch < 16; ++ch) {
    // A silent channel gets no command, but a channel with any event gets both note lists, even if
    // one is empty.
    if (noteOns[ch].ticks.empty() && noteOffs[ch].ticks.empty() && controllers[ch].empty()) continue;
    w.Begin(kCmdSequenceChannel, static_cast<std::uint32_t>(ch));
    writeList(kCmdNoteOnList, noteOns[ch], sNoteOnDelta, sNoteOnNote, sNoteOnVelocity);
    writeList(kCmdNoteOffList, noteOffs[ch], sNoteOffDelta, sNoteOffNote, -1);
    if (!controllers[ch].empty()) {
      // Controller numbers come from the position of the list after the
      // reset, so every number below the highest one gets a list, empty or not.
      w.Begin(kCmdControllerReset);
      const int highest = controllers[ch].rbegin()->first;
      const EventList empty;
      // With controllers 7 and 10 in use this writes eleven lists, nine of them empty.
      for (int c = 0; c <= highest; ++c) {
        auto it = controllers[ch].find(c);
        writeList(kCmdControllerList, it == controllers[ch].end() ? empty : it->second, sControllerDelta,
                  sControllerValue, -1);
      }
      w.End();
    }
    w.End();
  }
  w.End();
  return true;
}

}  // namespace ks
