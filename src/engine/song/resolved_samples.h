// Sample data resolved ahead of the load: what a song's sample sources gave
// (decoded compressed samples, spoken texts, the bank ranges it reads), kept
// as bytes so that a player with no codec, speech engine or bank file (a web
// page) loads the song to the same samples.
//
// A load asks its sources in an order fixed by the container, so the record
// is a list of answers in that order; a replay checks each question against
// the answer it hands out and refuses answers meant for another song.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/song/load.h"

namespace ks {

enum class ResolvedKind : std::uint8_t { kCompressed = 1, kSpeech = 2 };

struct ResolvedAnswer {
  ResolvedKind kind = ResolvedKind::kCompressed;
  std::uint32_t object = 0;  // kCompressed: the object index asked for (from 0)
  std::string text;          // kSpeech: the text up to its zero
  std::vector<std::int16_t> pcm;
};

struct ResolvedBankRange {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

struct ResolvedSamples {
  std::vector<ResolvedAnswer> answers;  // in the order the load asked
  // The bank image's size (0: there was none) and the parts a load reads;
  // every other byte of it reads as zero.
  std::uint32_t bankSize = 0;
  std::vector<ResolvedBankRange> bankRanges;  // sorted, not overlapping
};

std::vector<std::uint8_t> WriteResolvedSamples(const ResolvedSamples& samples);
// Returns false with a one-line reason for bytes that are not such a record.
bool ReadResolvedSamples(std::span<const std::uint8_t> bytes, ResolvedSamples& samples, std::string& error);

// Passes every question on to the sources it wraps and keeps the answers.
class RecordingSources final : public SampleSources {
 public:
  explicit RecordingSources(SampleSources& inner) : inner_(inner) {}

  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data,
                                             std::uint32_t objectIndex) override;
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override;
  std::span<const std::uint8_t> BankImage() override;
  void NoteBankRange(std::uint32_t offset, std::uint32_t length) override;

  // The answers so far, with the bank ranges noted (merged) and their bytes.
  ResolvedSamples Resolved();

 private:
  SampleSources& inner_;
  std::vector<ResolvedAnswer> answers_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [begin, end)
};

// Hands out recorded answers in turn. A question that does not match the
// next answer gets nothing (the player stays silent) and is remembered.
class ResolvedSources final : public SampleSources {
 public:
  explicit ResolvedSources(ResolvedSamples samples);

  std::vector<std::int16_t> DecodeCompressed(std::span<const std::uint8_t> format, std::span<const std::uint8_t> data,
                                             std::uint32_t objectIndex) override;
  std::vector<std::int16_t> Speak(const std::uint8_t* text) override;
  std::span<const std::uint8_t> BankImage() override { return bank_; }

  // Whether every question matched and every answer was asked for.
  bool Matched() const { return !mismatch_ && next_ == samples_.answers.size(); }

 private:
  ResolvedAnswer* Next(ResolvedKind kind);

  ResolvedSamples samples_;
  std::vector<std::uint8_t> bank_;
  std::size_t next_ = 0;
  bool mismatch_ = false;
};

}  // namespace ks
