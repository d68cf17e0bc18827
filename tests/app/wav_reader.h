// Reads the WAV files the program writes, for the program's tests.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace ks::test {

struct WavData {
  int rate = 0, channels = 0, format = 0;
  std::vector<float> floats;  // interleaved, as libsndfile reads them
  std::vector<short> shorts;

  // One channel of the float samples.
  std::vector<float> Channel(int c) const {
    std::vector<float> out;
    for (std::size_t i = static_cast<std::size_t>(c); i < floats.size(); i += static_cast<std::size_t>(channels))
      out.push_back(floats[i]);
    return out;
  }
};

inline WavData ReadWav(const std::string& path) {
  WavData wav;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return wav;
  wav.rate = info.samplerate;
  wav.channels = info.channels;
  wav.format = info.format;
  wav.floats.resize(static_cast<std::size_t>(info.frames * info.channels));
  wav.shorts.resize(wav.floats.size());
  sf_readf_float(f, wav.floats.data(), info.frames);
  sf_seek(f, 0, SEEK_SET);
  sf_readf_short(f, wav.shorts.data(), info.frames);
  sf_close(f);
  return wav;
}

}  // namespace ks::test
