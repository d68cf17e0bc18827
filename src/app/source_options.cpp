#include "app/source_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "sources/bank_file.h"
#include "sources/speech.h"

namespace ks::app {
namespace {

std::string Pick(const std::string& option, const char* variable, const char* fallback) {
  if (!option.empty()) return option;
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

void AddSourceOptions(CLI::App* command, SourceOptions& options) {
  command->add_option("--bank", options.bank,
                      std::string("Sound bank file for bank samples (default: $KILOSYNTH_BANK, else ") +
                          sources::kDefaultBankPath + ")");
  command->add_option(
      "--voice", options.voice,
      std::string("espeak-ng voice for speech (default: $KILOSYNTH_VOICE, else ") + sources::kDefaultVoice + ")");
}

sources::SourceSettings ResolveSourceSettings(const SourceOptions& options) {
  sources::SourceSettings settings;
  settings.bankPath = Pick(options.bank, "KILOSYNTH_BANK", sources::kDefaultBankPath);
  settings.voice = Pick(options.voice, "KILOSYNTH_VOICE", sources::kDefaultVoice);
  return settings;
}

std::unique_ptr<sources::PlatformSources> MakeSampleSources(const SourceOptions& options) {
  return std::make_unique<sources::PlatformSources>(ResolveSourceSettings(options));
}

}  // namespace ks::app
