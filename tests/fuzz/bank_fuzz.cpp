// A sound bank file (SoundFont 2 or DLS) as `bank` lists it and a song's
// bank layers look samples up in it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "authoring/samples/sound_bank.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ks::fuzz::MemoryFile file;
  const std::string& path = file.Write(std::span<const std::uint8_t>(data, size));
  ks::authoring::SoundBank bank;
  std::string problem;
  if (!ks::authoring::ReadSoundBank(path, bank, problem)) {
    if (problem.empty()) std::abort();
    return 0;
  }
  for (const ks::authoring::BankSample& sample : bank.samples) {
    if (ks::authoring::FindBankSample(bank, sample.name) == nullptr) std::abort();  // every listed name is found
    ks::authoring::WithinBankImage(sample);
    ks::authoring::BankRateScale(sample.sampleRate, sample.rootKey, sample.fineTune);
  }
  ks::authoring::NearestBankSampleNames(bank, "Piano C4", 3);
  return 0;
}
