/*
 * Turns song layers that name a sound bank sample into plain type 8 layers with a byte offset, a
 * byte length and a player command for tuning and loop. ResolveBankSamples hands the layer bodies
 * it meets to a single BankLookup, which checks the keys, finds the sample in a cached bank and
 * edits the YAML node in place. Bad input ends in a CompileFailure that carries a YAML position,
 * while mixing banks only adds a warning to the context.
 */
#include "authoring/samples/bank_lookup.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "authoring/samples/sound_bank.h"
#include "authoring/text/text_values.h"
#include "sources/bank_file.h"

namespace ks::authoring {
namespace {

constexpr int kBankLayerType = 8;
constexpr int kBankPlayer = 1;
constexpr std::size_t kSuggestions = 5;

// Keys that only make sense beside bankSample.
constexpr const char* kCompanionKeys[] = {"bankFile", "rootKey", "loop"};

std::optional<std::int64_t> IntegerOf(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  return IntegerText(node.Scalar());
}

// The position of a key itself, for complaints about its presence.
YAML::Mark KeyMark(const YAML::Node& map, const char* key) {
  for (const auto& entry : map)
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.first.Mark();
  // No scalar key matched, so the position of the whole map stands in.
  return map.Mark();
}

std::string FloatText(float value) {
  char text[32];
  // Nine significant digits let a float survive the trip through text unchanged.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// Gives different spellings of one path, such as a relative path and a symlink, the same cache
// key. If the path can't be resolved, it is returned as given.
std::string SameFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

class BankLookup {
 public:
  explicit BankLookup(ResolveContext& context) : context_(context) {}

  // A body without bankSample stays as it is, unless a companion key is present, which is an
  // error.
  void Layer(YAML::Node& body) {
    const YAML::Node& read = body;  // lookups through a const node add no keys
    if (!read.IsMap()) return;
    const YAML::Node nameNode = read["bankSample"];
    if (!nameNode) {
      for (const char* key : kCompanionKeys)
        if (read[key]) throw CompileFailure{KeyMark(read, key), std::string("'") + key + "' only goes with bankSample"};
      return;
    }
    if (!nameNode.IsScalar() || nameNode.Scalar().empty())
      throw CompileFailure{nameNode.Mark(), "bankSample needs the name of a sample of the sound bank"};
    const std::string name = nameNode.Scalar();
    // These two keys are filled in below from the sample, so values from the song would conflict
    // with it.
    for (const char* key : {"bankOffset", "bankLength"})
      if (read[key])
        throw CompileFailure{KeyMark(read, key), std::string("give either bankSample or ") + key + ", not both"};
    if (const YAML::Node type = read["type"]) {
      const std::optional<std::int64_t> value = IntegerOf(type);
      // An empty optional also differs from 8, so a type that is a list or not an integer is
      // rejected here too.
      if (value != kBankLayerType)
        throw CompileFailure{type.Mark(), "a layer with a bankSample plays it as type 8, not type " + type.Scalar()};
    }

    // The layer's own bankFile wins over the option, which wins over the default path. The mark
    // follows the choice, so a bank that can't be read is reported at bankFile if given, otherwise
    // at the sample name.
    std::string path = context_.options.bankFile.empty() ? sources::kDefaultBankPath : context_.options.bankFile;
    YAML::Mark bankMark = nameNode.Mark();
    if (const YAML::Node file = read["bankFile"]) {
      if (!file.IsScalar() || file.Scalar().empty())
        throw CompileFailure{file.Mark(), "bankFile needs the path of a SoundFont or DLS file"};
      path = context_.PathOf(file.Scalar());
      bankMark = file.Mark();
    }
    const SoundBank& bank = Bank(path, bankMark);
    const BankSample* sample = FindBankSample(bank, name);
    if (sample == nullptr) {
      std::string message = "no sample '" + name + "' in " + path;
      const std::vector<std::string> nearest = NearestBankSampleNames(bank, name, kSuggestions);
      for (std::size_t i = 0; i < nearest.size(); ++i) message += (i == 0 ? "; nearest: '" : ", '") + nearest[i] + "'";
      if (nearest.empty()) message += ", which holds no samples";
      throw CompileFailure{nameNode.Mark(), message};
    }
    if (!sample->playable)
      throw CompileFailure{nameNode.Mark(), "'" + name + "' in " + path + " is " + sample->problem +
                                                ": a bank layer plays 16-bit mono PCM only"};
    // The message gives an inclusive range: offset 100 with length 50 reads as bytes 100..149.
    if (!WithinBankImage(*sample))
      throw CompileFailure{nameNode.Mark(), "'" + name + "' lies at bytes " + std::to_string(sample->offset) + ".." +
                                                std::to_string(sample->offset + sample->length - 1) + " of " + path +
                                                ", beyond the first 4 MiB the player reads"};

    // A rootKey in the layer replaces the bank's root key and takes effect only through the rate
    // scale computed below.
    int rootKey = sample->rootKey;
    if (const YAML::Node key = read["rootKey"]) {
      const std::optional<std::int64_t> value = IntegerOf(key);
      if (!value || *value < 0 || *value > 127)
        throw CompileFailure{key.Mark(), "rootKey must be a note number from 0 to 127"};
      rootKey = static_cast<int>(*value);
    }
    bool loop = sample->looped;
    if (const YAML::Node flag = read["loop"]) {
      bool wanted = true;
      if (!flag.IsScalar() || !YAML::convert<bool>::decode(flag, wanted))
        throw CompileFailure{flag.Mark(), "loop must be true or false"};
      // The flag can switch a loop off but not on: loop: true on a sample without a loop leaves it
      // unlooped.
      loop = loop && wanted;
    }

    // The authoring keys go once their values have been used, leaving only the resolved form in
    // the layer.
    for (const char* key : {"bankSample", "bankFile", "rootKey", "loop"}) body.remove(key);
    body["type"] = kBankLayerType;
    body["bankOffset"] = std::to_string(sample->offset);
    body["bankLength"] = std::to_string(sample->length);
    Player(body, BankRateScale(sample->sampleRate, rootKey, sample->fineTune), loop ? sample->loopStart : 0,
           loop ? sample->loopEnd : 0, loop ? kForwardLoop : kNoLoop);
  }

 private:
  static constexpr int kNoLoop = 0;
  static constexpr int kForwardLoop = 1;

  // The bank player's tuning and loop. The layer loads the sample before
  // its nested commands run, so a player command at the head of them
  // configures the loaded sample. Keys of a bank player command the song
  // already has win over the bank's values.
  static void Player(YAML::Node& body, float rateScale, std::uint32_t loopStart, std::uint32_t loopEnd, int loopMode) {
    const std::pair<const char*, std::string> values[] = {
        {"rateScale", FloatText(rateScale)},
        {"loopStart", std::to_string(loopStart)},
        {"loopEnd", std::to_string(loopEnd)},
        {"loopMode", std::to_string(loopMode)},
    };
    const YAML::Node& read = body;
    const YAML::Node commands = read["commands"];
    if (commands && !commands.IsNull() && !commands.IsSequence())
      throw CompileFailure{commands.Mark(), "the commands of a layer must be a list"};
    if (commands && commands.IsSequence()) {
      for (const YAML::Node& item : commands) {
        // Only an item with exactly one key can be the command sought; other shapes are passed
        // over without complaint.
        if (!item.IsMap() || item.size() != 1) continue;
        const auto entry = *item.begin();
        if (!entry.first.IsScalar() || entry.first.Scalar() != "samplePlayer" || !entry.second.IsMap()) continue;
        // A YAML::Node copy refers to the same underlying node, so writing to player changes the
        // song itself.
        YAML::Node player = entry.second;
        const YAML::Node& playerRead = player;
        const YAML::Node index = playerRead["index"];
        if (!index || IntegerOf(index) != kBankPlayer) continue;
        // Only missing keys are filled in: a command that sets just rateScale keeps it and gains
        // loopStart, loopEnd and loopMode.
        for (const auto& [key, value] : values)
          if (!playerRead[key]) player[key] = value;
        // Stops at the first matching command; later ones for the same player stay untouched.
        return;
      }
    }
    // No command for this player exists, so a new one goes first and any existing commands follow
    // in their old order. With absent or null commands the list holds just this one.
    YAML::Node player;
    player["index"] = kBankPlayer;
    for (const auto& [key, value] : values) player[key] = value;
    YAML::Node item;
    item["samplePlayer"] = player;
    YAML::Node list(YAML::NodeType::Sequence);
    list.push_back(item);
    if (commands && commands.IsSequence())
      for (const YAML::Node& c : commands) list.push_back(c);
    body["commands"] = list;
  }

  // Reads a bank on first use and returns the cached one afterwards. The reference stays valid as
  // more banks are added, because std::map doesn't move its elements.
  const SoundBank& Bank(const std::string& path, const YAML::Mark& mark) {
    const std::string file = SameFile(path);
    auto it = banks_.find(file);
    if (it == banks_.end()) {
      SoundBank bank;
      std::string problem;
      if (!ReadSoundBank(path, bank, problem))
        throw CompileFailure{mark, "cannot list the samples of the sound bank " + path + ": " + problem};
      it = banks_.emplace(file, std::move(bank)).first;
    }
    if (firstBank_.empty()) {
      firstBank_ = file;
    } else if (file != firstBank_ && !warnedMixed_) {
      // Warns once per lookup: with banks A, B and C in turn, only A and B are named.
      warnedMixed_ = true;
      context_.warnings.push_back("bank samples come from both " + firstBank_ + " and " + file +
                                  ", but the player reads a single bank file");
    }
    return it->second;
  }

  ResolveContext& context_;
  std::map<std::string, SoundBank> banks_;
  std::string firstBank_;
  bool warnedMixed_ = false;
};

}  // namespace

void ResolveBankSamples(YAML::Node& root, ResolveContext& context) {
  const YAML::Node& read = root;
  if (!read.IsMap()) return;
  // One lookup serves the whole song, so the bank cache and the mixed bank check span all its
  // layers.
  BankLookup lookup(context);
  ForEachCommand(read["song"], [&](const std::string& key, YAML::Node& body) {
    if (key == "layer") lookup.Layer(body);
  });
}

}  // namespace ks::authoring
