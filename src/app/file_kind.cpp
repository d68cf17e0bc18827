#include "app/file_kind.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ks::app {
namespace {

struct Signature {
  std::string_view bytes;  // at the start of the file
  // Where a container format says what it holds, at offset 8.
  std::string_view form;
  FileKind kind;
  const char* what;
};

using namespace std::string_view_literals;

constexpr Signature kSignatures[] = {
    {"MThd"sv, ""sv, FileKind::kMidi, "a MIDI file"},
    {"RIFF"sv, "RMID"sv, FileKind::kOther, "a RIFF MIDI file (convert it to a plain .mid file)"},
    {"RIFF"sv, "WAVE"sv, FileKind::kOther, "a WAV audio file"},
    {"RIFF"sv, "sfbk"sv, FileKind::kOther, "a SoundFont bank"},
    {"RIFF"sv, "DLS "sv, FileKind::kOther, "a DLS bank"},
    {"FORM"sv, "AIFF"sv, FileKind::kOther, "an AIFF audio file"},
    {"OggS"sv, ""sv, FileKind::kOther, "an Ogg file"},
    {"fLaC"sv, ""sv, FileKind::kOther, "a FLAC audio file"},
    {"ID3"sv, ""sv, FileKind::kOther, "an MP3 audio file"},
    {"\x89PNG"sv, ""sv, FileKind::kOther, "a PNG image"},
    {"%PDF"sv, ""sv, FileKind::kOther, "a PDF document"},
    {"PK\x03\x04"sv, ""sv, FileKind::kOther, "a ZIP archive"},
    {"\x1f\x8b"sv, ""sv, FileKind::kOther, "a gzip archive"},
    {"\x7f" "ELF"sv, ""sv, FileKind::kOther, "a program"},
};

bool Has(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && std::memcmp(bytes.data() + offset, what.data(), what.size()) == 0;
}

}  // namespace

FileIdentity IdentifyFile(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {FileKind::kEmpty, "an empty file"};
  for (const Signature& s : kSignatures)
    if (Has(bytes, 0, s.bytes) && (s.form.empty() || Has(bytes, 8, s.form))) return {s.kind, s.what};
  // A container's header is mostly zeros (the lengths and formats of unused
  // streams); a song text holds none.
  if (std::find(bytes.begin(), bytes.end(), 0) == bytes.end()) return {FileKind::kText, "a song text"};
  return {FileKind::kContainer, "a song container"};
}

}  // namespace ks::app
