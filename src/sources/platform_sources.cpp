/*
 * Supplies a song with decoded samples, spoken text and bank bytes, noting what was asked for
 * along the way. Problems become lines in the warnings, and those that would repeat from request
 * to request are held back by flags after the first. The bank file is read on first need and the
 * outcome kept, so BankImage and NoteBankRange work in either order.
 */
#include "sources/platform_sources.h"

#include <cstdlib>

#include <cstring>

#include "engine/synth/layer.h"
#include "sources/bank_file.h"

namespace ks::sources {

std::string QuoteText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, since a signed char from 0x80 up would be negative and index outside kHex. Byte
    // 0xE9 picks digits 14 and 9, giving \xE9.
    const auto b = static_cast<unsigned char>(c);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out + "\"";
}

PlatformSources::PlatformSources(SourceSettings settings)
    : settings_(std::move(settings)), speechEngine_(settings_.voice) {}

std::vector<std::int16_t> PlatformSources::DecodeCompressed(std::span<const std::uint8_t> format,
                                                            std::span<const std::uint8_t> data,
                                                            std::uint32_t objectIndex) {
  DecodedSample decoded = DecodeCompressedSample(format, data);
  const std::uint32_t object = objectIndex + 1;
  // Noted before the problem check, so a sample that failed to decode is still listed, with a
  // count of 0.
  compressed_.push_back({object, ParseWaveFormat(format), decoded.pcm.size()});
  if (!decoded.problem.empty()) {
    warnings_.push_back("compressed sample " + std::to_string(object) + ": " + decoded.problem +
                        "; the sample is silent");
  }
  // A member of a local isn't moved implicitly on return; without the move the samples would be
  // copied.
  return std::move(decoded.pcm);
}

std::vector<std::int16_t> PlatformSources::Speak(const std::uint8_t* text) {
  SpokenText spoken = speechEngine_.Speak(text, kLayerTextSize);
  // strnlen keeps the scan within kLayerTextSize bytes when the text has no closing zero.
  const std::string bytes(reinterpret_cast<const char*>(text),
                          strnlen(reinterpret_cast<const char*>(text), kLayerTextSize));
  speech_.push_back({bytes, spoken.pcm.size()});
  switch (spoken.status) {
    case SpokenText::Status::kSpoken:
      break;
    case SpokenText::Status::kNoEngine:
    case SpokenText::Status::kNoVoice:
      // The same for every text: said once.
      if (!warnedNoSpeech_) warnings_.push_back(spoken.problem + "; speech layers are silent");
      warnedNoSpeech_ = true;
      break;
    case SpokenText::Status::kCut:
      warnings_.push_back("speech " + QuoteText(bytes) + ": " + spoken.problem);
      break;
    case SpokenText::Status::kFailed:
      warnings_.push_back("speech " + QuoteText(bytes) + ": " + spoken.problem + "; the layer is silent");
      break;
  }
  return std::move(spoken.pcm);
}

void PlatformSources::LoadBank() {
  if (bankTried_) return;
  // Set whatever the outcome, so a failed read isn't repeated and bankProblem_ keeps its reason
  // for NoteBankRange.
  bankTried_ = true;
  if (!ReadBankImage(settings_.bankPath, bankImage_, bankProblem_)) bankImage_.clear();
}

std::span<const std::uint8_t> PlatformSources::BankImage() {
  // The image is filled only once, so later calls leave the returned view intact.
  LoadBank();
  return bankImage_;
}

void PlatformSources::NoteBankRange(std::uint32_t offset, std::uint32_t length) {
  bankRanges_.push_back({offset, length});
  LoadBank();
  // A missing bank matters only to a song that plays from it.
  if (bankImage_.empty() && !warnedNoBank_) {
    warnedNoBank_ = true;
    warnings_.push_back("bank file " + settings_.bankPath + ": " + bankProblem_ + "; bank samples are silent");
  }
  // Summed in 64 bits: offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and pass as in
  // range. A range ending exactly at kBankImageSize gives no warning.
  const std::uint64_t end = std::uint64_t{offset} + length;
  if (!bankImage_.empty() && end > kBankImageSize && !warnedBankRange_) {
    warnedBankRange_ = true;
    warnings_.push_back("bank range of " + std::to_string(length) + " bytes at byte " + std::to_string(offset) +
                        " reaches past the first 4 MiB of the bank file, which is all that is read; "
                        "it reads zeros from there on");
  }
}

namespace {

std::string Pick(const std::string& choice, const char* variable, const char* fallback) {
  if (!choice.empty()) return choice;
  const char* value = std::getenv(variable);
  // The result is a copy, so later changes to the environment don't reach the settings.
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace

SourceSettings ResolveSourceSettings(const std::string& bankPath, const std::string& voice) {
  return {Pick(bankPath, "KILOSYNTH_BANK", kDefaultBankPath), Pick(voice, "KILOSYNTH_VOICE", kDefaultVoice)};
}

}  // namespace ks::sources
