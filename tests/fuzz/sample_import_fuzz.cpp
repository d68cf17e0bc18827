// An audio file (WAV, FLAC, Ogg, anything libsndfile reads) as a song's
// compressedSample takes it. The first two bytes choose the request: the
// encoding, the rate, normalize and the cut; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "authoring/samples/sample_import.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr ks::authoring::SampleEncoding kEncodings[] = {
    ks::authoring::SampleEncoding::kGsm,  ks::authoring::SampleEncoding::kImaAdpcm, ks::authoring::SampleEncoding::kMsAdpcm,
    ks::authoring::SampleEncoding::kUlaw, ks::authoring::SampleEncoding::kAlaw,     ks::authoring::SampleEncoding::kPcm8,
    ks::authoring::SampleEncoding::kPcm16};
constexpr int kRates[] = {0, 8000, 22050, 44100};  // 0: the file's own

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static ks::fuzz::MemoryFile file;
  ks::authoring::SampleRequest request;
  request.file = file.Write(std::span<const std::uint8_t>(data + 2, size - 2));
  request.encoding = kEncodings[data[0] % 7];
  if (const int rate = kRates[(data[0] >> 3) & 3]; rate != 0) request.rate = rate;
  request.normalize = (data[0] & 0x20) != 0;
  request.gain = (data[0] & 0x40) != 0 ? 4.0 : 1.0;
  request.section.start = (data[1] & 0x0F) * 0.001;
  if ((data[1] & 0x80) != 0) request.section.length = ((data[1] >> 4) & 7) * 0.002;
  ks::authoring::ImportedSample sample;
  std::string problem;
  if (!ks::authoring::ImportSample(request, sample, problem) && problem.empty()) std::abort();  // a refusal says why
  return 0;
}
