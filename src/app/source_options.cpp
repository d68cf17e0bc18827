/*
 * Connects the command line's sound bank and voice options to the sample sources. AddSourceOptions
 * registers them before parsing; afterwards ResolveSourceSettings and MakeSampleSources use the
 * parsed values.
 */
#include "app/source_options.h"

#include <CLI/CLI.hpp>

#include "sources/bank_file.h"
#include "sources/speech.h"

namespace ks::app {

void AddSourceOptions(CLI::App* command, SourceOptions& options) {
  // CLI11 keeps references to these fields and writes them while parsing, so options must outlive
  // the parse.
  command->add_option("--bank", options.bank,
                      std::string("Sound bank file for bank samples (default: $KILOSYNTH_BANK, else ") +
                          sources::kDefaultBankPath + ")");
  command->add_option(
      "--voice", options.voice,
      std::string("espeak-ng voice for speech (default: $KILOSYNTH_VOICE, else ") + sources::kDefaultVoice + ")");
}

sources::SourceSettings ResolveSourceSettings(const SourceOptions& options) {
  return sources::ResolveSourceSettings(options.bank, options.voice);
}

std::unique_ptr<sources::PlatformSources> MakeSampleSources(const SourceOptions& options) {
  return std::make_unique<sources::PlatformSources>(ResolveSourceSettings(options));
}

}  // namespace ks::app
