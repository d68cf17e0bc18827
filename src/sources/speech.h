// Speech for the song's speech layers: espeak-ng speaks a text into memory
// and libsoxr brings the result to 44,100 Hz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ks::sources {

constexpr int kOutputRate = 44100;
// Longer speech is cut here; a song's texts are a word or two.
constexpr int kMaxSpeechSeconds = 300;
constexpr const char* kDefaultVoice = "en";

// The song's 8-bit text as wide characters, up to the first zero byte or
// maxLength bytes. Every byte is its own Latin-1 character: 0xE9 is U+00E9.
std::wstring WidenLatin1(const std::uint8_t* text, std::size_t maxLength);

// 16-bit mono PCM at rate resampled to 44,100 Hz and rounded to 16 bits.
std::vector<std::int16_t> ResampleTo44100(std::span<const std::int16_t> pcm, int rate);

struct SpokenText {
  enum class Status { kSpoken, kCut, kNoEngine, kNoVoice, kFailed };
  Status status = Status::kSpoken;
  std::vector<std::int16_t> pcm;  // mono, 44,100 Hz
  std::string problem;            // empty when spoken in full
};

// espeak-ng keeps one engine per process; every SpeechEngine shares it and
// selects its own voice before it speaks. Not for use from several threads.
class SpeechEngine {
 public:
  explicit SpeechEngine(std::string voice) : voice_(std::move(voice)) {}
  const std::string& voice() const { return voice_; }

  SpokenText Speak(const std::uint8_t* text, std::size_t maxLength);

 private:
  std::string voice_;
};

}  // namespace ks::sources
