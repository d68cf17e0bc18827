// kilosynth instruments and kilosynth audition: the bundled instruments, and
// a short phrase on one of them or on a sample of the sound bank, played or
// rendered like any song.
#include <cstdio>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/song_input.h"
#include "authoring/instruments/instrument_levels.h"
#include "authoring/samples/sound_bank.h"
#include "authoring/text/text_values.h"

namespace ks::app {
namespace {

// The song text of the phrase: the instrument's reference phrase, or for a
// bank sample the melodic phrase of a plain bank layer.
std::string PhraseText(const authoring::Instrument& instrument) {
  return authoring::PhraseSongText(instrument, authoring::ReferencePhraseOf(instrument));
}

authoring::Instrument BankSampleInstrument(const std::string& name) {
  authoring::Instrument instrument;
  instrument.name = name;
  YAML::Node layer(YAML::NodeType::Map);
  layer["bankSample"] = name;
  YAML::Node patch(YAML::NodeType::Map);
  patch["commands"].push_back(YAML::Node(YAML::NodeType::Map));
  patch["commands"][0]["layer"] = layer;
  instrument.channel["commands"].push_back(YAML::Node(YAML::NodeType::Map));
  instrument.channel["commands"][0]["patch"] = patch;
  return instrument;
}

}  // namespace

int RunInstruments() {
  const authoring::InstrumentSet set = authoring::LoadBundledInstruments();
  for (const authoring::Instrument& i : set.All()) {
    const std::string range = i.IsPercussion() ? "percussion" : "notes " + std::to_string(i.lowNote) + "-" +
                                                                    std::to_string(i.highNote);
    std::printf("%-14s %-14s %s\n", i.name.c_str(), range.c_str(), i.description.c_str());
  }
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

int RunAudition(const AuditionOptions& options) {
  const authoring::InstrumentSet set = authoring::LoadBundledInstruments();
  std::string text;
  if (const authoring::Instrument* instrument = set.Find(options.name)) {
    text = PhraseText(*instrument);
  } else {
    // Not an instrument: a sample of the sound bank, if it has one so named.
    const sources::SourceSettings settings = ResolveSourceSettings(options.sources);
    authoring::SoundBank bank;
    std::string problem;
    const bool haveBank = authoring::ReadSoundBank(settings.bankPath, bank, problem);
    if (!haveBank || authoring::FindBankSample(bank, options.name) == nullptr) {
      std::vector<std::string> known = set.Names();
      if (haveBank)
        for (const authoring::BankSample& s : bank.samples) known.push_back(s.name);
      std::fprintf(stderr, "kilosynth audition: no bundled instrument%s is named '%s'%s\n",
                   haveBank ? " or bank sample" : "", options.name.c_str(),
                   authoring::Suggestion(options.name, known).c_str());
      return kExitUsage;
    }
    text = PhraseText(BankSampleInstrument(options.name));
  }

  SongInput input;
  input.name = options.name;
  input.bytes.assign(text.begin(), text.end());
  input.identity = {FileKind::kText, "a song text"};
  if (options.output.empty()) {
    PlayOptions play;
    play.noWindow = options.noWindow;
    play.untilEnd = true;
    play.sources = options.sources;
    return PlaySong(std::move(input), play);
  }
  RenderOptions render;
  render.output = options.output;
  render.sources = options.sources;
  return RenderSong(std::move(input), render);
}

}  // namespace ks::app
