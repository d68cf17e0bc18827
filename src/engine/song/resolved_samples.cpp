/*
 * Records what a song's sample sources answer during a load, packs that into bytes and replays it
 * for a later load. RecordingSources forwards each question and stores the answer; Resolved then
 * merges the noted bank ranges and cuts their bytes from the image. WriteResolvedSamples and
 * ReadResolvedSamples share one byte layout and must change together. ResolvedSources hands the
 * answers out strictly in order, so the replayed load has to ask the same questions in the same
 * sequence, and a flag remembers if it did not.
 */
#include "engine/song/resolved_samples.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ks {
namespace {

// Little-endian throughout:
//   "KSRS", u32 version
//   u32 bank size, u32 range count, then per range u32 offset, u32 length, bytes
//   u32 answer count, then per answer u8 kind, the question (u32 object, or
//     u32 text length and the text), u32 sample count, 16-bit samples
constexpr char kMagic[4] = {'K', 'S', 'R', 'S'};
// A change to the layout above needs a new number here, since ReadAll accepts only an exact match.
constexpr std::uint32_t kVersion = 1;

// Shifts instead of copying memory, so the bytes do not depend on the host's byte order: 513 is
// written as 1, 2, 0, 0.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// Walks the bytes with a bounds check before each read. at_ never passes the end, so Left cannot
// wrap below zero, and a failed read moves nothing and leaves its output as it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool U32(std::uint32_t& v) {
    if (Left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[at_ + i]} << (8 * i);
    at_ += 4;
    return true;
  }
  bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = bytes_[at_++];
    return true;
  }
  // Counts are checked against what is left before anything is sized by them.
  bool Bytes(std::size_t count, std::span<const std::uint8_t>& out) {
    if (Left() < count) return false;
    // A view into the caller's buffer, not a copy, so whatever is to be kept has to be copied out.
    out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  std::size_t Left() const { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The pair of bytes passes through uint16_t so that the top bit becomes the sign: 254, 255 make
// 65534 and then -2. An odd last byte would be dropped, but ReadAnswer passes an even count.
std::vector<std::int16_t> Pcm(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  return pcm;
}

// A false return with error still empty means that the data ran out, and ReadResolvedSamples words
// that message itself. The same convention holds for ReadBankRange and ReadAll.
bool ReadAnswer(Reader& in, ResolvedAnswer& answer, std::string& error) {
  std::uint8_t kind = 0;
  if (!in.U8(kind)) return false;
  if (kind != static_cast<std::uint8_t>(ResolvedKind::kCompressed) &&
      kind != static_cast<std::uint8_t>(ResolvedKind::kSpeech)) {
    error = "an answer of unknown kind " + std::to_string(kind);
    return false;
  }
  answer.kind = static_cast<ResolvedKind>(kind);
  if (answer.kind == ResolvedKind::kCompressed) {
    if (!in.U32(answer.object)) return false;
  } else {
    std::uint32_t length = 0;
    std::span<const std::uint8_t> text;
    if (!in.U32(length) || !in.Bytes(length, text)) return false;
    answer.text.assign(text.begin(), text.end());
  }
  std::uint32_t count = 0;
  std::span<const std::uint8_t> pcm;
  // The count is compared with half of what is left before it is doubled, because the product
  // could wrap where size_t has 32 bits: 2147483649 samples would become 2 bytes.
  if (!in.U32(count) || count > in.Left() / 2 || !in.Bytes(std::size_t{count} * 2, pcm)) return false;
  answer.pcm = Pcm(pcm);
  return true;
}

// end carries the finish of the previous range from call to call, which forces the ranges to be
// sorted without overlap. With end at 100, an offset of 100 passes and 99 fails.
bool ReadBankRange(Reader& in, std::uint64_t& end, std::uint32_t bankSize, ResolvedBankRange& range,
                   std::string& error) {
  std::uint32_t length = 0;
  std::span<const std::uint8_t> bytes;
  if (!in.U32(range.offset) || !in.U32(length) || !in.Bytes(length, bytes)) return false;
  // Summed in 64 bits, since an offset near 4294967295 plus a length would wrap in 32 and look
  // small enough for the bank.
  if (range.offset < end || std::uint64_t{range.offset} + length > bankSize) {
    error = "bank range at byte " + std::to_string(range.offset) + " overlaps another or lies outside the bank";
    return false;
  }
  end = std::uint64_t{range.offset} + length;
  range.bytes.assign(bytes.begin(), bytes.end());
  return true;
}

bool ReadAll(Reader& in, ResolvedSamples& samples, std::string& error) {
  std::span<const std::uint8_t> magic;
  std::uint32_t version = 0;
  if (!in.Bytes(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0) {
    error = "not resolved sample data";
    return false;
  }
  if (!in.U32(version)) return false;
  if (version != kVersion) {
    error = "resolved sample data of version " + std::to_string(version) + ", this player reads version " +
            std::to_string(kVersion);
    return false;
  }
  std::uint32_t rangeCount = 0;
  if (!in.U32(samples.bankSize) || !in.U32(rangeCount)) return false;
  // ResolvedSources allocates the whole bank from this number, so it is bounded here.
  if (samples.bankSize > kBankImageSize) {
    error = "a bank of " + std::to_string(samples.bankSize) + " bytes, more than a song reads";
    return false;
  }
  std::uint64_t end = 0;
  // Nothing is reserved from rangeCount. Every range takes at least 8 bytes of input, so a count
  // that is too high runs out of data early.
  for (std::uint32_t i = 0; i < rangeCount; ++i) {
    ResolvedBankRange range;
    if (!ReadBankRange(in, end, samples.bankSize, range, error)) return false;
    samples.bankRanges.push_back(std::move(range));
  }
  std::uint32_t answerCount = 0;
  if (!in.U32(answerCount)) return false;
  for (std::uint32_t i = 0; i < answerCount; ++i) {
    ResolvedAnswer answer;
    if (!ReadAnswer(in, answer, error)) return false;
    samples.answers.push_back(std::move(answer));
  }
  if (in.Left() != 0) {
    error = "bytes left over after the last answer";
    return false;
  }
  return true;
}

}  // namespace

// Fields go out in the order ReadAll consumes them. Ranges are written as given, so they must
// already be sorted and free of overlap, as Resolved leaves them, or the reader refuses the
// result.
std::vector<std::uint8_t> WriteResolvedSamples(const ResolvedSamples& samples) {
  std::vector<std::uint8_t> out;
  PutBytes(out, kMagic, sizeof kMagic);
  PutU32(out, kVersion);
  PutU32(out, samples.bankSize);
  PutU32(out, static_cast<std::uint32_t>(samples.bankRanges.size()));
  for (const ResolvedBankRange& range : samples.bankRanges) {
    PutU32(out, range.offset);
    PutU32(out, static_cast<std::uint32_t>(range.bytes.size()));
    PutBytes(out, range.bytes.data(), range.bytes.size());
  }
  PutU32(out, static_cast<std::uint32_t>(samples.answers.size()));
  for (const ResolvedAnswer& answer : samples.answers) {
    out.push_back(static_cast<std::uint8_t>(answer.kind));
    if (answer.kind == ResolvedKind::kCompressed) {
      PutU32(out, answer.object);
    } else {
      PutU32(out, static_cast<std::uint32_t>(answer.text.size()));
      PutBytes(out, answer.text.data(), answer.text.size());
    }
    PutU32(out, static_cast<std::uint32_t>(answer.pcm.size()));
    for (const std::int16_t v : answer.pcm) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v)));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
    }
  }
  return out;
}

// samples fills up as reading goes on, so a failure clears it again and the caller never gets half
// a record. error has to be cleared before ReadAll, because an empty string afterwards is the sign
// of truncated input.
bool ReadResolvedSamples(std::span<const std::uint8_t> bytes, ResolvedSamples& samples, std::string& error) {
  samples = {};
  Reader in(bytes);
  error.clear();
  if (ReadAll(in, samples, error)) return true;
  if (error.empty()) error = "resolved sample data cut short after " + std::to_string(bytes.size()) + " bytes";
  samples = {};
  return false;
}

std::vector<std::int16_t> RecordingSources::DecodeCompressed(std::span<const std::uint8_t> format,
                                                             std::span<const std::uint8_t> data,
                                                             std::uint32_t objectIndex) {
  ResolvedAnswer answer{ResolvedKind::kCompressed, objectIndex, {}, inner_.DecodeCompressed(format, data, objectIndex)};
  // Copied into the list first and only then moved out to the loader, so that both get the
  // samples.
  answers_.push_back(answer);
  return std::move(answer.pcm);
}

std::vector<std::int16_t> RecordingSources::Speak(const std::uint8_t* text) {
  ResolvedAnswer answer{ResolvedKind::kSpeech, 0, reinterpret_cast<const char*>(text), inner_.Speak(text)};
  answers_.push_back(answer);
  return std::move(answer.pcm);
}

// Nothing is recorded here. Resolved asks for the image again later, so the inner sources must
// still exist then.
std::span<const std::uint8_t> RecordingSources::BankImage() { return inner_.BankImage(); }

void RecordingSources::NoteBankRange(std::uint32_t offset, std::uint32_t length) {
  inner_.NoteBankRange(offset, length);
  // A load reads at most kBankImageSize bytes of a range.
  const std::uint64_t end = std::uint64_t{offset} + std::min<std::uint64_t>(length, kBankImageSize);
  // An empty range is dropped: offset 100 with length 0 gives end 100.
  if (end > offset) ranges_.emplace_back(offset, end);
}

ResolvedSamples RecordingSources::Resolved() {
  ResolvedSamples samples;
  samples.answers = answers_;
  const std::span<const std::uint8_t> image = inner_.BankImage();
  samples.bankSize = static_cast<std::uint32_t>(std::min(image.size(), kBankImageSize));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = ranges_;
  // Once sorted by start, a range can only touch the last merged one, so a single pass is enough.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (auto [begin, end] : ranges) {
    begin = std::min<std::uint64_t>(begin, samples.bankSize);
    end = std::min<std::uint64_t>(end, samples.bankSize);
    // A range wholly past the end of the bank has been clipped to nothing.
    if (begin == end) continue;
    // With a bank of 1000 bytes, [0, 100), [50, 200), [200, 300) and [900, 1200) end up as [0,
    // 300) and [900, 1000). The max keeps a range that lies inside the previous one from
    // shortening it.
    if (!merged.empty() && begin <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(begin, end);
    }
  }
  for (const auto& [begin, end] : merged)
    samples.bankRanges.push_back({static_cast<std::uint32_t>(begin), {image.begin() + begin, image.begin() + end}});
  return samples;
}

// Builds the full image once, with zeros between the recorded ranges. Each range has to fit in
// bankSize, which both ReadBankRange and Resolved see to; a record made by other means must keep
// to it too.
ResolvedSources::ResolvedSources(ResolvedSamples samples) : samples_(std::move(samples)) {
  bank_.assign(samples_.bankSize, 0);
  for (const ResolvedBankRange& range : samples_.bankRanges)
    std::copy(range.bytes.begin(), range.bytes.end(), bank_.begin() + range.offset);
}

// An answer of the wrong kind stays in place for the next question, while one of the right kind is
// used up even if its object or text then turns out to differ. mismatch_ never goes back to false.
ResolvedAnswer* ResolvedSources::Next(ResolvedKind kind) {
  if (next_ >= samples_.answers.size() || samples_.answers[next_].kind != kind) {
    mismatch_ = true;
    return nullptr;
  }
  return &samples_.answers[next_++];
}

std::vector<std::int16_t> ResolvedSources::DecodeCompressed(std::span<const std::uint8_t>,
                                                            std::span<const std::uint8_t>,
                                                            std::uint32_t objectIndex) {
  ResolvedAnswer* answer = Next(ResolvedKind::kCompressed);
  if (answer == nullptr || answer->object != objectIndex) {
    mismatch_ = true;
    return {};
  }
  // The samples can be moved out because next_ is already past this answer, which also means that
  // one ResolvedSources serves one load.
  return std::move(answer->pcm);
}

std::vector<std::int16_t> ResolvedSources::Speak(const std::uint8_t* text) {
  ResolvedAnswer* answer = Next(ResolvedKind::kSpeech);
  if (answer == nullptr || answer->text != reinterpret_cast<const char*>(text)) {
    mismatch_ = true;
    return {};
  }
  return std::move(answer->pcm);
}

}  // namespace ks
