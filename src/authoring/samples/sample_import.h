// Compressed samples made from audio files and speech while a song compiles.
// ImportSample takes one request from its source to the format record and
// data bytes a compressedSample command carries, without any song text;
// ResolveSampleFiles reads the requests out of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "authoring/samples/sample_encode.h"
#include "authoring/text/song_resolve.h"
#include "engine/song/schema.h"
#include "sources/speech.h"

namespace ks::authoring {

// The one stream that holds the data of every compressed sample of a song.
constexpr std::size_t kSampleDataBytes = kMaxStreamLength;
// Where normalize puts a sample's peak, as a share of full scale: just below
// it, leaving room for the overshoot of the lossy codecs.
constexpr double kNormalizedPeak = 0.98;

struct SampleRequest {
  std::string file;    // opened as given: relative names are the caller's business
  std::string speech;  // used when file is empty: a Latin-1 text to speak
  std::string voice = sources::kDefaultVoice;
  SampleEncoding encoding = SampleEncoding::kGsm;
  std::optional<int> rate;  // default: the source's own
  AudioSection section;     // at the source's rate, before resampling
  bool normalize = false;   // applied before the gain
  double gain = 1.0;
};

struct ImportedSample {
  EncodedSample encoded;
  int rate = 0;
  std::size_t sampleCount = 0;     // samples encoded, before any block padding
  std::vector<std::string> notes;  // worth a warning: clipping, a cut past the end
};

// Source, cut, resample, gain, 16 bits, encoding: in that order.
bool ImportSample(const SampleRequest& request, ImportedSample& sample, std::string& problem);

// The rateScale with which note rootKey plays a sample recorded at rate on
// that note at the sample's own speed.
float RateScaleFor(double rate, int rootKey);

// The song text's convenience: every compressedSample made from a file or
// from speech.
void ResolveSampleFiles(YAML::Node& root, ResolveContext& context);

}  // namespace ks::authoring
