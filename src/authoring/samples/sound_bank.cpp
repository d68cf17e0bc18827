/*
 * Walks the nested RIFF chunks of a bank file and fills a SoundBank with one entry per sample
 * record or wave, leaving the sample data unread. ReadSoundBank opens the file through a
 * BankReader, checks the outer header and passes the body to ReadSoundFont or ReadDls according to
 * its form. Damage to the structure is thrown as a BankError, which ReadSoundBank turns into a
 * message and an emptied bank. A sample that is merely unusable stays in the list with a reason,
 * so positions keep matching the file's order. The functions after ReadSoundBank need no file:
 * they search the finished list or compute from its values.
 */
#include "authoring/text/text_values.h"
#include "authoring/samples/sound_bank.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"
#include "sources/bank_file.h"

namespace ks::authoring {
namespace {

// Not derived from std::exception, so only a handler that names this type catches it. The message
// reaches the caller unchanged as the problem text.
struct BankError {
  std::string message;
};

// Packs the first character into the lowest byte, the order in which U32 reads an id from the
// file: "RIFF" becomes 0x46464952. The array type demands exactly four characters plus the
// terminator, so short ids must be written with their trailing space, as in "fmt ".
constexpr std::uint32_t FourCc(const char (&id)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(id[0])} | std::uint32_t{static_cast<std::uint8_t>(id[1])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(id[2])} << 16 | std::uint32_t{static_cast<std::uint8_t>(id[3])} << 24;
}

// Unpacks from the lowest byte up, the reverse of FourCc. Bytes that don't print are escaped so
// that a damaged id still gives a readable message: 0x00464952 becomes 'RIF\x00'.
std::string FourCcText(std::uint32_t id) {
  std::string text = "'";
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(id >> (8 * i));
    if (std::isprint(static_cast<unsigned char>(c)) != 0) {
      text += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
      text += escaped;
    }
  }
  return text + "'";
}

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters:
// 0x34 0x12 gives 0x1234.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// A fixed-width, zero-padded name; the first zero ends it and trailing
// spaces are dropped.
std::string NameOf(const std::uint8_t* p, std::size_t width) {
  // The width bounds the scan, since a name that fills its field has no zero. "Kick", two spaces
  // and a zero give "Kick"; a leading zero gives an empty name.
  std::size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

struct Chunk {
  std::uint32_t id = 0;
  std::uint64_t data = 0;  // absolute offset of the chunk's data
  // For a LIST the four form bytes are already taken off, so data + size is still the end of the
  // chunk.
  std::uint32_t size = 0;
  std::uint32_t listType = 0;  // the form of a LIST, else 0
};

// Seeks and reads through the file: a bank can be far larger than what
// describes its samples, so nothing is read that isn't needed.
class BankReader {
 public:
  // The size is measured once here, and every later bounds check relies on it. If a check throws,
  // the already built file_ member still closes the file.
  explicit BankReader(const std::string& path) : file_(std::fopen(path.c_str(), "rb"), std::fclose) {
    if (!file_) throw BankError{std::strerror(errno)};
    if (std::fseek(file_.get(), 0, SEEK_END) != 0) throw BankError{"cannot seek in the file"};
    const long end = std::ftell(file_.get());
    if (end < 0) throw BankError{"cannot tell the file's size"};
    size_ = static_cast<std::uint64_t>(end);
  }

  std::uint64_t Size() const { return size_; }

  // The offset is tested first so that size_ - offset can't wrap; adding offset and count could.
  // In a file of 100 bytes, 20 bytes at offset 90 are refused because only 10 remain.
  void Read(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    if (offset > size_ || count > size_ - offset) throw BankError{"read past the end of the file"};
    // An empty vector may hand over a null pointer, so a read of nothing ends before fread.
    if (count == 0) return;
    // fseek takes a long, which has only 32 bits on some platforms; a larger offset would be
    // altered by the cast.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
        std::fseek(file_.get(), static_cast<long>(offset), SEEK_SET) != 0)
      throw BankError{"cannot seek to byte " + std::to_string(offset)};
    if (std::fread(out, 1, count, file_.get()) != count)
      throw BankError{"cannot read " + std::to_string(count) + " bytes at byte " + std::to_string(offset)};
  }

  // Allocates the full claimed size at once, so the chunk must come from Children, which has
  // checked that size against its parent.
  std::vector<std::uint8_t> ReadChunk(const Chunk& chunk) {
    std::vector<std::uint8_t> bytes(chunk.size);
    Read(chunk.data, bytes.data(), bytes.size());
    return bytes;
  }

  // The chunks inside [begin, end), each checked to lie inside it. A LIST's
  // data starts after its form, which is read into listType.
  std::vector<Chunk> Children(std::uint64_t begin, std::uint64_t end, const std::string& parent) {
    std::vector<Chunk> chunks;
    std::uint64_t at = begin;
    while (at < end) {
      if (end - at < 8)
        throw BankError{std::to_string(end - at) + " stray bytes at byte " + std::to_string(at) + " inside " + parent};
      // The counter belongs to the reader, so the cap covers all levels of the file together and
      // not each list by itself.
      if (++chunkCount_ > kMaxBankChunks)
        throw BankError{"more than " + std::to_string(kMaxBankChunks) + " chunks"};
      std::uint8_t header[8];
      Read(at, header, 8);
      Chunk chunk;
      chunk.id = U32(header);
      chunk.size = U32(header + 4);
      chunk.data = at + 8;
      // At least 8 bytes remained, so chunk.data can't be past end and the subtraction can't wrap.
      if (chunk.size > end - chunk.data)
        throw BankError{"chunk " + FourCcText(chunk.id) + " at byte " + std::to_string(at) + " claims " +
                        std::to_string(chunk.size) + " bytes, but only " + std::to_string(end - chunk.data) +
                        " remain in " + parent};
      if (chunk.id == FourCc("LIST")) {
        if (chunk.size < 4)
          throw BankError{"the LIST chunk at byte " + std::to_string(at) + " is too short to name its form"};
        std::uint8_t form[4];
        Read(chunk.data, form, 4);
        chunk.listType = U32(form);
        // Start and size move together, which leaves the end where it was: the step to the next
        // chunk stays right, and a nested call begins at the first child.
        chunk.data += 4;
        chunk.size -= 4;
      }
      chunks.push_back(chunk);
      // Chunks are padded to an even length; a missing pad byte at the very
      // end of the parent is tolerated, as many writers leave it out.
      const std::uint64_t next = chunk.data + chunk.size + ((chunk.data + chunk.size - at) & 1);
      // The header and the form have even lengths, so the parity tested is that of the data. A
      // chunk at byte 100 with 5 data bytes ends at 113, 13 bytes on, and the next one starts at
      // 114. If the parent ends at 113, the minimum stops the loop there instead of passing the
      // end.
      at = std::min(next, end);
    }
    return chunks;
  }

  std::vector<Chunk> Children(const Chunk& list, const std::string& name) {
    return Children(list.data, list.data + list.size, name);
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  std::uint64_t size_ = 0;
  std::size_t chunkCount_ = 0;
};

// Keeps the one chunk of an id that a level may hold; a second is refused.
void TakeOnce(std::optional<Chunk>& slot, const Chunk& chunk, const std::string& what) {
  // An empty slot after the walk means the chunk was absent; the callers decide whether that
  // matters.
  if (slot) throw BankError{"two " + what + " chunks"};
  slot = chunk;
}

// ---------------------------------------------------------------- SoundFont

constexpr std::size_t kSampleHeaderSize = 46;
// A name of 20 bytes, then the 16-bit index of the instrument's first zone.
constexpr std::size_t kInstrumentSize = 22;
constexpr std::size_t kBagSize = 4;
constexpr std::size_t kGeneratorSize = 4;
constexpr std::uint16_t kGenSampleId = 53;
constexpr std::uint16_t kGenSampleModes = 54;
constexpr std::uint16_t kRomSample = 0x8000;
constexpr std::uint16_t kCompressedSample = 0x10;
// Zone lists are indexed by 16-bit numbers, so no valid list is longer
// than this many records (the terminal one included).
constexpr std::size_t kMaxRecords = 65536 + 1;

// Loads a whole record list once its size is proven. Zero is a multiple of everything, so an empty
// chunk passes the second test and is caught by the third. Callers may therefore subtract the
// closing record without wrapping below zero. The cap comes before the allocation: 65537 sample
// headers of 46 bytes are at most 3014702 bytes.
std::vector<std::uint8_t> RecordChunk(BankReader& reader, const std::optional<Chunk>& chunk, const char* id,
                                      const char* what, std::size_t recordSize) {
  if (!chunk) throw BankError{std::string("no ") + what + " chunk ('" + id + "') in the preset data"};
  if (chunk->size % recordSize != 0)
    throw BankError{std::string("the ") + what + " chunk is " + std::to_string(chunk->size) +
                    " bytes, not a multiple of " + std::to_string(recordSize)};
  if (chunk->size < recordSize)
    throw BankError{std::string("the ") + what + " chunk lacks its closing record"};
  if (chunk->size / recordSize > kMaxRecords)
    throw BankError{std::string("the ") + what + " chunk holds " + std::to_string(chunk->size / recordSize) +
                    " records, more than 16-bit indices can reach"};
  return reader.ReadChunk(*chunk);
}

// Which samples some instrument zone plays looped: a SoundFont keeps loop
// points with every sample but switches the loop on per zone, and drum
// samples often carry loop points that are never used.
std::vector<bool> LoopedSamples(const std::vector<std::uint8_t>& inst, const std::vector<std::uint8_t>& ibag,
                                const std::vector<std::uint8_t>& igen, std::size_t sampleCount) {
  std::vector<bool> looped(sampleCount, false);
  const std::size_t instruments = inst.size() / kInstrumentSize;
  const std::size_t bags = ibag.size() / kBagSize;
  const std::size_t gens = igen.size() / kGeneratorSize;
  // A record names only its first zone; the next record's first zone ends its range, so the last
  // record serves only as an end. First zones 0, 2 and 5 give instrument 0 the zones 0 and 1, and
  // instrument 1 the zones 2 to 4.
  for (std::size_t i = 0; i + 1 < instruments; ++i) {
    const std::size_t bagBegin = U16(&inst[i * kInstrumentSize + 20]);
    const std::size_t bagEnd = U16(&inst[(i + 1) * kInstrumentSize + 20]);
    // bagEnd itself must be a valid record, not just one past the list, because the loop below
    // reads record b + 1 to find where a zone's generators end.
    if (bagBegin > bagEnd || bagEnd >= bags)
      throw BankError{"instrument " + std::to_string(i) + "'s zones " + std::to_string(bagBegin) + " to " +
                      std::to_string(bagEnd) + " don't fit the " + std::to_string(bags - 1) + " zones listed"};
    // Starts again for each instrument, so a global zone affects only its own instrument; 0 means
    // no loop.
    int globalMode = 0;
    for (std::size_t b = bagBegin; b < bagEnd; ++b) {
      const std::size_t genBegin = U16(&ibag[b * kBagSize]);
      const std::size_t genEnd = U16(&ibag[(b + 1) * kBagSize]);
      if (genBegin > genEnd || genEnd >= gens)
        throw BankError{"instrument zone " + std::to_string(b) + "'s generators " + std::to_string(genBegin) + " to " +
                        std::to_string(genEnd) + " don't fit the " + std::to_string(gens - 1) + " generators listed"};
      // -1 marks a zone that doesn't state a mode. It must differ from an explicit 0, which
      // switches off a loop set by the global zone.
      int mode = -1;
      std::optional<std::size_t> sample;
      for (std::size_t g = genBegin; g < genEnd; ++g) {
        const std::uint16_t oper = U16(&igen[g * kGeneratorSize]);
        const std::uint16_t amount = U16(&igen[g * kGeneratorSize + 2]);
        // Only the low two bits select the mode. If a zone repeats a generator, the last one
        // counts.
        if (oper == kGenSampleModes) mode = amount & 3;
        if (oper == kGenSampleId) sample = amount;
      }
      if (!sample) {
        // A first zone without a sample is the instrument's global zone.
        if (b == bagBegin && mode >= 0) globalMode = mode;
        continue;
      }
      // The count excludes the closing header, so this also keeps the index into looped in range.
      if (*sample >= sampleCount)
        throw BankError{"instrument zone " + std::to_string(b) + " plays sample " + std::to_string(*sample) +
                        ", but the bank has " + std::to_string(sampleCount)};
      const int effective = mode >= 0 ? mode : globalMode;
      // Flags are set and never cleared: one looping zone is enough, even if another plays the
      // same sample without its loop. With a global mode of 1, a zone without a mode loops its
      // sample, while a zone with mode 0 leaves the flag alone.
      if (effective == 1 || effective == 3) looped[*sample] = true;
    }
  }
  return looped;
}

// Finds the two lists first and opens them afterwards, so their order in the file doesn't matter.
// Preset data is required, since it holds the sample headers. Without sample data the samples are
// still listed, none of them playable.
void ReadSoundFont(BankReader& reader, const Chunk& riff, SoundBank& bank) {
  std::optional<Chunk> sdta, pdta;
  for (const Chunk& c : reader.Children(riff, "the RIFF chunk")) {
    if (c.id != FourCc("LIST")) continue;
    if (c.listType == FourCc("sdta")) TakeOnce(sdta, c, "sample data (LIST sdta)");
    if (c.listType == FourCc("pdta")) TakeOnce(pdta, c, "preset data (LIST pdta)");
  }
  if (!pdta) throw BankError{"no preset data (LIST pdta): not a complete SoundFont"};
  std::optional<Chunk> smpl;
  if (sdta) {
    for (const Chunk& c : reader.Children(*sdta, "the sample data"))
      if (c.id == FourCc("smpl")) TakeOnce(smpl, c, "sample (smpl)");
  }
  std::optional<Chunk> inst, ibag, igen, shdr;
  for (const Chunk& c : reader.Children(*pdta, "the preset data")) {
    if (c.id == FourCc("inst")) TakeOnce(inst, c, "instrument (inst)");
    if (c.id == FourCc("ibag")) TakeOnce(ibag, c, "instrument zone (ibag)");
    if (c.id == FourCc("igen")) TakeOnce(igen, c, "instrument generator (igen)");
    if (c.id == FourCc("shdr")) TakeOnce(shdr, c, "sample header (shdr)");
  }
  const std::vector<std::uint8_t> headers = RecordChunk(reader, shdr, "shdr", "sample header", kSampleHeaderSize);
  // RecordChunk guarantees at least one record, so this can't wrap: 92 bytes are two records and
  // give one sample.
  const std::size_t count = headers.size() / kSampleHeaderSize - 1;  // the last record only closes the list
  const std::vector<std::uint8_t> instruments = RecordChunk(reader, inst, "inst", "instrument", kInstrumentSize);
  const std::vector<std::uint8_t> zones = RecordChunk(reader, ibag, "ibag", "instrument zone", kBagSize);
  const std::vector<std::uint8_t> generators =
      RecordChunk(reader, igen, "igen", "instrument generator", kGeneratorSize);
  const std::vector<bool> looped = LoopedSamples(instruments, zones, generators, count);

  // Counted in 16-bit samples, the unit of the header's positions; an odd last byte is dropped.
  const std::uint64_t smplSamples = smpl ? smpl->size / 2 : 0;
  bank.samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* h = &headers[i * kSampleHeaderSize];
    BankSample s;
    s.name = NameOf(h, 20);
    // All four are positions in samples from the start of the smpl data, not from the sample
    // itself. Start 1000, end 3000 and a loop from 1500 to 2900 give an offset of 2000 bytes into
    // smpl, a length of 4000 bytes and a loop from 500 to 1900.
    const std::uint32_t start = U32(h + 20), end = U32(h + 24), loopStart = U32(h + 28), loopEnd = U32(h + 32);
    s.sampleRate = U32(h + 36);
    const std::uint8_t pitch = h[40];
    s.rootKey = pitch <= 127 ? pitch : 60;  // 255 marks an unpitched sound
    // The byte is signed: 0xFB means 5 cents down.
    s.fineTune = static_cast<std::int8_t>(h[41]);
    const std::uint16_t type = U16(h + 44);
    // The place is recorded even for a type refused below. When the range doesn't fit, offset and
    // length stay 0, so they mean nothing without playable.
    if (smpl && start <= end && end <= smplSamples) {
      s.offset = smpl->data + std::uint64_t{start} * 2;
      s.length = std::uint64_t{end - start} * 2;
    }
    // The flag bits come before the plain types, otherwise 0x8001 would be reported as unknown
    // type 32769 instead of as a ROM sample.
    if ((type & kRomSample) != 0) {
      s.problem = "a ROM sample, whose data is not in the file";
    } else if ((type & kCompressedSample) != 0) {
      s.problem = "compressed";
    } else if (type != 1 && type != 2 && type != 4 && type != 8) {
      s.problem = "of unknown sample type " + std::to_string(type);
    } else if (!smpl || start > end || end > smplSamples) {
      s.problem = "outside the sample data chunk";
    } else if (start == end) {
      s.problem = "empty";
    } else if (s.sampleRate == 0) {
      s.problem = "recorded at a rate of 0 Hz";
    } else {
      s.playable = true;
    }
    // Bad loop points cost a sample its loop, not its playability. loopEnd may equal end, because
    // it names the first sample after the loop.
    if (s.playable && looped[i] && start <= loopStart && loopStart < loopEnd && loopEnd <= end) {
      s.looped = true;
      s.loopStart = loopStart - start;
      s.loopEnd = loopEnd - start;
    }
    bank.samples.push_back(std::move(s));
  }
}

// ---------------------------------------------------------------------- DLS

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint32_t kWsmpHeaderSize = 20;
constexpr std::uint32_t kWaveLoopSize = 16;
constexpr std::uint32_t kMaxNameBytes = 256;

// An unsupported format only marks this wave as unplayable, but a missing or malformed chunk
// throws and so fails the whole bank. The index serves for messages and as the fallback name, such
// as "wave 3".
void ReadWave(BankReader& reader, const Chunk& wave, std::size_t index, BankSample& s) {
  const std::string where = "wave " + std::to_string(index);
  std::optional<Chunk> fmt, data, wsmp, info;
  for (const Chunk& c : reader.Children(wave, where)) {
    if (c.id == FourCc("fmt ")) TakeOnce(fmt, c, where + " format (fmt )");
    if (c.id == FourCc("data")) TakeOnce(data, c, where + " data");
    if (c.id == FourCc("wsmp")) TakeOnce(wsmp, c, where + " sample (wsmp)");
    if (c.id == FourCc("LIST") && c.listType == FourCc("INFO")) TakeOnce(info, c, where + " INFO");
  }
  if (!fmt) throw BankError{where + " has no format chunk ('fmt ')"};
  if (!data) throw BankError{where + " has no data chunk"};
  if (fmt->size < 16) throw BankError{where + "'s format chunk is " + std::to_string(fmt->size) + " bytes, fewer than 16"};

  s.name = where;
  if (info) {
    for (const Chunk& c : reader.Children(*info, where + " INFO")) {
      if (c.id != FourCc("INAM")) continue;
      std::uint8_t name[kMaxNameBytes];
      // Longer names are cut to what the buffer on the stack can hold.
      const std::uint32_t n = std::min(c.size, kMaxNameBytes);
      reader.Read(c.data, name, n);
      const std::string text = NameOf(name, n);
      if (!text.empty()) s.name = text;
      // Only the first INAM counts; if it is empty, the fallback name stays.
      break;
    }
  }

  std::uint8_t f[16];
  reader.Read(fmt->data, f, sizeof f);
  const std::uint16_t tag = U16(f), channels = U16(f + 2), bits = U16(f + 14);
  s.sampleRate = U32(f + 4);
  s.offset = data->data;
  s.length = data->size;
  // The first reason that applies is the one reported: a stereo 8-bit wave is called "2-channel".
  if (tag != kFormatPcm) {
    char text[64];
    std::snprintf(text, sizeof text, "in data format 0x%04X, not PCM", tag);
    s.problem = text;
  } else if (channels != 1) {
    s.problem = std::to_string(channels) + "-channel";
  } else if (bits != 16) {
    s.problem = std::to_string(bits) + "-bit PCM";
  } else if (data->size < 2) {
    s.problem = "empty";
  } else if (s.sampleRate == 0) {
    s.problem = "recorded at a rate of 0 Hz";
  } else {
    s.playable = true;
    // Drops an odd last byte so that the length is whole samples: 4001 bytes become 4000.
    s.length = data->size & ~std::uint64_t{1};
  }

  // Without this chunk the defaults of BankSample hold: root key 60, no fine tune, no loop.
  if (!wsmp) return;
  if (wsmp->size < kWsmpHeaderSize)
    throw BankError{where + "'s sample chunk (wsmp) is " + std::to_string(wsmp->size) + " bytes, fewer than 20"};
  std::uint8_t w[kWsmpHeaderSize];
  reader.Read(wsmp->data, w, sizeof w);
  // The header states its own length, and the loop record is found by that length rather than by
  // the 20 bytes read here.
  const std::uint32_t headerSize = U32(w);
  const std::uint16_t unity = U16(w + 4);
  s.rootKey = unity <= 127 ? unity : 60;
  // The fine tune is the whole-cent part of a relative pitch.
  s.fineTune = static_cast<std::int16_t>(U16(w + 6));
  const std::uint32_t loops = U32(w + 16);
  if (loops == 0) return;
  // headerSize is compared with the chunk size before it is subtracted, so the difference can't
  // wrap. A chunk of 36 bytes with a 20-byte header has just the 16 bytes for one loop. Only the
  // first loop is read, however many are announced.
  if (headerSize < kWsmpHeaderSize || headerSize > wsmp->size || wsmp->size - headerSize < kWaveLoopSize)
    throw BankError{where + "'s sample chunk (wsmp) announces a loop that lies outside it"};
  std::uint8_t loop[kWaveLoopSize];
  reader.Read(wsmp->data + headerSize, loop, sizeof loop);
  // Type 0 loops forward; type 1 also loops forward until the release,
  // which the player has no use for.
  const std::uint32_t loopType = U32(loop + 4), start = U32(loop + 8), length = U32(loop + 12);
  const std::uint64_t frames = s.length / 2;
  // The sum is made in 64 bits so that large values can't wrap into range. With 2000 frames, start
  // 1500 and length 500 just fit and give a loopEnd of 2000. A loop that fails the test is ignored
  // and the wave still plays.
  if (s.playable && loopType <= 1 && length > 0 && std::uint64_t{start} + length <= frames) {
    s.looped = true;
    s.loopStart = start;
    s.loopEnd = start + length;
  }
}

void ReadDls(BankReader& reader, const Chunk& riff, SoundBank& bank) {
  std::optional<Chunk> pool;
  for (const Chunk& c : reader.Children(riff, "the RIFF chunk"))
    if (c.id == FourCc("LIST") && c.listType == FourCc("wvpl")) TakeOnce(pool, c, "wave pool (LIST wvpl)");
  if (!pool) throw BankError{"no wave pool (LIST wvpl)"};
  for (const Chunk& c : reader.Children(*pool, "the wave pool")) {
    if (c.id != FourCc("LIST") || c.listType != FourCc("wave")) continue;
    // Checked before the wave is read. The current size of the list is also the wave's index, so
    // skipped children don't use up a number.
    if (bank.samples.size() >= kMaxBankSamples)
      throw BankError{"more than " + std::to_string(kMaxBankSamples) + " waves"};
    BankSample s;
    ReadWave(reader, c, bank.samples.size(), s);
    bank.samples.push_back(std::move(s));
  }
}

}  // namespace

// The bank is emptied at the start and again on failure, so callers never see a partial list or
// one left from an earlier call. On success problem is not touched.
bool ReadSoundBank(const std::string& path, SoundBank& bank, std::string& problem) {
  bank = SoundBank{};
  try {
    BankReader reader(path);
    bank.fileSize = reader.Size();
    if (reader.Size() < 12) throw BankError{"too short for a RIFF file (" + std::to_string(reader.Size()) + " bytes)"};
    std::uint8_t header[12];
    reader.Read(0, header, sizeof header);
    if (U32(header) != FourCc("RIFF")) throw BankError{"not a RIFF file: it starts with " + FourCcText(U32(header))};
    Chunk riff;
    riff.id = FourCc("RIFF");
    riff.listType = U32(header + 8);
    riff.data = 12;
    const std::uint32_t size = U32(header + 4);
    if (size < 4) throw BankError{"the RIFF chunk is too short to name its form"};
    // The claimed size counts from byte 8 and includes the form. A file of 108 bytes may claim
    // 100; its children then start at byte 12 and take 96 bytes, ending at 108. Bytes after the
    // claimed end are ignored. The test for 12 bytes above keeps Size() - 8 from wrapping.
    if (size > reader.Size() - 8)
      throw BankError{"the file is cut short: its RIFF chunk claims " + std::to_string(size) +
                      " bytes, the file holds " + std::to_string(reader.Size() - 8) + " after the header"};
    riff.size = size - 4;
    if (riff.listType == FourCc("sfbk")) {
      bank.format = BankFormat::kSoundFont;
      ReadSoundFont(reader, riff, bank);
    } else if (riff.listType == FourCc("DLS ")) {
      bank.format = BankFormat::kDls;
      ReadDls(reader, riff, bank);
    } else {
      throw BankError{"a RIFF file of form " + FourCcText(riff.listType) + ", neither a SoundFont nor a DLS bank"};
    }
  } catch (const BankError& e) {
    bank = SoundBank{};
    problem = e.message;
    return false;
  } catch (const std::bad_alloc&) {
    bank = SoundBank{};
    problem = "out of memory";
    return false;
  }
  return true;
}

// Subtracts instead of adding, so that a huge length can't wrap. In an image of 4194304 bytes,
// offset 4194204 leaves 100, and a length of 102 fails.
bool WithinBankImage(const BankSample& sample) {
  return sample.offset <= kBankImageSize && sample.length <= kBankImageSize - sample.offset;
}

// Compares names exactly, case included. If two samples are called "Kick" and the first is 8-bit,
// a usable second one wins; if neither is usable, the first is returned and its fields can explain
// why. The pointer refers into bank.samples and is valid only while that vector is unchanged.
const BankSample* FindBankSample(const SoundBank& bank, const std::string& name) {
  const BankSample* first = nullptr;
  for (const BankSample& s : bank.samples) {
    if (s.name != name) continue;
    if (s.playable && WithinBankImage(s)) return &s;
    if (first == nullptr) first = &s;
  }
  return first;
}

std::vector<std::string> NearestBankSampleNames(const SoundBank& bank, const std::string& name, std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  std::set<std::string> seen;
  for (const BankSample& s : bank.samples)
    if (seen.insert(s.name).second) ranked.emplace_back(EditDistance(name, s.name), s.name);
  // A stable sort keeps names at equal distance in the file's order, which makes the suggestions
  // repeatable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) names.push_back(ranked[i].second);
  return names;
}

float BankRateScale(std::uint32_t sampleRate, int rootKey, int fineTuneCents) {
  // The note's table frequency times this gives the step at the root key:
  // the sample's own rate over the output rate, raised by its fine tune.
  const int key = std::clamp(rootKey, 0, 127);
  // 1200 cents are an octave, so a 22050 Hz sample tuned up by 1200 counts as 44100 Hz. The clamp
  // above keeps the key inside the note table.
  const double rate = static_cast<double>(sampleRate) * std::pow(2.0, fineTuneCents / 1200.0);
  return F(rate / D(NoteFrequencyTable[key]));
}

}  // namespace ks::authoring
