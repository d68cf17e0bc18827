#include "app/file_kind.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ks::app {
namespace {

struct Signature {
  std::size_t offset;
  std::string_view bytes;
  // Where a container format says what it holds, at offset 8.
  std::string_view form;
  FileKind kind;
  const char* what;
};

using namespace std::string_view_literals;

constexpr Signature kSignatures[] = {
    {0, "MThd"sv, ""sv, FileKind::kMidi, "a MIDI file"},
    {0, "RIFF"sv, "RMID"sv, FileKind::kOther, "a RIFF MIDI file (convert it to a plain .mid file)"},
    {0, "RIFF"sv, "WAVE"sv, FileKind::kOther, "a WAV audio file"},
    {0, "RIFF"sv, "sfbk"sv, FileKind::kOther, "a SoundFont bank"},
    {0, "RIFF"sv, "DLS "sv, FileKind::kOther, "a DLS bank"},
    {0, "FORM"sv, "AIFF"sv, FileKind::kOther, "an AIFF audio file"},
    {0, "OggS"sv, ""sv, FileKind::kOther, "an Ogg file"},
    {0, "fLaC"sv, ""sv, FileKind::kOther, "a FLAC audio file"},
    {0, "ID3"sv, ""sv, FileKind::kOther, "an MP3 audio file"},
    {0, "\x89PNG"sv, ""sv, FileKind::kOther, "a PNG image"},
    {0, "%PDF"sv, ""sv, FileKind::kOther, "a PDF document"},
    {0, "PK\x03\x04"sv, ""sv, FileKind::kOther, "a ZIP archive"},
    {0, "\x1f\x8b"sv, ""sv, FileKind::kOther, "a gzip archive"},
    {0, "\x7f" "ELF"sv, ""sv, FileKind::kOther, "a program"},
};

bool Has(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && std::memcmp(bytes.data() + offset, what.data(), what.size()) == 0;
}

}  // namespace

FileIdentity IdentifyFile(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {FileKind::kEmpty, "an empty file"};
  for (const Signature& s : kSignatures)
    if (Has(bytes, s.offset, s.bytes) && (s.form.empty() || Has(bytes, 8, s.form))) return {s.kind, s.what};
  // A container's header is mostly zeros (the lengths and formats of unused
  // streams); a song text holds none.
  if (std::find(bytes.begin(), bytes.end(), 0) == bytes.end()) return {FileKind::kText, "a song text"};
  return {FileKind::kContainer, "a song container"};
}

}  // namespace ks::app
