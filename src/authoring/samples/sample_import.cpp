/*
 * Replaces the convenient forms of compressed samples in a song's YAML with the plain ones the
 * compiler takes. A compressedSample that names a file or a text to speak gets format and data
 * bytes, and a samplePlayer with a rootKey gets a rateScale. ImportSample runs the audio chain for
 * one sample, while SampleResolver walks the song, checks the keys, keeps count of the sample data
 * used and remembers each sample's rate by its number. Mistakes in the song are thrown as
 * CompileFailure with a position in the text; lesser matters become warnings.
 */
#include "authoring/samples/sample_import.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

#include "authoring/text/song_resolve.h"
#include "authoring/text/text_values.h"
#include "engine/dsp/fp.h"
#include "engine/dsp/tables.h"
#include "sources/compressed_decoder.h"

namespace ks::authoring {

// The order of steps matters: cut, resample, measure the peak, apply gain, encode. A non-empty
// file name selects the file, otherwise the speech text is used. On false, problem holds the
// reason and sample is not usable, though it may already carry notes.
bool ImportSample(const SampleRequest& request, ImportedSample& sample, std::string& problem) {
  sample = ImportedSample{};
  MonoAudio audio;
  bool shortened = false;
  if (!request.file.empty()) {
    AudioFile file;
    // The section goes into the reader, so only the wanted part of a long file is held in memory.
    // Speech has to be made whole first and is cut afterwards.
    if (!ReadAudioFile(request.file, request.section, file, problem)) return false;
    audio = std::move(file.audio);
    shortened = file.shortened;
  } else {
    if (!SpeakText(request.speech, request.voice, audio, problem)) return false;
    if (!CutAudio(audio, request.section, shortened, problem)) return false;
  }
  // Written before resampling, while the sample count and audio.rate still describe the audio that
  // was read.
  if (shortened) {
    char text[96];
    std::snprintf(text, sizeof text, "the length runs past the end: the sample takes the %.3g s there are",
                  double(audio.samples.size()) / audio.rate);
    sample.notes.emplace_back(text);
  }

  // Without a requested rate the sample keeps that of its source, and Resample returns at once.
  const int rate = request.rate.value_or(audio.rate);
  if (!Resample(audio, rate, problem)) return false;

  double gain = request.gain;
  if (request.normalize) {
    // Measured after resampling, because the filter can move peaks. The requested gain still
    // applies on top: with a peak of 8192 and a gain of 1 the factor is kNormalizedPeak * 4, and a
    // gain of 2 doubles that, so a large gain can clip even here.
    const double peak = PeakOf(audio.samples);
    if (peak > 0) {
      gain *= kNormalizedPeak * 32768.0 / peak;
    } else {
      // A peak of 0 would mean a division by zero; silence keeps the plain gain.
      sample.notes.emplace_back("the sample is silent: normalize leaves it so");
    }
  }
  const Pcm16 pcm = ToPcm16(audio.samples, gain);
  if (pcm.clipped > 0) {
    sample.notes.push_back(std::to_string(pcm.clipped) + " of its " + std::to_string(pcm.samples.size()) +
                           " samples clip at full scale: lower the gain or use normalize");
  }
  if (!EncodeSample(pcm.samples, rate, request.encoding, sample.encoded, problem)) return false;
  sample.rate = rate;
  // The count before encoding, without the silence a block codec adds to fill its last block.
  sample.sampleCount = pcm.samples.size();
  return true;
}

// The scale is the sample's rate divided by the frequency of its root key, so the same key at
// twice the rate gives twice the scale. The clamp keeps the index inside the 128 keys of the
// table.
float RateScaleFor(double rate, int rootKey) {
  // Filling writes the same values every time; the player fills it too.
  return F(rate / D(NoteFrequencyTable[std::clamp(rootKey, 0, 127)]));
}

namespace {

// These keys do three jobs: one of them in a body marks it as a sample to make, they are the
// accepted keys for it, and they are removed once it is made. A new key must also be read in
// CompressedSample.
constexpr const char* kRequestKeys[] = {"file",  "speak",  "voice", "encoding", "rate",
                                        "start", "length", "gain",  "normalize"};
// Keys of the plain command that a converted body keeps.
constexpr const char* kCommandKeys[] = {"argument", "commands", "end"};
// Compared after conversion to Latin-1, where one character is one byte.
constexpr std::size_t kMaxSpeakBytes = 16384;  // as much as a speech layer's text holds
constexpr int kMaxRootKey = 127;

bool IsRequestKey(const std::string& key) {
  return std::find_if(std::begin(kRequestKeys), std::end(kRequestKeys),
                      [&](const char* k) { return key == k; }) != std::end(kRequestKeys);
}

// Offers both groups of keys, since either may stand in a body that is to be converted.
std::string KeySuggestion(const std::string& key) {
  std::vector<std::string> known(std::begin(kRequestKeys), std::end(kRequestKeys));
  known.insert(known.end(), std::begin(kCommandKeys), std::end(kCommandKeys));
  return Suggestion(key, known);
}


// Only these two spellings count; other YAML forms such as "yes" or "True" are refused with the
// text found.
bool Boolean(const YAML::Node& node, const std::string& what) {
  const std::string text = ScalarValue(node, what);
  if (text == "true") return true;
  if (text == "false") return false;
  throw CompileFailure{node.Mark(), what + " must be true or false, found '" + text + "'"};
}

// Song texts are 8-bit Latin-1; YAML text is UTF-8.
std::string Latin1(const YAML::Node& node) {
  const std::string utf8 = ScalarValue(node, "speak");
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b == 0) throw CompileFailure{node.Mark(), "a text to speak can't hold a zero character"};
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // At the end of the text this is 0, which fails the continuation test below, so a cut-off
    // character is refused instead of read past the end.
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    // Two-byte sequences led by C2 or C3 are exactly the characters 80 to FF. Example: é is C3 A9;
    // the low two bits of C3 give C0, the low six of A9 give 29, together E9.
    if ((b == 0xC2 || b == 0xC3) && (next & 0xC0) == 0x80) {
      out.push_back(static_cast<char>(((b & 0x03) << 6) | (next & 0x3F)));
      i += 2;
      continue;
    }
    throw CompileFailure{node.Mark(), "the text to speak holds a character beyond Latin-1 (at byte " +
                                          std::to_string(i) + "), which song texts can't carry"};
  }
  if (out.size() > kMaxSpeakBytes)
    throw CompileFailure{node.Mark(), "the text to speak has " + Grouped(out.size()) + " characters, more than " +
                                          Grouped(kMaxSpeakBytes)};
  return out;
}

// A plain sample's 'format' or 'data' bytes.
std::vector<std::uint8_t> Bytes(const YAML::Node& body, const char* key) {
  const YAML::Node& read = body;
  // A missing or malformed entry counts as no bytes, so the resolver can go on and the compiler
  // reports it.
  if (!body.IsMap() || !read[key] || !read[key].IsScalar()) return {};  // the compiler's to refuse
  return Base64Value(read[key], std::string("'") + key + "'");
}

// A command body's entries by key; a repeated key is refused here, as the
// compiler refuses it.
std::map<std::string, YAML::Node> Entries(const YAML::Node& body) {
  // Sorted by key, not in the order written, so with several wrong keys the alphabetically first
  // is reported. The nodes are handles to the song's own, not copies of their content.
  std::map<std::string, YAML::Node> entries;
  for (const auto& entry : body) {
    if (!entry.first.IsScalar()) continue;  // the compiler's to refuse
    if (!entries.emplace(entry.first.Scalar(), entry.second).second)
      throw CompileFailure{entry.first.Mark(), "key '" + entry.first.Scalar() + "' appears twice"};
  }
  return entries;
}

// Rewrites the compressed samples of a song in the order their commands run,
// keeping the objects' rates for the players that refer to them.
class SampleResolver {
 public:
  // Keeps a reference, so the context must outlive the resolver.
  explicit SampleResolver(ResolveContext& context) : context_(context) {}

  // Two passes, because an import early in the song must already leave room for plain samples that
  // come later. The second pass converts in command order, which gives rates_ its numbering.
  void Run(const YAML::Node& song) {
    // Plain samples take their share of the data stream wherever they are.
    ForEachCommand(song, [&](const std::string& key, YAML::Node& body) {
      if (key == "compressedSample" && IsPlain(body)) plainBytes_ += DataBytes(body);
    });
    ForEachCommand(song, [&](const std::string& key, YAML::Node& body) {
      if (key == "compressedSample") CompressedSample(body);
      if (key == "samplePlayer") SamplePlayer(body);
    });
  }

 private:
  // Also true for a body that is no map, which is left for the compiler. A converted body has lost
  // its request keys and counts as plain from then on.
  static bool IsPlain(const YAML::Node& body) {
    if (!body.IsMap()) return true;
    for (const auto& entry : body)
      if (entry.first.IsScalar() && IsRequestKey(entry.first.Scalar())) return false;
    return true;
  }

  static std::size_t DataBytes(const YAML::Node& body) { return Bytes(body, "data").size(); }

  // Each call that returns adds exactly one entry to rates_, whether the body was plain or made
  // here; players find their source by that position.
  void CompressedSample(YAML::Node& body) {
    if (IsPlain(body)) {
      // A body without a format entry takes its place in the list as well, otherwise the numbers
      // of all later samples would shift.
      rates_.push_back(sources::ParseWaveFormat(Bytes(body, "format")).sampleRate);
      // The same body met again through a YAML alias: its data goes in twice.
      for (const YAML::Node& done : converted_)
        if (done.is(body)) importedBytes_ += DataBytes(body);
      return;
    }
    // Taken before the body is changed, so the pointers from get stay valid for the rest of the
    // method.
    const std::map<std::string, YAML::Node> entries = Entries(body);
    for (const auto& [key, value] : entries) {
      if (key == "format" || key == "data")
        throw CompileFailure{value.Mark(), "give either format and data or the keys that make them (file, speak, ...), "
                                               "not both"};
      const std::string& name = key;  // clang 14 lambdas can't capture a structured binding
      if (!IsRequestKey(key) && std::find_if(std::begin(kCommandKeys), std::end(kCommandKeys),
                                             [&](const char* k) { return name == k; }) == std::end(kCommandKeys))
        throw CompileFailure{KeyMark(body, key), "unknown key '" + key + "' in 'compressedSample'" + KeySuggestion(key)};
    }
    auto get = [&](const char* key) -> const YAML::Node* {
      const auto it = entries.find(key);
      return it == entries.end() ? nullptr : &it->second;
    };

    SampleRequest request;
    const YAML::Node* file = get("file");
    const YAML::Node* speak = get("speak");
    // The comparison is true when both are given or neither is. If file is present then speak is
    // too, and the message points at speak; otherwise it points at the whole body.
    if ((file != nullptr) == (speak != nullptr))
      throw CompileFailure{file != nullptr ? speak->Mark() : body.Mark(),
                           "a compressedSample made here needs either file or speak"};
    // Errors about the sound itself are reported at the file or speak entry.
    const YAML::Node& source = file != nullptr ? *file : *speak;
    std::string name;
    if (file != nullptr) {
      name = ScalarValue(*file, "file");
      if (name.empty()) throw CompileFailure{file->Mark(), "file needs a file name"};
      request.file = context_.PathOf(name);
    } else {
      request.speech = Latin1(*speak);
      // Quoted from the YAML text rather than from request.speech, so messages stay UTF-8.
      name = "the speech \"" + speak->Scalar() + "\"";
    }
    // The voice from the options is only a default: a voice key in the body, read next, replaces
    // it.
    if (!context_.options.voice.empty()) request.voice = context_.options.voice;
    if (const YAML::Node* voice = get("voice")) {
      if (file != nullptr) throw CompileFailure{voice->Mark(), "voice goes with speak, not with file"};
      request.voice = ScalarValue(*voice, "voice");
    }
    // Keys that are absent leave the defaults of SampleRequest as they are; this holds for the
    // entries below too.
    if (const YAML::Node* encoding = get("encoding")) {
      const auto e = EncodingOfKey(ScalarValue(*encoding, "encoding"));
      if (!e)
        throw CompileFailure{encoding->Mark(), "unknown encoding '" + encoding->Scalar() + "': use one of " +
                                                   EncodingKeyList()};
      request.encoding = *e;
    }
    if (const YAML::Node* rate = get("rate"))
      request.rate = static_cast<int>(IntegerValue(*rate, "rate", kMinSampleRate, kMaxSampleRate));
    if (const YAML::Node* start = get("start")) {
      request.section.start = NumberValue(*start, "start");
      if (request.section.start < 0) throw CompileFailure{start->Mark(), "start must be 0 seconds or more"};
    }
    if (const YAML::Node* length = get("length")) {
      request.section.length = NumberValue(*length, "length");
      if (*request.section.length <= 0) throw CompileFailure{length->Mark(), "length must be above 0 seconds"};
    }
    if (const YAML::Node* gain = get("gain")) {
      request.gain = NumberValue(*gain, "gain");
      if (request.gain <= 0) throw CompileFailure{gain->Mark(), "gain must be above 0"};
    }
    if (const YAML::Node* normalize = get("normalize")) request.normalize = Boolean(*normalize, "normalize");

    ImportedSample sample;
    std::string problem;
    if (!ImportSample(request, sample, problem)) throw CompileFailure{source.Mark(), name + ": " + problem};
    for (const std::string& note : sample.notes) context_.warnings.push_back(name + ": " + note);
    // Has to run before the new bytes are added to importedBytes_, or the sample would be counted
    // against itself.
    CheckRoom(source, name, request.encoding, sample);

    // Removing the request keys is what makes the body plain for the compiler and for a second
    // meeting through an alias. Keys of the plain command, such as end, stay.
    for (const char* key : kRequestKeys) body.remove(key);
    body["format"] = YAML::EncodeBase64(sample.encoded.format.data(), sample.encoded.format.size());
    body["data"] = YAML::EncodeBase64(sample.encoded.data.data(), sample.encoded.data.size());
    importedBytes_ += sample.encoded.data.size();
    rates_.push_back(static_cast<std::uint32_t>(sample.rate));
    // Stores a handle to the same node, which lets is() recognise the body when an alias leads
    // back to it.
    converted_.push_back(body);
  }

  void CheckRoom(const YAML::Node& at, const std::string& name, SampleEncoding encoding,
                 const ImportedSample& sample) const {
    // Plain samples alone may already exceed the limit; capping the sum keeps the unsigned
    // subtraction below from wrapping to a huge free space.
    const std::size_t used = std::min(kSampleDataBytes, plainBytes_ + importedBytes_);
    const std::size_t room = kSampleDataBytes - used;
    const std::size_t bytes = sample.encoded.data.size();
    // Filling the space exactly is allowed.
    if (bytes <= room) return;
    const double seconds = double(sample.sampleCount) / sample.rate;
    // Rounded down, so that a cut at the length given fits.
    const double fit = std::floor(double(SamplesInBytes(sample.encoded.format, room)) / sample.rate * 100) / 100;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: %.2f s of %s at %s Hz takes %s bytes; the song's sample data holds %s bytes, %s still free, "
                  "room for %.2f s at this encoding and rate: cut it (length) or lower the rate",
                  name.c_str(), seconds, EncodingName(encoding), Grouped(static_cast<std::uint64_t>(sample.rate)).c_str(),
                  Grouped(bytes).c_str(), Grouped(kSampleDataBytes).c_str(), Grouped(room).c_str(), fit);
    throw CompileFailure{at.Mark(), text};
  }

  void SamplePlayer(YAML::Node& body) {
    if (!body.IsMap()) return;
    const std::map<std::string, YAML::Node> entries = Entries(body);
    const auto root = entries.find("rootKey");
    // Nothing to tune without a rootKey. A body met again through an alias also leaves here, as
    // its rootKey was replaced the first time.
    if (root == entries.end()) return;
    const YAML::Node& at = root->second;
    const int rootKey = static_cast<int>(IntegerValue(at, "rootKey", 0, kMaxRootKey));
    // Both set the same value, so the song must choose one.
    if (entries.count("rateScale") != 0)
      throw CompileFailure{at.Mark(), "give either rateScale or rootKey, not both"};
    if (const auto index = entries.find("index");
        index != entries.end() && IntegerValue(index->second, "index", 0, 65535) != 0)
      throw CompileFailure{at.Mark(), "rootKey tunes the compressed-sample player, index 0; this is player " +
                                          index->second.Scalar()};
    const auto source = entries.find("source");
    if (source == entries.end())
      throw CompileFailure{at.Mark(), "rootKey needs a source: the compressed sample whose rate it tunes to"};
    const auto object = IntegerValue(source->second, "source", 0, 65535);
    // Sources count from 1: source 1 is rates_[0]. The list holds only the samples met so far in
    // the walk, so a player can't refer to one that comes later.
    if (object < 1 || object > static_cast<std::int64_t>(rates_.size()))
      throw CompileFailure{source->second.Mark(), "source " + source->second.Scalar() +
                                                      " is no compressed sample made before this player: " +
                                                      std::to_string(rates_.size()) + " made so far"};
    const std::uint32_t rate = rates_[static_cast<std::size_t>(object - 1)];
    // A rate of 0 would give a scale of 0, so it is refused here.
    if (rate == 0)
      throw CompileFailure{at.Mark(), "compressed sample " + std::to_string(object) +
                                          " has no sample rate in its format record to tune to"};
    char text[32];
    // Nine significant digits are enough to read the same float back from the text.
    std::snprintf(text, sizeof text, "%.9g", double(RateScaleFor(rate, rootKey)));
    body.remove("rootKey");
    body["rateScale"] = text;
  }

  // Finds the key's own position, which the map from Entries doesn't keep; without a match the
  // body's position has to do.
  static YAML::Mark KeyMark(const YAML::Node& body, const std::string& key) {
    for (const auto& entry : body)
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.first.Mark();
    return body.Mark();
  }

  ResolveContext& context_;
  // Decoded data bytes of the samples that were plain from the start; complete after the first
  // pass and unchanged in the second.
  std::size_t plainBytes_ = 0;
  // Data bytes of the samples made here, counted again for each alias; it grows during the second
  // pass.
  std::size_t importedBytes_ = 0;
  std::vector<std::uint32_t> rates_;  // per object, in the order they are made
  std::vector<YAML::Node> converted_;
};

}  // namespace

// Does nothing if the root is no map or has no song. The nodes are handles, so changes made in the
// walk appear in root itself.
void ResolveSampleFiles(YAML::Node& root, ResolveContext& context) {
  const YAML::Node& read = root;  // a lookup through a non-const node would add the key
  if (!root.IsMap() || !read["song"]) return;
  SampleResolver(context).Run(read["song"]);
}

}  // namespace ks::authoring
