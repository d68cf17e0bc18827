// Resolved sample data, as a song page carries it in song.js: read, written
// back (the format has one spelling, so the bytes must come back the same),
// and given with a song that asks every source to the C interface, which
// opens it and renders a few blocks or refuses it with a reason.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/song/resolved_samples.h"
#include "kilosynth.h"

namespace {

// The player corpus's song with a compressed sample, bank samples and speech.
const std::vector<char>& Song() {
  static const std::vector<char> song = [] {
    std::ifstream in(KS_FUZZ_SONG, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.empty()) std::abort();
    return bytes;
  }();
  return song;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ks::ResolvedSamples samples;
  std::string error;
  if (ks::ReadResolvedSamples({data, size}, samples, error)) {
    const std::vector<std::uint8_t> again = ks::WriteResolvedSamples(samples);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }

  char message[128];
  ks_player* player = ks_player_open_resolved(Song().data(), Song().size(), data, size, message, sizeof message);
  if (player == nullptr) {
    if (message[0] == '\0') std::abort();
    return 0;
  }
  static float frames[2 * 1024];
  ks_player_render_f32(player, frames, 1024);
  ks_player_close(player);
  return 0;
}
