// A song container through the C interface: opened, rendered for two seconds
// in calls of varied sizes with live events between them, and closed. The
// voice doesn't exist and the bank file is missing, so speech and the bank
// cost nothing; the compressed-sample decoder runs for real.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kilosynth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ks_config config{"/nonexistent/bank.sf2", "no-such-voice", nullptr, nullptr};
  char error[128];
  ks_player* player = ks_player_open(data, size, &config, error, sizeof error);
  if (player == nullptr) {
    if (error[0] == '\0') std::abort();  // a refusal always says why
    return 0;
  }
  static float samples[2 * 5000];
  constexpr std::size_t kSizes[] = {1, 256, 4999, 300, 77};
  std::size_t total = 0;
  for (int k = 0; total < 2 * KS_SAMPLE_RATE; ++k) {
    total += ks_player_render_f32(player, samples, kSizes[k % 5]);
    if (k % 64 == 0) ks_player_note_on(player, k % 16, (k * 37) % 128, 100);
    if (k % 64 == 32) ks_player_controller(player, k % 16, k % 14, (k * 11) % 128);
  }
  if (ks_player_position(player) != total) std::abort();
  ks_player_close(player);
  return 0;
}
