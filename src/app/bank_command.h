// `kilosynth bank`: the samples of a sound bank that songs can name.
#pragma once

#include <string>

namespace ks::app {

struct BankOptions {
  std::string file;  // empty: KILOSYNTH_BANK, then the default bank
  bool all = false;  // also the samples a bank layer can't play
};
int RunBank(const BankOptions& options);

}  // namespace ks::app
