// Audio for a song's compressed samples: files read through libsndfile and
// mixed to mono, speech from the engine the player speaks with, resampling
// with libsoxr, and encoding into the wave-format record and data bytes that
// the player's decoder (sources/compressed_decoder.h) reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ks::authoring {

// Mono audio on the 16-bit scale: full scale is 32768, so the samples of a
// 16-bit file are its integers exactly and survive PCM encoding unchanged.
struct MonoAudio {
  std::vector<double> samples;
  int rate = 0;
};

constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 192000;
// Reading stops here, checked against the file's header before anything is
// read: a minute is far more than a song's sample data holds at any
// encoding, and it bounds the memory a hostile header can ask for.
constexpr double kMaxReadSeconds = 60.0;

// A part of the audio in seconds; without a length it runs to the end.
struct AudioSection {
  double start = 0;
  std::optional<double> length;
};

struct AudioFile {
  MonoAudio audio;  // the section, mixed down
  int channels = 0;
  double seconds = 0;      // the whole file, as its header tells
  bool shortened = false;  // the section's length ran past the end
};

// Reads a section of anything libsndfile reads (WAV, FLAC, Ogg Vorbis, ...),
// mixing the channels to their mean. Problems name what libsndfile said,
// not the file: the caller knows the name the user wrote.
bool ReadAudioFile(const std::string& path, const AudioSection& section, AudioFile& file, std::string& problem);

// Cuts a section out of audio in memory; returns whether the length ran past
// the end (the rest is kept). A start at or beyond the end is a problem.
bool CutAudio(MonoAudio& audio, const AudioSection& section, bool& shortened, std::string& problem);

// The text (8-bit Latin-1, as song texts are) spoken at 44,100 Hz.
bool SpeakText(const std::string& latin1, const std::string& voice, MonoAudio& audio, std::string& problem);

// To another rate with libsoxr at high quality on one thread, so the result
// is the same on every run.
bool Resample(MonoAudio& audio, int rate, std::string& problem);

double PeakOf(std::span<const double> samples);

struct Pcm16 {
  std::vector<std::int16_t> samples;
  std::size_t clipped = 0;  // samples that lay beyond 16 bits after the gain
};

// Each sample times gain, rounded to the nearest integer and clamped.
Pcm16 ToPcm16(std::span<const double> samples, double gain);

enum class SampleEncoding : std::uint8_t { kGsm, kImaAdpcm, kMsAdpcm, kUlaw, kAlaw, kPcm8, kPcm16 };

// "gsm", "ima-adpcm", ...: the name a song writes.
const char* EncodingKey(SampleEncoding encoding);
// "GSM 6.10", "IMA ADPCM", ...: the name messages use.
const char* EncodingName(SampleEncoding encoding);
std::optional<SampleEncoding> EncodingOfKey(std::string_view key);
// "gsm, ima-adpcm, ..., pcm" for messages.
std::string EncodingKeyList();

struct EncodedSample {
  std::vector<std::uint8_t> format;  // the wave-format record
  std::vector<std::uint8_t> data;
};

// Mono 16-bit samples at rate in the given encoding, as a WAV file would
// carry them. Block codecs pad the last block with silence; GSM is padded to
// an even number of blocks.
bool EncodeSample(std::span<const std::int16_t> pcm, int rate, SampleEncoding encoding, EncodedSample& encoded,
                  std::string& problem);

// How many samples EncodeSample fits into bytes of data in a mono record's
// coding.
std::size_t SamplesInBytes(std::span<const std::uint8_t> format, std::size_t bytes);

}  // namespace ks::authoring
