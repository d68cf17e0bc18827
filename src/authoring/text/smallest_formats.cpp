#include "authoring/text/smallest_formats.h"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>
#include <optional>

#include "authoring/text/song_size.h"
#include "engine/song/schema.h"

namespace ks::authoring {
namespace {

// Integer fields whose value before any command writes them is known: the
// reset value of their record (zero-filled blocks for compressed samples).
// Reader kind 2 with an unsigned element type stores nothing and leaves the
// field as it was, so a stream that only ever writes that value may read
// nothing at all. The working values of a command and the running values of
// the event lists are locals of the reading command and are not here.
struct HeldField {
  int stream;
  std::int64_t value;
};
constexpr HeldField kHeldFields[] = {
    // Channel and its effects
    {sPolyphony, 1}, {sKeymap, 0}, {sFilterType, 0}, {sDistortionMode, 0},
    // Layer
    {sOscOn1, 0}, {sOscOn2, 0}, {sOscOn3, 0}, {sLayerFilterFollow, 1}, {sLayerType, 4}, {sLayerFilterMode, 2},
    {sTremoloOn, 0}, {sTremoloWave, 0}, {sTremoloRate, 480}, {sVibratoOn, 0}, {sVibratoWave, 7},
    {sVibratoRate, 480}, {sTranspose, 0}, {sRootOffset, 0},
    // SamplePlayer
    {sLoopMode, 0}, {sLoopStart, 0}, {sLoopEnd, 0},
    // CompressedSample
    {sFormatSize, 0}, {sDataSize, 0},
};

constexpr StreamFormat kReadsNothing{kReadSigned, kElemNone};

// How far on each side of a stream its candidates are first measured, with
// the header: enough to see what a format does to the stream's own bytes and
// its neighbours', and far less work than a large container. A candidate
// that wins there must still shrink the whole container to be kept.
constexpr std::size_t kMeasureReach = 8192;
// A window's figure moves by a byte or two with any change near it; only a
// clearer win is worth compressing the whole container for.
constexpr std::size_t kWindowMargin = 2;

// Every integer format with a distinct width and signedness, narrowest first;
// kind 1 with type 13 reads three bytes unsigned.
constexpr StreamFormat kIntegerFormats[] = {
    {kReadUnsigned, kElemU8},  {kReadSigned, kElemI8},  {kReadUnsigned, kElemU16}, {kReadSigned, kElemI16},
    {kReadUnsigned, kElemF24}, {kReadUnsigned, kElemU32}, {kReadSigned, kElemI32},
};

// The float formats a float field accepts.
constexpr StreamFormat kFloatFormats[] = {
    {kReadFloat1, kElemF7},  {kReadFloat1, kElemF8},  {kReadFloat1, kElemF9}, {kReadFloat1, kElemF10},
    {kReadFloat1, kElemF11}, {kReadFloat1, kElemF12}, {kReadFloat1, kElemF32},
};

bool Same(StreamFormat a, StreamFormat b) { return a.readerKind == b.readerKind && a.elementType == b.elementType; }

const HeldField* HeldFieldOf(int stream) {
  for (const HeldField& h : kHeldFields)
    if (h.stream == stream) return &h;
  return nullptr;
}

void PutLittleEndian(std::vector<std::uint8_t>& bytes, std::uint32_t raw, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
}

// The element of a scaled float type that decodes to exactly these bits, if
// there is one. Zero decodes to +0.0 only, so -0.0 needs a 32-bit float.
std::optional<std::uint32_t> ScaledElement(std::uint32_t bits, std::uint8_t type, std::uint32_t width) {
  const float f = std::bit_cast<float>(bits);
  if (!std::isfinite(f)) return std::nullopt;
  const double scale = FloatScale(type);
  const double steps = static_cast<double>(f) / scale;  // exact: the scale is a power of two
  const double low = -std::ldexp(1.0, 8 * static_cast<int>(width) - 1);
  const double high = std::ldexp(1.0, 8 * static_cast<int>(width) - 1) - 1;
  if (steps != std::trunc(steps) || steps < low || steps > high) return std::nullopt;
  // The loader's decoding, to the bit: from the integer, so zero is +0.0.
  const float decoded = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(steps)) * scale);
  if (std::bit_cast<std::uint32_t>(decoded) != bits) return std::nullopt;
  const std::uint32_t mask = width >= 4 ? ~0u : (1u << (8 * width)) - 1;
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(steps)) & mask;
}

// The values' bytes in one format, or nothing when a value would not read
// back exactly.
std::optional<std::vector<std::uint8_t>> EncodeIn(int stream, StreamFormat f, std::span<const std::int64_t> values) {
  std::vector<std::uint8_t> bytes;
  const std::uint32_t width = FieldWidth(stream, f);
  switch (StreamFieldKind(stream)) {
    case FieldKind::kInteger: {
      if (f.readerKind != kReadUnsigned && f.readerKind != kReadSigned) return std::nullopt;
      if (width == 0) {
        const HeldField* held = HeldFieldOf(stream);
        if (held == nullptr || !Same(f, kReadsNothing)) return std::nullopt;
        const bool allHeld =
            std::all_of(values.begin(), values.end(), [&](std::int64_t v) { return v == held->value; });
        if (!allHeld) return std::nullopt;
        return bytes;
      }
      std::int64_t low = 0;
      std::int64_t high = (std::int64_t{1} << (8 * width)) - 1;
      if (IsSignedRead(f)) {
        low = -(std::int64_t{1} << (8 * width - 1));
        high = (std::int64_t{1} << (8 * width - 1)) - 1;
      }
      bytes.reserve(values.size() * width);
      for (std::int64_t v : values) {
        if (v < low || v > high) return std::nullopt;
        PutLittleEndian(bytes, static_cast<std::uint32_t>(v), width);
      }
      return bytes;
    }
    case FieldKind::kFloat: {
      if (f.readerKind != kReadFloat1) return std::nullopt;
      const bool scaled = FloatScale(f.elementType) != 0.0;
      if (!scaled && f.elementType != kElemF32) return std::nullopt;
      bytes.reserve(values.size() * width);
      for (std::int64_t v : values) {
        const auto bits = static_cast<std::uint32_t>(v);
        if (!scaled) {
          PutLittleEndian(bytes, bits, 4);
          continue;
        }
        const std::optional<std::uint32_t> element = ScaledElement(bits, f.elementType, width);
        if (!element) return std::nullopt;
        PutLittleEndian(bytes, *element, width);
      }
      return bytes;
    }
    case FieldKind::kNone:
    case FieldKind::kReference:
    case FieldKind::kRaw:
      break;
  }
  return std::nullopt;
}

// The presets the walk compares candidates at: the same match finders as the
// strongest ones, with shorter searches, at less than half their time (on the
// critical path of a compile). Their sizes differ by a few bytes either way;
// the walk's result is weighed against the default formats at full strength.
constexpr std::uint32_t kSearchXzPreset = 9;
constexpr int kSearchZstdLevel = 19;

// The xz size at an xz preset with a dictionary just large enough for the
// input: at XzSize's preset its size, without the cost of preparing a 64 MiB
// dictionary for every candidate.
std::optional<std::size_t> QuickXzSize(std::span<const std::uint8_t> bytes, std::uint32_t preset) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) return std::nullopt;
  std::uint32_t dictionary = LZMA_DICT_SIZE_MIN;
  while (dictionary < bytes.size() && dictionary < options.dict_size) dictionary *= 2;
  options.dict_size = dictionary;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::vector<std::uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
  std::size_t written = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_NONE, nullptr, bytes.data(), bytes.size(), out.data(), &written,
                                out.size()) != LZMA_OK)
    return std::nullopt;
  return written;
}

// What the search minimises: the xz and zstd sizes together, measured side
// by side, at the search's presets or the strongest. A compressor that fails
// counts the bytes as they are.
std::size_t SearchCost(std::span<const std::uint8_t> container, bool strongest = false) {
  const std::uint32_t preset = strongest ? kXzStrongestPreset : kSearchXzPreset;
  std::future<std::size_t> xz = std::async(std::launch::async, [container, preset] {
    return QuickXzSize(container, preset).value_or(container.size());
  });
  const std::optional<std::size_t> zstd = strongest ? ZstdSize(container) : ZstdSizeAt(container, kSearchZstdLevel);
  return xz.get() + zstd.value_or(container.size());
}

void MeasureFigures(std::span<const std::uint8_t> container, SmallestFigures& sizes) {
  sizes.raw = container.size();
  sizes.xz = XzSize(container).value_or(container.size());
  sizes.zstd = ZstdSize(container).value_or(container.size());
}

// The greedy walk over the streams: each open stream starts in its narrowest
// exact format and moves to another only when that measures smaller.
class FormatSearch {
 public:
  // tried: containers compressed before, for the figures.
  explicit FormatSearch(const SongStreams& song, std::uint32_t tried = 0) : song_(song), tried_(tried) {
    for (int s = 0; s < kStreamCount; ++s) {
      format_[s] = song.format[s];
      bytes_[s] = &song.bytes[s];
    }
  }

  bool Prepare(StreamOverflow& overflow) {
    for (int s = 0; s < kStreamCount; ++s) {
      if (!song_.open[s]) continue;
      std::vector<Encoding>& o = options_[s];
      if (song_.values[s].empty()) {
        // Nothing is read: the format only shapes the header (TryUnreadStreams).
        o.push_back({DefaultStreamFormat(s), {}});
      } else {
        std::vector<Encoding> all = ExactEncodings(s, song_.values[s]);
        for (Encoding& e : all)
          if (e.bytes.size() <= kMaxStreamLength) o.push_back(std::move(e));
        if (o.empty()) {
          // Every encoding is too long; the narrowest tells where it stops fitting.
          const std::size_t width = all.empty() ? 4 : std::max<std::size_t>(1, FieldWidth(s, all.front().format));
          overflow = {s, std::min(kMaxStreamLength / width, song_.values[s].size() - 1)};
          return false;
        }
      }
      Use(s, 0);
    }
    return true;
  }

  // Streams nothing is read from only shape the header: all of them in the
  // format of the unused streams 0 to 255, or all as they are.
  void TryUnreadStreams() {
    const std::size_t costBefore = WholeCost();
    StreamFormat before[kStreamCount];
    std::copy(std::begin(format_), std::end(format_), before);
    bool any = false;
    for (int s = 256; s < kStreamCount; ++s) {
      const bool unread = song_.open[s] ? song_.values[s].empty()
                                        : song_.bytes[s].empty() && Same(song_.format[s], DefaultStreamFormat(s));
      if (!unread || Same(format_[s], kUnused)) continue;
      format_[s] = kUnused;
      any = true;
    }
    if (!any) return;
    const std::size_t cost = Measure(-1);
    if (cost < costBefore) {
      Known(cost);
    } else {
      std::copy(std::begin(before), std::end(before), format_);
      Known(costBefore);
    }
  }

  void ChooseStream(int s) {
    const std::vector<Encoding>& o = options_[s];
    if (o.size() < 2) return;
    const bool whole = CoversAll(s);
    const std::size_t start = choice_[s];
    std::size_t best = start;
    std::size_t bestCost = whole ? WholeCost() : Measure(s);
    std::size_t i = 0;
    while (i < o.size()) {
      const std::uint32_t width = FieldWidth(s, o[i].format);
      bool improved = false;
      for (; i < o.size() && FieldWidth(s, o[i].format) == width; ++i) {
        if (i == start) continue;
        Use(s, i);
        const std::size_t cost = Measure(s);
        if (cost >= bestCost || (!whole && cost + kWindowMargin >= bestCost)) continue;
        if (!whole) {
          // Shifting the bytes after a stream changes how they compress too,
          // so a window may favour what the whole container does not.
          Use(s, best);
          const std::size_t committed = WholeCost();
          Use(s, i);
          const std::size_t all = Measure(-1);
          if (all >= committed) continue;
          Known(all);
        } else {
          Known(cost);
        }
        bestCost = cost;
        best = i;
        improved = true;
      }
      Use(s, best);
      // Wider elements that did not pay off make still wider ones less likely to.
      if (!improved && width > FieldWidth(s, o.front().format)) break;
    }
  }

  const StreamFormat (&Formats() const)[kStreamCount] { return format_; }
  std::uint32_t Tried() const { return tried_; }

  // Takes the formats of an earlier walk over the same values, apart from
  // the master gain's stream (which keeps its narrowest format).
  void Adopt(const StreamFormat (&format)[kStreamCount]) {
    for (int s = 0; s < kStreamCount; ++s) {
      if (s == sMasterGain) continue;
      const std::vector<Encoding>& o = options_[s];
      const auto same = std::find_if(o.begin(), o.end(), [&](const Encoding& e) { return Same(e.format, format[s]); });
      if (same != o.end()) {
        Use(s, static_cast<std::size_t>(same - o.begin()));
      } else {
        format_[s] = format[s];  // settled, or unread and given the unused format
      }
    }
    wholeKnown_ = false;
  }

  // The chosen container, or the one in the default formats where those hold
  // every value and measure smaller: the walk started from the narrowest.
  std::vector<std::uint8_t> Finish(SmallestFigures* figures) {
    std::vector<std::uint8_t> chosen = AssembleContainer(format_, bytes_, song_.tail);
    const std::size_t cost = SearchCost(chosen, true);
    ++tried_;

    StreamFormat defaults[kStreamCount];
    const std::vector<std::uint8_t>* defaultBytes[kStreamCount];
    std::vector<std::uint8_t> encoded[kStreamCount];
    bool fits = true;
    for (int s = 0; s < kStreamCount && fits; ++s) {
      defaults[s] = song_.format[s];
      defaultBytes[s] = &song_.bytes[s];
      if (!song_.open[s]) continue;
      std::optional<std::vector<std::uint8_t>> e = EncodeIn(s, DefaultStreamFormat(s), song_.values[s]);
      fits = e && e->size() <= kMaxStreamLength;
      if (!fits) break;
      encoded[s] = std::move(*e);
      defaults[s] = DefaultStreamFormat(s);
      defaultBytes[s] = &encoded[s];
    }
    if (fits) {
      std::vector<std::uint8_t> plain = AssembleContainer(defaults, defaultBytes, song_.tail);
      ++tried_;
      if (SearchCost(plain, true) < cost) chosen = std::move(plain);
    }
    if (figures != nullptr) {
      MeasureFigures(chosen, *figures);
      figures->containersTried = tried_;
    }
    return chosen;
  }

 private:
  static constexpr StreamFormat kUnused{kReadNothing, kElemNone};

  void Use(int s, std::size_t option) {
    choice_[s] = option;
    format_[s] = options_[s][option].format;
    bytes_[s] = &options_[s][option].bytes;
  }

  void Known(std::size_t cost) {
    wholeCost_ = cost;
    wholeKnown_ = true;
  }

  std::size_t WholeCost() {
    if (!wholeKnown_) Known(Measure(-1));
    return wholeCost_;
  }

  // Where stream s lies in the container, and its window.
  struct Placement {
    std::size_t from;
    std::size_t to;
    std::size_t size;
  };
  Placement WindowOf(int s) const {
    std::size_t start = kHeaderSize;
    std::size_t size = kHeaderSize + song_.tail.size();
    for (int t = 0; t < kStreamCount; ++t) {
      if (t < s) start += bytes_[t]->size();
      size += bytes_[t]->size();
    }
    const std::size_t from = start - std::min(start - kHeaderSize, kMeasureReach);
    const std::size_t to = std::min(size, start + bytes_[s]->size() + kMeasureReach);
    return {from, to, size};
  }

  bool CoversAll(int s) const {
    const Placement w = WindowOf(s);
    return w.from == kHeaderSize && w.to == w.size;
  }

  // The whole container (around < 0), or the header and the window around one stream.
  std::size_t Measure(int around) {
    ++tried_;
    std::vector<std::uint8_t> whole = AssembleContainer(format_, bytes_, song_.tail);
    if (around < 0 || CoversAll(around)) return SearchCost(whole);
    const Placement w = WindowOf(around);
    std::vector<std::uint8_t> window(whole.begin(), whole.begin() + kHeaderSize);
    window.insert(window.end(), whole.begin() + static_cast<std::ptrdiff_t>(w.from),
                  whole.begin() + static_cast<std::ptrdiff_t>(w.to));
    return SearchCost(window);
  }

  const SongStreams& song_;
  std::vector<Encoding> options_[kStreamCount];
  std::size_t choice_[kStreamCount] = {};
  StreamFormat format_[kStreamCount];
  const std::vector<std::uint8_t>* bytes_[kStreamCount];
  std::size_t wholeCost_ = 0;
  bool wholeKnown_ = false;
  std::uint32_t tried_ = 0;
};

}  // namespace

SongStreams::SongStreams() {
  for (int s = 0; s < kStreamCount; ++s) {
    format[s] = DefaultStreamFormat(s);
    open[s] = false;
  }
}

bool IsChoosableStream(int stream) {
  switch (stream) {
    case sTextWord:
    case sSamplesPerTick:
    case sDeltaByte0:
    case sDeltaByte1:
    case sDeltaByte2:
      return false;
    default: break;
  }
  const FieldKind kind = StreamFieldKind(stream);
  return kind == FieldKind::kInteger || kind == FieldKind::kFloat;
}

IntegerRange FieldRange(int stream) {
  if (IsSignedRead(DefaultStreamFormat(stream)))
    return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
  return {0, std::numeric_limits<std::uint32_t>::max()};
}

std::int64_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::vector<Encoding> ExactEncodings(int stream, std::span<const std::int64_t> values) {
  std::vector<StreamFormat> formats;
  if (StreamFieldKind(stream) == FieldKind::kInteger) {
    formats.push_back(kReadsNothing);
    formats.insert(formats.end(), std::begin(kIntegerFormats), std::end(kIntegerFormats));
  } else {
    formats.assign(std::begin(kFloatFormats), std::end(kFloatFormats));
  }
  const StreamFormat preferred = DefaultStreamFormat(stream);
  std::stable_sort(formats.begin(), formats.end(), [&](StreamFormat a, StreamFormat b) {
    const std::uint32_t wa = FieldWidth(stream, a);
    const std::uint32_t wb = FieldWidth(stream, b);
    if (wa != wb) return wa < wb;
    return Same(a, preferred) && !Same(b, preferred);
  });

  std::vector<Encoding> encodings;
  for (StreamFormat f : formats) {
    std::optional<std::vector<std::uint8_t>> bytes = EncodeIn(stream, f, values);
    if (!bytes) continue;
    const bool repeated =
        std::any_of(encodings.begin(), encodings.end(), [&](const Encoding& e) { return e.bytes == *bytes; });
    if (!repeated) encodings.push_back({f, std::move(*bytes)});
  }
  return encodings;
}

std::vector<std::uint8_t> AssembleContainer(const StreamFormat (&format)[kStreamCount],
                                            const std::vector<std::uint8_t>* const (&bytes)[kStreamCount],
                                            std::span<const std::uint8_t> tail) {
  std::size_t total = kHeaderSize + tail.size();
  for (int s = 0; s < kStreamCount; ++s) total += bytes[s]->size();
  std::vector<std::uint8_t> out(kHeaderSize);
  out.reserve(total);
  for (int s = 0; s < kStreamCount; ++s) {
    const std::size_t length = bytes[s]->size();
    out[2 * s] = static_cast<std::uint8_t>(length);
    out[2 * s + 1] = static_cast<std::uint8_t>(length >> 8);
    out[2 * kStreamCount + s] = format[s].readerKind;
    out[3 * kStreamCount + s] = format[s].elementType;
  }
  for (int s = 0; s < kStreamCount; ++s) out.insert(out.end(), bytes[s]->begin(), bytes[s]->end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

namespace {

// The master gain's stand-in while the other streams are chosen: unity, as
// many times as the song sets the gain.
SongStreams WithGainStandIn(const SongStreams& song) {
  SongStreams planned = song;
  if (planned.open[sMasterGain]) {
    std::fill(planned.values[sMasterGain].begin(), planned.values[sMasterGain].end(), FloatBits(1.0f));
  }
  return planned;
}

bool SameApartFromGain(const SongStreams& a, const SongStreams& b) {
  if (a.tail != b.tail) return false;
  for (int s = 0; s < kStreamCount; ++s) {
    if (!Same(a.format[s], b.format[s]) || a.open[s] != b.open[s] || a.bytes[s] != b.bytes[s]) return false;
    if (s == sMasterGain ? a.values[s].size() != b.values[s].size() : a.values[s] != b.values[s]) return false;
  }
  return true;
}

}  // namespace

bool PlanSmallest(const SongStreams& song, FormatPlan& plan, StreamOverflow& overflow,
                  const std::function<void(double share)>& progress) {
  plan.song = WithGainStandIn(song);
  FormatSearch search(plan.song);
  if (!search.Prepare(overflow)) return false;
  search.TryUnreadStreams();
  // The streams with the most values first: the light ones then settle
  // around them.
  int order[kStreamCount];
  std::iota(std::begin(order), std::end(order), 0);
  std::stable_sort(std::begin(order), std::end(order),
                   [&](int a, int b) { return song.values[a].size() > song.values[b].size(); });
  // A stream's search takes about as long as it has values.
  double total = 0, done = 0;
  for (int s = 0; s < kStreamCount; ++s) total += static_cast<double>(song.values[s].size() + 1);
  for (int s : order) {
    if (s != sMasterGain) search.ChooseStream(s);
    done += static_cast<double>(song.values[s].size() + 1);
    if (progress) progress(done / total);
  }
  std::copy(std::begin(search.Formats()), std::end(search.Formats()), plan.format);
  plan.containersTried = search.Tried();
  return true;
}

bool FinishSmallest(const SongStreams& song, const FormatPlan& plan, std::vector<std::uint8_t>& container,
                    StreamOverflow& overflow, SmallestFigures* figures) {
  if (!SameApartFromGain(song, plan.song)) {
    FormatPlan again;
    return PlanSmallest(song, again, overflow) && FinishSmallest(song, again, container, overflow, figures);
  }
  FormatSearch search(song, plan.containersTried);
  if (!search.Prepare(overflow)) return false;
  search.Adopt(plan.format);
  search.ChooseStream(sMasterGain);
  container = search.Finish(figures);
  return true;
}

bool EncodeSmallest(const SongStreams& song, std::vector<std::uint8_t>& container, StreamOverflow& overflow,
                    SmallestFigures* figures, const std::function<void(double share)>& progress) {
  FormatPlan plan;
  return PlanSmallest(song, plan, overflow, progress) && FinishSmallest(song, plan, container, overflow, figures);
}

}  // namespace ks::authoring
