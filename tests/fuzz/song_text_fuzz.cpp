// Song text as `compile` takes it. Files the text names are looked up in a
// folder holding one small MIDI file (a.mid) and one WAV file (a.wav); the
// voice named doesn't exist, so samples made from speech fail fast.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "authoring/conveniences.h"

namespace {

const std::uint8_t kMidi[] = {
    'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,                  // format 0, one track, 96 ticks a beat
    'M', 'T', 'r', 'k', 0, 0, 0, 20,                                    //
    0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xB0, 7, 90,          // a note, then volume
    0x00, 0x91, 64, 80, 0x30, 0x81, 64, 0, 0x00, 0xFF, 0x2F, 0x00};     // another channel, end

// 64 samples of 16-bit mono PCM at 8,000 Hz.
std::vector<std::uint8_t> WaveFile() {
  std::vector<std::uint8_t> wav;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) { wav.insert(wav.end(), t, t + 4); };
  tag("RIFF"), put(36 + 128, 4), tag("WAVE");
  tag("fmt "), put(16, 4), put(1, 2), put(1, 2), put(8000, 4), put(16000, 4), put(2, 2), put(16, 2);
  tag("data"), put(128, 4);
  for (int i = 0; i < 64; ++i) put(static_cast<std::uint32_t>((i % 16) * 2000 - 16000), 2);
  return wav;
}

std::string MakeFolder() {
  char name[] = "/tmp/kilosynth-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) std::abort();
  const std::string folder = name;
  std::ofstream(folder + "/a.mid", std::ios::binary).write(reinterpret_cast<const char*>(kMidi), sizeof kMidi);
  const std::vector<std::uint8_t> wav = WaveFile();
  std::ofstream(folder + "/a.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                            static_cast<std::streamsize>(wav.size()));
  return folder;
}

// The folder, removed when the fuzzer exits.
struct Folder {
  Folder() : path(MakeFolder()) {}
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  const std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Folder folder;
  ks::authoring::CompileOptions options = ks::authoring::WithAllConveniences({});
  options.baseDirectory = folder.path;
  options.voice = "no-such-voice";
  std::vector<std::uint8_t> container;
  std::string error;
  std::vector<std::string> warnings;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!ks::authoring::CompileSong(text, "fuzz.yaml", container, error, options, &warnings) && error.empty())
    std::abort();  // a refusal always says why
  return 0;
}
