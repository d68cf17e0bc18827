/*
 * Turns a sound file or spoken text into the wave-format record and data bytes of a compressed
 * sample. Both sources end up as one channel of doubles on the 16-bit scale, which can then be
 * cut, resampled, rounded to 16 bits and handed to libsndfile. The encoder writes a whole WAV file
 * into memory, and EncodeSample lifts the two chunks it needs out of that. Steps that can fail
 * return false and put a message in problem. The encoding table in the middle is the single source
 * for keys, display names and libsndfile subtypes.
 */
#include "authoring/samples/sample_encode.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "sources/compressed_decoder.h"
#include "sources/speech.h"

namespace ks::authoring {
namespace {

// libsndfile reads integer files as doubles scaled to -1..1, so multiplying by this gives the
// 16-bit integers back: a stored 1000 arrives as 1000/32768 and leaves as 1000.
constexpr double kFullScale = 32768.0;
// Interleaved values read per call, whatever the channel count.
constexpr sf_count_t kReadValues = 65536;

struct EncodingEntry {
  SampleEncoding encoding;
  const char* key;
  const char* name;
  int subtype;  // libsndfile's WAV subtype
};

// One row for each SampleEncoding value; a new enumerator needs a row here. The row order is the
// order in which EncodingKeyList names the keys to the user, and the first row doubles as the
// fallback of Entry.
constexpr EncodingEntry kEncodings[] = {
    {SampleEncoding::kGsm, "gsm", "GSM 6.10", SF_FORMAT_GSM610},
    {SampleEncoding::kImaAdpcm, "ima-adpcm", "IMA ADPCM", SF_FORMAT_IMA_ADPCM},
    {SampleEncoding::kMsAdpcm, "ms-adpcm", "MS ADPCM", SF_FORMAT_MS_ADPCM},
    {SampleEncoding::kUlaw, "ulaw", "mu-law", SF_FORMAT_ULAW},
    {SampleEncoding::kAlaw, "alaw", "A-law", SF_FORMAT_ALAW},
    {SampleEncoding::kPcm8, "pcm8", "8-bit PCM", SF_FORMAT_PCM_U8},
    {SampleEncoding::kPcm16, "pcm", "16-bit PCM", SF_FORMAT_PCM_16},
};

const EncodingEntry& Entry(SampleEncoding encoding) {
  for (const EncodingEntry& e : kEncodings)
    if (e.encoding == encoding) return e;
  // Reached only by an enum value without a row; it keeps the returned reference valid.
  return kEncodings[0];
}

// libsndfile writes the WAV file into memory through these.
struct GrowingFile {
  // The length of the file is bytes.size(); position may lie beyond it after a seek, and only a
  // write then makes the file longer.
  std::vector<std::uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t GrowingLength(void* user) { return static_cast<sf_count_t>(static_cast<GrowingFile*>(user)->bytes.size()); }

sf_count_t GrowingSeek(sf_count_t offset, int whence, void* user) {
  auto* file = static_cast<GrowingFile*>(user);
  // Whatever is neither SEEK_SET nor SEEK_CUR counts from the end. A target before the start
  // becomes 0, so position is never negative when it is used as an index.
  const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->position : GrowingLength(user);
  file->position = std::max<sf_count_t>(0, base + offset);
  return file->position;
}

sf_count_t GrowingRead(void* out, sf_count_t count, void* user) {
  auto* file = static_cast<GrowingFile*>(user);
  // With position past the end the difference is negative and the clamp turns it into 0 bytes,
  // which libsndfile takes as end of file.
  const sf_count_t n = std::clamp<sf_count_t>(GrowingLength(user) - file->position, 0, count);
  if (n > 0) std::memcpy(out, file->bytes.data() + file->position, static_cast<std::size_t>(n));
  file->position += n;
  return n;
}

sf_count_t GrowingWrite(const void* in, sf_count_t count, void* user) {
  auto* file = static_cast<GrowingFile*>(user);
  // Grows the file only when the write reaches past its end, so going back to fill in the header
  // overwrites bytes in place and keeps the audio behind them. After a seek beyond the end, resize
  // fills the gap with zeros.
  const auto end = static_cast<std::size_t>(file->position + count);
  if (end > file->bytes.size()) file->bytes.resize(end);
  if (count > 0) std::memcpy(file->bytes.data() + file->position, in, static_cast<std::size_t>(count));
  file->position += count;
  return count;
}

sf_count_t GrowingTell(void* user) { return static_cast<GrowingFile*>(user)->position; }

// Little-endian, as RIFF sizes are, whatever the byte order of the machine. The caller must make
// sure that four bytes exist from at onwards.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", s);
  return text;
}

// First frame and frame count of a section at a rate; false when the
// section's numbers are not usable.
bool SectionFrames(const AudioSection& section, int rate, sf_count_t& first, std::optional<sf_count_t>& count,
                   std::string& problem) {
  constexpr double kMaxFrames = 9.0e15;  // far inside sf_count_t
  // Seconds become frames by rounding to the nearest: 0.5 s at 44,100 Hz is frame 22,050. The
  // comparisons are written negated so that a NaN fails them too, and the upper bound keeps
  // llround within its integer type.
  const double start = section.start * rate;
  if (!(section.start >= 0) || !(start < kMaxFrames)) {
    problem = "the start must be a number of seconds of 0 or more";
    return false;
  }
  first = static_cast<sf_count_t>(std::llround(start));
  count.reset();
  if (section.length) {
    const double length = *section.length * rate;
    if (!(*section.length > 0) || !(length < kMaxFrames)) {
      problem = "the length must be a number of seconds above 0";
      return false;
    }
    // A length above 0 that rounds to no frame still gives one: 0.00001 s at 8,000 Hz is 0.08
    // frames and becomes 1.
    count = std::max<sf_count_t>(1, static_cast<sf_count_t>(std::llround(length)));
  }
  return true;
}

}  // namespace

bool ReadAudioFile(const std::string& path, const AudioSection& section, AudioFile& file, std::string& problem) {
  // Clears results of an earlier call. On failure the structure may be partly filled, so callers
  // should use it only after true.
  file = AudioFile{};
  std::error_code error;
  // The overload with an error code reports a failed lookup through the status instead of
  // throwing.
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    problem = "no such file (looked for " + std::filesystem::absolute(path, error).string() + ")";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    problem = "not a file";
    return false;
  }
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) {
    // A failed open leaves no handle to ask, so the reason comes from libsndfile's global error,
    // which a null handle selects.
    problem = std::string("libsndfile can't read it: ") + sf_strerror(nullptr);
    return false;
  }
  // Closes the file on each return below; it is set up only after the null check because sf_close
  // needs an open handle.
  struct Closer {
    SNDFILE* sf;
    ~Closer() { sf_close(sf); }
  } closer{sf};

  if (info.channels < 1) {
    problem = "it has no channels";
    return false;
  }
  if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
    problem = "its rate of " + std::to_string(info.samplerate) + " Hz lies outside " + std::to_string(kMinSampleRate) +
              " to " + std::to_string(kMaxSampleRate) + " Hz";
    return false;
  }
  const int rate = info.samplerate;
  // libsndfile gives SF_COUNT_MAX when a stream's length is unknown.
  const bool lengthKnown = info.frames >= 0 && info.frames != SF_COUNT_MAX;
  file.channels = info.channels;
  file.seconds = lengthKnown ? double(info.frames) / rate : 0.0;

  sf_count_t first = 0;
  std::optional<sf_count_t> wanted;
  if (!SectionFrames(section, rate, first, wanted, problem)) return false;
  // With a known length, wanted is set from here on and never exceeds what is left after first.
  // Example: 1,000 frames, start at 900, length 300: rest is 100, so shortened is set and wanted
  // becomes 100.
  if (lengthKnown) {
    if (info.frames == 0) {
      problem = "it holds no audio";
      return false;
    }
    if (first >= info.frames) {
      problem = "the start at " + Seconds(section.start) + " lies at or past its end at " + Seconds(file.seconds);
      return false;
    }
    const sf_count_t rest = info.frames - first;
    if (wanted && *wanted > rest) file.shortened = true;
    wanted = std::min(wanted.value_or(rest), rest);
  }
  // At 44,100 Hz this is 2,646,000 frames. The check uses the section, not the file, so a short
  // cut out of an hour-long recording is accepted.
  const auto limit = static_cast<sf_count_t>(kMaxReadSeconds * rate);
  if (wanted && *wanted > limit) {
    problem = "the part to read lasts " + Seconds(double(*wanted) / rate) + "; at most " + Seconds(kMaxReadSeconds) +
              " are read: cut it (start, length)";
    return false;
  }
  // Skipped for a start of 0, so a stream that can't seek can still be read from its beginning.
  if (first > 0 && sf_seek(sf, first, SEEK_SET) != first) {
    problem = "can't seek to " + Seconds(section.start) + ": " + sf_strerror(sf);
    return false;
  }

  // Without a known length the reading itself stops one frame past the
  // limit, which is enough to tell that the file is too long.
  const sf_count_t toRead = wanted.value_or(limit + 1);
  // Two channels give 32,768 frames a call. The minimum of one frame keeps the loop going should a
  // file have more channels than kReadValues.
  const sf_count_t chunkFrames = std::max<sf_count_t>(1, kReadValues / info.channels);
  std::vector<double> chunk(static_cast<std::size_t>(chunkFrames * info.channels));
  std::vector<double>& out = file.audio.samples;
  out.reserve(static_cast<std::size_t>(std::min(toRead, limit + 1)));
  sf_count_t done = 0;
  bool finite = true;
  while (done < toRead) {
    const sf_count_t got = sf_readf_double(sf, chunk.data(), std::min(chunkFrames, toRead - done));
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += chunk[static_cast<std::size_t>(i * info.channels + c)];
      // Testing the sum is enough: a NaN or infinity in any channel makes it non-finite, also when
      // two opposite infinities meet. The loop goes on and the failure is reported after it.
      finite = finite && std::isfinite(sum);
      out.push_back(sum / info.channels * kFullScale);
    }
    done += got;
  }
  if (!finite) {
    problem = "it holds samples that are not finite numbers";
    return false;
  }
  // A read that returns nothing looks the same at the end of the file and on a decoding error;
  // only the error state tells them apart.
  if (sf_error(sf) != SF_ERR_NO_ERROR) {
    problem = std::string("libsndfile can't read it: ") + sf_strerror(sf);
    return false;
  }
  // Can only happen when the length was unknown and no section length was given, since otherwise
  // wanted is at most limit.
  if (done > limit) {
    problem = "it lasts longer than " + Seconds(kMaxReadSeconds) + ", the most that is read: cut it (start, length)";
    return false;
  }
  // Covers files that end before their header says, and those of unknown length. Without a
  // requested length the early end passes without a note.
  if (wanted && done < *wanted && section.length) file.shortened = true;
  if (out.empty()) {
    problem = first > 0 ? "nothing to read after " + Seconds(section.start) : "it holds no audio";
    return false;
  }
  file.audio.rate = rate;
  return true;
}

bool CutAudio(MonoAudio& audio, const AudioSection& section, bool& shortened, std::string& problem) {
  shortened = false;
  sf_count_t first = 0;
  std::optional<sf_count_t> wanted;
  if (!SectionFrames(section, audio.rate, first, wanted, problem)) return false;
  const auto size = static_cast<sf_count_t>(audio.samples.size());
  if (first >= size) {
    problem = "the start at " + Seconds(section.start) + " lies at or past the end at " +
              Seconds(double(size) / audio.rate);
    return false;
  }
  // Same rule as for files, but against the samples in memory; empty audio has already failed
  // above, since even a start of 0 is at its end.
  const sf_count_t count = std::min(wanted.value_or(size - first), size - first);
  shortened = wanted && *wanted > count;
  // The tail goes first, while indexes still count from the original start. Cutting 4 samples from
  // index 3 of 10 erases 7 to 9, then 0 to 2.
  audio.samples.erase(audio.samples.begin() + (first + count), audio.samples.end());
  audio.samples.erase(audio.samples.begin(), audio.samples.begin() + first);
  return true;
}

bool SpeakText(const std::string& latin1, const std::string& voice, MonoAudio& audio, std::string& problem) {
  sources::SpeechEngine engine(voice);
  const sources::SpokenText spoken =
      engine.Speak(reinterpret_cast<const std::uint8_t*>(latin1.data()), latin1.size());
  switch (spoken.status) {
    case sources::SpokenText::Status::kSpoken:
    case sources::SpokenText::Status::kCut:  // far too long for the song anyway: the size check says so
      break;
    case sources::SpokenText::Status::kNoEngine:
    case sources::SpokenText::Status::kNoVoice:
    case sources::SpokenText::Status::kFailed:
      problem = spoken.problem;
      return false;
  }
  if (spoken.pcm.empty()) {
    problem = "the speech engine made no sound for it";
    return false;
  }
  // The engine's values are already on the 16-bit scale, so they are stored without a factor.
  audio.rate = sources::kOutputRate;
  audio.samples.assign(spoken.pcm.begin(), spoken.pcm.end());
  return true;
}

bool Resample(MonoAudio& audio, int rate, std::string& problem) {
  // Equal rates skip libsoxr altogether, which leaves the samples exactly as they were. Empty
  // audio returns as it came, its rate included.
  if (rate == audio.rate || audio.samples.empty()) return true;
  const double ratio = double(rate) / double(audio.rate);
  // Room for the expected count rounded up plus one, as the exact output count is only known
  // afterwards through done. Halving the rate of 1,001 samples gives 501 + 1 = 502 places.
  std::vector<double> out(static_cast<std::size_t>(std::ceil(double(audio.samples.size()) * ratio)) + 1);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t done = 0;
  const soxr_error_t error = soxr_oneshot(audio.rate, rate, 1, audio.samples.data(), audio.samples.size(), nullptr,
                                          out.data(), out.size(), &done, &io, &quality, &runtime);
  if (error != nullptr) {
    problem = std::string("libsoxr can't resample it: ") + error;
    return false;
  }
  out.resize(done);
  // Samples and rate change together and only on success, so a failed call leaves audio as it was.
  audio.samples = std::move(out);
  audio.rate = rate;
  return true;
}

double PeakOf(std::span<const double> samples) {
  double peak = 0;
  // The result is 0 for silent or empty input, which callers must check before dividing by it. A
  // NaN never wins the comparison and is passed over.
  for (const double v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

Pcm16 ToPcm16(std::span<const double> samples, double gain) {
  Pcm16 pcm;
  pcm.samples.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double v = std::nearbyint(samples[i] * gain);
    if (std::isnan(v)) v = 0;  // only a resampler fed with extremes makes one; the cast would be undefined
    // Counted after rounding, so 32767.4 becomes 32767 and doesn't count, while 32767.6 becomes
    // 32768, counts and is clamped to 32767.
    if (v > 32767.0 || v < -32768.0) ++pcm.clipped;
    pcm.samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return pcm;
}

const char* EncodingKey(SampleEncoding encoding) { return Entry(encoding).key; }

const char* EncodingName(SampleEncoding encoding) { return Entry(encoding).name; }

std::optional<SampleEncoding> EncodingOfKey(std::string_view key) {
  // The match is exact, case included: "pcm" finds 16-bit PCM, "PCM" finds nothing.
  for (const EncodingEntry& e : kEncodings)
    if (key == e.key) return e.encoding;
  return std::nullopt;
}

std::string EncodingKeyList() {
  std::string list;
  for (const EncodingEntry& e : kEncodings) list += (list.empty() ? "" : ", ") + std::string(e.key);
  return list;
}

bool EncodeSample(std::span<const std::int16_t> pcm, int rate, SampleEncoding encoding, EncodedSample& encoded,
                  std::string& problem) {
  encoded = EncodedSample{};
  GrowingFile file;
  SF_VIRTUAL_IO io{GrowingLength, GrowingSeek, GrowingRead, GrowingWrite, GrowingTell};
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | Entry(encoding).subtype;
  // libsndfile calls back into file until sf_close, so file has to outlive the handle.
  SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (sf == nullptr) {
    problem = std::string("libsndfile can't encode ") + EncodingName(encoding) + " at " + std::to_string(rate) +
              " Hz: " + sf_strerror(nullptr);
    return false;
  }
  const auto frames = static_cast<sf_count_t>(pcm.size());
  const sf_count_t written = sf_writef_short(sf, pcm.data(), frames);
  // Copied into a string before the close, since the handle that sf_strerror asks is gone
  // afterwards.
  const std::string writeProblem = written != frames ? sf_strerror(sf) : "";
  sf_close(sf);  // writes the last block and the header
  if (!writeProblem.empty()) {
    problem = std::string("libsndfile can't encode ") + EncodingName(encoding) + ": " + writeProblem;
    return false;
  }

  // Take the record and the data out of the RIFF chunks.
  const std::vector<std::uint8_t>& b = file.bytes;
  bool haveFormat = false, haveData = false;
  // Starts behind the 12 bytes of "RIFF", the file size and "WAVE". The condition guarantees a
  // full chunk header, so U32 stays inside the buffer and the subtraction below can't wrap.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = U32(b, at + 4);
    // A chunk that claims more bytes than follow ends the walk, and the check after the loop
    // reports whichever chunk is then lacking.
    if (size > b.size() - at - 8) break;
    const auto body = b.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (std::memcmp(&b[at], "fmt ", 4) == 0) {
      encoded.format.assign(body, body + size);
      haveFormat = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      encoded.data.assign(body, body + size);
      haveData = true;
    }
    // RIFF chunks start at even offsets: a body of 5 bytes is followed by one pad byte, so the
    // step is 8 + 5 + 1 = 14. The pad byte is not part of the copied data.
    at += 8 + std::size_t{size} + size % 2;
  }
  if (!haveFormat || !haveData) {
    problem = std::string("libsndfile wrote ") + EncodingName(encoding) + " without its format or data";
    return false;
  }
  return true;
}

std::size_t SamplesInBytes(std::span<const std::uint8_t> format, std::size_t bytes) {
  // Asks the decoder's own count, so the estimate follows the same block arithmetic as playback.
  return sources::DecodedSampleCount(format, bytes);
}

}  // namespace ks::authoring
