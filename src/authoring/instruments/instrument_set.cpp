#include "authoring/text/text_values.h"
#include "authoring/instruments/instrument_set.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "authoring/text/compile_failure.h"
#include "authoring/text/song_resolve.h"

namespace ks::authoring {

// Defined in the source CMake generates from data/instruments.yaml.
extern const char kBundledInstrumentsYaml[];
extern const unsigned long kBundledInstrumentsYamlSize;

namespace {

constexpr int kMaxNote = 127;
// Bounds of a volume change in decibels: beyond them the result is either
// silence or far past the channel's own clip.
constexpr double kMinVolumeDb = -100.0;
constexpr double kMaxVolumeDb = 40.0;
// The default channel volume a body without one gets.
constexpr double kDefaultVolume = 0.5;
// Instruments built on other instruments may chain this deep.
constexpr int kMaxBaseDepth = 16;
// Names offered for an unknown instrument.
constexpr std::size_t kSuggestions = 3;

// Up to count candidates nearest to a name, nearest first. A candidate that
// contains the name ("bass" in "synth_bass") counts as near.
std::vector<std::string> Nearest(std::string_view name, const std::vector<std::string>& candidates, std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const std::string& c : candidates) {
    std::size_t d = EditDistance(name, c);
    if (!name.empty() && c.find(name) != std::string::npos) d = std::min<std::size_t>(d, 1);
    ranked.emplace_back(d, c);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ranked.size() && i < count; ++i) names.push_back(ranked[i].second);
  return names;
}

int Note(const YAML::Node& node, const std::string& what) {
  const double v = NumberValue(node, what);
  if (v != std::floor(v) || v < 0 || v > kMaxNote)
    throw CompileFailure{node.Mark(), what + " must be a note number from 0 to 127, found '" + node.Scalar() + "'"};
  return static_cast<int>(v);
}

std::vector<int> Notes(const YAML::Node& node, const std::string& what) {
  if (!node.IsSequence()) throw CompileFailure{node.Mark(), what + " must be a list of note numbers"};
  std::vector<int> notes;
  for (const YAML::Node& n : node) notes.push_back(Note(n, what));
  return notes;
}

Instrument ReadInstrument(const YAML::Node& key, const YAML::Node& entry) {
  static const char* const kKnown[] = {"description", "loudness", "range", "hits", "gmDrums", "channel"};
  Instrument instrument;
  instrument.name = ScalarValue(key, "an instrument's name");
  const std::string what = "instrument '" + instrument.name + "'";
  if (instrument.name.empty()) throw CompileFailure{key.Mark(), "an instrument needs a name"};
  CheckKeys(entry, what, kKnown);
  bool hasChannel = false;
  for (const auto& field : entry) {
    const std::string name = field.first.Scalar();
    const YAML::Node& value = field.second;
    if (name == "description") {
      instrument.description = ScalarValue(value, "the description of " + what);
    } else if (name == "loudness") {
      instrument.loudness = NumberValue(value, "the loudness of " + what);
    } else if (name == "range") {
      const std::vector<int> range = Notes(value, "the range of " + what);
      if (range.size() != 2 || range[0] > range[1])
        throw CompileFailure{value.Mark(), "the range of " + what + " is [lowest note, highest note]"};
      instrument.lowNote = range[0];
      instrument.highNote = range[1];
    } else if (name == "hits") {
      instrument.hits = Notes(value, "the hits of " + what);
      if (instrument.hits.empty()) throw CompileFailure{value.Mark(), "the hits of " + what + " name no note"};
    } else if (name == "gmDrums") {
      instrument.gmDrums = Notes(value, "the General MIDI drums of " + what);
    } else {
      if (!value.IsMap())
        throw CompileFailure{value.Mark(), "the channel of " + what + " must be a mapping, not " + NodeKind(value)};
      for (const auto& k : value)
        if (k.first.IsScalar() && k.first.Scalar() == "index")
          throw CompileFailure{k.first.Mark(), "an instrument's channel leaves out index: the song's channel gives it"};
      instrument.channel = value;
      hasChannel = true;
    }
  }
  if (!hasChannel) throw CompileFailure{entry.Mark(), what + " needs a channel"};
  // A drum piece is measured on the notes it stands for unless told otherwise.
  if (instrument.hits.empty()) instrument.hits = instrument.gmDrums;
  return instrument;
}

// A mapping's entry by key name. Looked up by hand: a lookup through a
// non-const node would add the key.
std::optional<YAML::Node> Entry(const YAML::Node& map, const char* key) {
  for (const auto& e : map)
    if (e.first.IsScalar() && e.first.Scalar() == key) return e.second;
  return std::nullopt;
}

bool Has(const YAML::Node& map, const char* key) {
  for (const auto& e : map)
    if (e.first.IsScalar() && e.first.Scalar() == key) return true;
  return false;
}

// A new mapping holding the same key and value nodes (marks included).
YAML::Node ShallowCopy(const YAML::Node& map) {
  YAML::Node copy = NodeIn(map, YAML::NodeType::Map);
  for (const auto& e : map) copy.force_insert(e.first, e.second);
  return copy;
}

std::string FloatText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// Rewrites body in place with the given instrument channel under it.
void ApplyChannel(const YAML::Node& instrumentChannel, YAML::Node& body) {
  if (!body.IsMap()) throw CompileFailure{body.Mark(), "'channel' must be a mapping, not " + std::string(NodeKind(body))};
  body.remove("instrument");

  // volumeDb becomes the volume itself. Its nodes are renamed rather than
  // replaced so that a problem with the result still points at what the
  // song wrote.
  for (auto it = body.begin(); it != body.end(); ++it) {
    YAML::Node key = it->first;
    if (!key.IsScalar() || key.Scalar() != "volumeDb") continue;
    YAML::Node value = it->second;
    const double db = NumberValue(value, "volumeDb");
    if (db < kMinVolumeDb || db > kMaxVolumeDb)
      throw CompileFailure{value.Mark(), "volumeDb " + value.Scalar() + " is outside -100 to 40"};
    double volume = kDefaultVolume;
    std::optional<YAML::Node> given = Entry(body, "volume");
    if (!given) given = Entry(instrumentChannel, "volume");
    if (given) volume = NumberValue(*given, "the volume volumeDb scales");
    body.remove("volume");
    key = "volume";
    value = FloatText(volume * std::pow(10.0, db / 20.0));
    break;
  }

  YAML::Node commands = NodeIn(body, YAML::NodeType::Sequence);  // not a copy of the song's pool per channel
  const std::optional<YAML::Node> theirs = Entry(instrumentChannel, "commands");
  const std::optional<YAML::Node> ours = Entry(body, "commands");
  for (const std::optional<YAML::Node>* list : {&theirs, &ours}) {
    if (!*list || (*list)->IsNull()) continue;
    if (!(*list)->IsSequence())
      throw CompileFailure{(*list)->Mark(), std::string("a command list must be a list, not ") + NodeKind(**list)};
    for (const YAML::Node& command : **list) commands.push_back(command);
  }
  body.remove("commands");
  for (const auto& e : instrumentChannel) {
    if (!e.first.IsScalar() || e.first.Scalar() == "commands" || Has(body, e.first.Scalar().c_str())) continue;
    body.force_insert(e.first, e.second);
  }
  if (commands.size() > 0) body["commands"] = commands;
}

}  // namespace

InstrumentSet InstrumentSet::FromNode(const YAML::Node& instruments) {
  InstrumentSet set;
  if (instruments.IsNull()) return set;
  if (!instruments.IsMap())
    throw CompileFailure{instruments.Mark(), "instruments must be a mapping of names to instruments, not " +
                                                 std::string(NodeKind(instruments))};
  for (const auto& entry : instruments) {
    Instrument instrument = ReadInstrument(entry.first, entry.second);
    if (set.Find(instrument.name) != nullptr)
      throw CompileFailure{entry.first.Mark(), "instrument '" + instrument.name + "' is defined twice"};
    set.instruments_.push_back(std::move(instrument));
  }
  return set;
}

const Instrument* InstrumentSet::Find(std::string_view name) const {
  for (const Instrument& i : instruments_)
    if (i.name == name) return &i;
  return nullptr;
}

std::vector<std::string> InstrumentSet::Names() const {
  std::vector<std::string> names;
  for (const Instrument& i : instruments_) names.push_back(i.name);
  return names;
}

std::vector<std::string> InstrumentSet::NearestNames(std::string_view name, std::size_t count) const {
  return Nearest(name, Names(), count);
}

std::string_view BundledInstrumentsText() {
  return std::string_view(kBundledInstrumentsYaml, kBundledInstrumentsYamlSize);
}

InstrumentSet LoadBundledInstruments() {
  const YAML::Node root = YAML::Load(std::string(BundledInstrumentsText()));
  return InstrumentSet::FromNode(root["instruments"]);
}

void ApplyInstrument(const Instrument& instrument, YAML::Node& body) { ApplyChannel(instrument.channel, body); }

namespace {

// Resolves the song's channels against its own instruments first and the
// bundled ones after; an instrument's channel may itself name a base
// instrument, which is applied under it the same way.
class InstrumentResolver {
 public:
  explicit InstrumentResolver(InstrumentSet songSet) : song_(std::move(songSet)) {}

  void Channel(YAML::Node& body) {
    if (!body.IsMap() || !Has(body, "instrument")) return;
    const YAML::Node channel = Effective(*Entry(body, "instrument"), 0);
    ApplyChannel(channel, body);
  }

 private:
  const Instrument* Find(const YAML::Node& name) {
    const std::string text = ScalarValue(name, "instrument");
    if (const Instrument* own = song_.Find(text)) return own;
    if (!bundledLoaded_) {
      bundled_ = LoadBundledInstruments();
      bundledLoaded_ = true;
    }
    if (const Instrument* bundled = bundled_.Find(text)) return bundled;

    std::vector<std::string> known = song_.Names();
    for (const std::string& n : bundled_.Names())
      if (song_.Find(n) == nullptr) known.push_back(n);
    std::string list;
    for (const std::string& n : Nearest(text, known, kSuggestions)) list += (list.empty() ? "" : ", ") + n;
    throw CompileFailure{name.Mark(), "unknown instrument '" + text + "'" + (list.empty() ? "" : " (nearest: " + list + ")")};
  }

  // The channel body an instrument name stands for, its bases applied.
  YAML::Node Effective(const YAML::Node& name, int depth) {
    const Instrument* instrument = Find(name);
    if (depth > kMaxBaseDepth || std::find(chain_.begin(), chain_.end(), instrument) != chain_.end())
      throw CompileFailure{name.Mark(), "instrument '" + instrument->name + "' is built on itself"};
    const bool built = Has(instrument->channel, "instrument");
    if (!built && !Has(instrument->channel, "volumeDb")) return instrument->channel;
    chain_.push_back(instrument);
    YAML::Node body = ShallowCopy(instrument->channel);
    // Without a base, volumeDb scales the instrument's own volume.
    const YAML::Node base = built ? Effective(*Entry(body, "instrument"), depth + 1) : YAML::Node(YAML::NodeType::Map);
    ApplyChannel(base, body);
    chain_.pop_back();
    return body;
  }

  InstrumentSet song_;
  InstrumentSet bundled_;
  bool bundledLoaded_ = false;
  std::vector<const Instrument*> chain_;
};

}  // namespace

CompileOptions WithInstruments() {
  static constexpr Convenience kInstruments[] = {ResolveInstruments};
  CompileOptions options;
  options.conveniences = kInstruments;
  return options;
}

void ResolveInstruments(YAML::Node& root, ResolveContext&) {
  if (!root.IsMap()) return;
  InstrumentSet songSet;
  if (const std::optional<YAML::Node> own = Entry(root, "instruments")) {
    songSet = InstrumentSet::FromNode(*own);
    root.remove("instruments");
  }
  const std::optional<YAML::Node> song = Entry(root, "song");
  if (!song) return;
  InstrumentResolver resolver(std::move(songSet));
  ForEachCommand(*song, [&](const std::string& key, YAML::Node& body) {
    if (key == "channel") resolver.Channel(body);
  });
}

}  // namespace ks::authoring
