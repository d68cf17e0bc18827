/*
 * Assembles bank files in two steps: SoundFontFile and DlsFile pack samples into little-endian
 * records held in a tree of chunks, and RiffBytes later flattens that tree into file bytes. Chunk
 * sizes and padding are computed only in that last step, so a test may use Find and Remove to
 * alter the tree in between and still get matching chunk sizes. Indices and counts inside the
 * records are fixed when the tree is built and do not follow such edits.
 */
#include "support/bank_file_writer.h"

#include <algorithm>
#include <cmath>

namespace ks::test {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutName(std::vector<std::uint8_t>& out, const std::string& name, std::size_t width) {
  // Longer names are cut at width and shorter ones padded with zeros, so a name that fills the
  // width has no terminator.
  for (std::size_t i = 0; i < width; ++i) out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
}
void PutId(std::vector<std::uint8_t>& out, const std::string& id) { PutName(out, id, 4); }

RiffChunk Leaf(const std::string& id, std::vector<std::uint8_t> data) { return {id, "", std::move(data), {}}; }
RiffChunk List(const std::string& form, std::vector<RiffChunk> children) { return {"LIST", form, {}, std::move(children)}; }

bool Matches(const RiffChunk& c, const std::string& idOrForm) { return c.id == idOrForm || c.form == idOrForm; }

}  // namespace

// Tests each child before its descendants, and never this chunk itself. The pointer leads into a
// children vector, so adding or removing chunks there can leave it dangling.
RiffChunk* RiffChunk::Find(const std::string& idOrForm) {
  for (RiffChunk& c : children) {
    if (Matches(c, idOrForm)) return &c;
    if (RiffChunk* found = c.Find(idOrForm)) return found;
  }
  return nullptr;
}

int RiffChunk::Remove(const std::string& idOrForm) {
  const auto before = children.size();
  // A match goes with its whole subtree, and matches nested inside it are not counted; the
  // recursion below then visits only the survivors.
  children.erase(std::remove_if(children.begin(), children.end(), [&](const RiffChunk& c) { return Matches(c, idOrForm); }),
                 children.end());
  int removed = static_cast<int>(before - children.size());
  for (RiffChunk& c : children) removed += c.Remove(idOrForm);
  return removed;
}

std::vector<std::uint8_t> RiffBytes(const RiffChunk& chunk) {
  std::vector<std::uint8_t> body;
  if (!chunk.form.empty()) PutId(body, chunk.form);
  body.insert(body.end(), chunk.data.begin(), chunk.data.end());
  for (const RiffChunk& c : chunk.children) {
    const std::vector<std::uint8_t> bytes = RiffBytes(c);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  std::vector<std::uint8_t> out;
  PutId(out, chunk.id);
  // The size covers the form and the children's headers and padding, but not this chunk's own
  // header or pad byte: 5 data bytes store size 5 and take 14 bytes.
  Put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 != 0) out.push_back(0);
  return out;
}

RiffChunk SoundFontFile(const std::vector<TestBankSample>& samples) {
  constexpr std::size_t kGuardSamples = 46;  // the zeros a SoundFont keeps after every sample
  std::vector<std::uint8_t> smpl, shdr, inst, ibag, igen;
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const TestBankSample& s = samples[k];
    for (std::int16_t v : s.samples) Put16(smpl, static_cast<std::uint16_t>(v));
    for (std::size_t i = 0; i < kGuardSamples; ++i) Put16(smpl, 0);
    const std::uint32_t count = static_cast<std::uint32_t>(s.samples.size());
    PutName(shdr, s.name, 20);
    // Positions count samples from the start of smpl, not bytes, and include the guard zeros:
    // after a first sample of 100 values the second starts at 146, and its loopStart of 10 is
    // stored as 156.
    Put32(shdr, at);
    Put32(shdr, at + count);
    const bool points = s.looped || s.loopPointsWithoutLoop;
    Put32(shdr, points ? at + s.loopStart : at);
    Put32(shdr, points ? at + s.loopEnd : at);
    Put32(shdr, s.rate);
    shdr.push_back(static_cast<std::uint8_t>(s.rootKey));
    shdr.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(s.fineTune)));
    Put16(shdr, 0);
    Put16(shdr, s.soundFontType);
    at += count + static_cast<std::uint32_t>(kGuardSamples);

    // Each zone owns two generators, so zone k begins at generator 2k. A zone ends where the next
    // begins, which is why a closing entry follows the loop.
    Put16(ibag, static_cast<std::uint32_t>(2 * k));
    Put16(ibag, 0);
    Put16(igen, 54);  // sampleModes
    Put16(igen, s.looped ? 1 : 0);
    Put16(igen, 53);  // sampleID, last in its zone
    Put16(igen, static_cast<std::uint32_t>(k));
  }
  // Closing record: 46 bytes is a whole shdr entry, 20 of name and 26 of numbers, so the padding
  // supplies the zero fields.
  PutName(shdr, "EOS", 46);
  Put16(ibag, static_cast<std::uint32_t>(2 * samples.size()));
  Put16(ibag, 0);
  Put32(igen, 0);
  PutName(inst, "Test", 20);
  Put16(inst, 0);
  PutName(inst, "EOI", 20);
  // The zone index of EOI ends the Test instrument: with 3 samples it owns zones 0 to 2.
  Put16(inst, static_cast<std::uint32_t>(samples.size()));

  std::vector<std::uint8_t> phdr, pbag, pgen;
  PutName(phdr, "Test", 20);
  for (std::uint32_t v : {0u, 0u, 0u}) Put16(phdr, v);  // preset, bank, zone
  for (int i = 0; i < 3; ++i) Put32(phdr, 0);
  PutName(phdr, "EOP", 20);
  for (std::uint32_t v : {0u, 0u, 1u}) Put16(phdr, v);
  for (int i = 0; i < 3; ++i) Put32(phdr, 0);
  for (std::uint32_t v : {0u, 0u, 1u, 0u}) Put16(pbag, v);
  for (std::uint32_t v : {41u, 0u, 0u, 0u}) Put16(pgen, v);  // the instrument, then the closing record

  std::vector<std::uint8_t> ifil;
  Put16(ifil, 2);
  Put16(ifil, 1);
  std::vector<std::uint8_t> isng;
  PutName(isng, "EMU8000", 8);
  std::vector<std::uint8_t> name;
  PutName(name, "Test bank", 10);
  return {"RIFF", "sfbk", {},
          {List("INFO", {Leaf("ifil", ifil), Leaf("isng", isng), Leaf("INAM", name)}),
           List("sdta", {Leaf("smpl", smpl)}),
           List("pdta", {Leaf("phdr", phdr), Leaf("pbag", pbag), Leaf("pmod", std::vector<std::uint8_t>(10)),
                         Leaf("pgen", pgen), Leaf("inst", inst), Leaf("ibag", ibag),
                         Leaf("imod", std::vector<std::uint8_t>(10)), Leaf("igen", igen), Leaf("shdr", shdr)})}};
}

RiffChunk DlsFile(const std::vector<TestBankSample>& samples) {
  std::vector<RiffChunk> waves;
  for (const TestBankSample& s : samples) {
    std::vector<std::uint8_t> fmt;
    Put16(fmt, s.formatTag);
    Put16(fmt, s.channels);
    Put32(fmt, s.rate);
    const std::uint32_t align = s.channels * ((s.bitsPerSample + 7u) / 8u);
    Put32(fmt, s.rate * align);
    Put16(fmt, align);
    Put16(fmt, s.bitsPerSample);
    std::vector<std::uint8_t> wsmp;
    Put32(wsmp, 20);
    Put16(wsmp, static_cast<std::uint32_t>(s.rootKey));
    Put16(wsmp, static_cast<std::uint16_t>(static_cast<std::int16_t>(s.fineTune)));
    Put32(wsmp, 0);  // attenuation
    Put32(wsmp, 0);  // options
    Put32(wsmp, s.looped ? 1 : 0);
    if (s.looped) {
      Put32(wsmp, 16);
      Put32(wsmp, s.loopType);
      Put32(wsmp, s.loopStart);
      // wsmp stores a length, not an end: a loop from 10 to 110 is written as 100.
      Put32(wsmp, s.loopEnd - s.loopStart);
    }
    std::vector<std::uint8_t> data;
    // Values go out as raw byte pairs whatever formatTag and bitsPerSample say, so other formats
    // need their bytes packed two to a value.
    for (std::int16_t v : s.samples) Put16(data, static_cast<std::uint16_t>(v));
    RiffChunk wave = List("wave", {Leaf("fmt ", fmt), Leaf("wsmp", wsmp), Leaf("data", data)});
    if (!s.name.empty()) {
      std::vector<std::uint8_t> inam(s.name.begin(), s.name.end());
      inam.push_back(0);
      wave.children.push_back(List("INFO", {Leaf("INAM", inam)}));
    }
    waves.push_back(std::move(wave));
  }
  std::vector<std::uint8_t> colh, ptbl;
  Put32(colh, 0);
  Put32(ptbl, 8);
  Put32(ptbl, 0);
  return {"RIFF", "DLS ", {}, {Leaf("colh", colh), List("lins", {}), Leaf("ptbl", ptbl), List("wvpl", std::move(waves))}};
}

// The amplitude must stay within 32767 to fit the cast. At a rate of 44100, a tone of 11025 Hz
// gives 0, 16000, 0, -16000 and so on.
std::vector<std::int16_t> SineSamples(double hz, std::uint32_t rate, std::size_t count, double amplitude) {
  std::vector<std::int16_t> out(count);
  constexpr double kTwoPi = 6.283185307179586;
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(kTwoPi * hz * static_cast<double>(i) / rate)));
  return out;
}

}  // namespace ks::test
