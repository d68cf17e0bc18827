// A compressed sample as a song carries it: the input is the length of the
// wave-format record (one byte), the record, then the data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sources/compressed_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t formatSize = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> format(data + 1, formatSize);
  const std::span<const std::uint8_t> body(data + 1 + formatSize, size - 1 - formatSize);
  const ks::sources::DecodedSample sample = ks::sources::DecodeCompressedSample(format, body);
  if (!sample.pcm.empty() && !sample.problem.empty()) std::abort();  // samples, or the reason there are none
  ks::sources::DecodedSampleCount(format, body.size());
  return 0;
}
