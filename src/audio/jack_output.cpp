/*
 * Renders the song's player inside the JACK server's process callback. StartJackOutput opens the
 * client, registers both ports and only then activates it, so the callback finds its ports in
 * place; it writes zeros until PublishJackSong stores a player. The player pointer and the
 * shutdown flag are atomic because JACK calls back on threads of its own. Connecting the ports or
 * asking for their latency needs a successful start first, and StopJackOutput returns the client,
 * ports and player to null.
 */
#include "audio/jack_output.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstring>

namespace ks {
namespace {

// Loads the player once, so one period never mixes two songs. The acquire pairs with the release
// in PublishJackSong: whatever was written to the player before publishing is visible here.
int Process(jack_nframes_t frames, void* arg) {
  auto* output = static_cast<JackOutput*>(arg);
  auto* left = static_cast<float*>(jack_port_get_buffer(output->ports[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(output->ports[1], frames));
  SongPlayer* player = output->player.load(std::memory_order_acquire);
  if (player == nullptr) {
    // JACK does not clear port buffers, so silence has to be written out.
    std::fill(left, left + frames, 0.0f);
    std::fill(right, right + frames, 0.0f);
    return 0;
  }
  player->Render(frames, [&](const float* l, const float* r, std::size_t offset, std::uint32_t n) {
    std::copy(l, l + n, left + offset);
    std::copy(r, r + n, right + offset);
  });
  return 0;
}

// Without a server libjack explains at length on stderr why it could not
// connect; the caller says it in one line and falls back to the sound card.
void Quiet(const char*) {}

void OnShutdown(void* arg) { static_cast<JackOutput*>(arg)->serverGone.store(true, std::memory_order_release); }

}  // namespace

bool StartJackOutput(JackOutput& output, const std::string& name, std::string& error) {
  // Set before the client is opened, since a failed open is what sets off the messages.
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
  jack_status_t status{};
  output.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  // The status is a set of bits, hence the mask rather than a comparison.
  if (output.client == nullptr) {
    error = (status & JackServerFailed) != 0 ? "no JACK server runs" : "the JACK server refused the client";
    return false;
  }
  // The server may alter a name that is already taken, so the granted one is read back.
  output.clientName = jack_get_client_name(output.client);
  output.sampleRate = jack_get_sample_rate(output.client);
  output.periodFrames = jack_get_buffer_size(output.client);
  const char* names[2] = {"out_left", "out_right"};
  for (int i = 0; i < 2; ++i) {
    output.ports[i] = jack_port_register(output.client, names[i], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (output.ports[i] == nullptr) {
      error = std::string("the JACK server refused the port ") + names[i];
      StopJackOutput(output);
      return false;
    }
  }
  // Both callbacks must be registered before jack_activate, after which periods start arriving.
  jack_set_process_callback(output.client, Process, &output);
  jack_on_shutdown(output.client, OnShutdown, &output);
  if (jack_activate(output.client) != 0) {
    error = "the JACK server would not start the client";
    StopJackOutput(output);
    return false;
  }
  return true;
}

int ConnectJackPlayback(JackOutput& output) {
  const char** playback =
      jack_get_ports(output.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
  if (playback == nullptr) return 0;
  int connected = 0;
  // The port list ends with a null, so a device with one playback port gets the left side only.
  for (int i = 0; i < 2 && playback[i] != nullptr; ++i)
    if (jack_connect(output.client, jack_port_name(output.ports[i]), playback[i]) == 0) ++connected;
  jack_free(playback);
  return connected;
}

// With a period of 256 and a reported latency of 512 this gives 512; with a latency of 0 it gives
// 256.
std::uint32_t JackPlaybackFrames(const JackOutput& output) {
  std::uint32_t frames = output.periodFrames;
  for (jack_port_t* port : output.ports) {
    jack_latency_range_t range{};
    jack_port_get_latency_range(port, JackPlaybackLatency, &range);
    frames = std::max<std::uint32_t>(frames, range.max);
  }
  return frames;
}

void PublishJackSong(JackOutput& output, SongPlayer* player) {
  output.player.store(player, std::memory_order_release);
}

void StopJackOutput(JackOutput& output) {
  // Makes a second stop, or one after a failed open, do nothing.
  if (output.client == nullptr) return;
  // Closing deactivates first, which waits for a process callback under way.
  jack_client_close(output.client);
  output.client = nullptr;
  output.ports[0] = output.ports[1] = nullptr;
  output.player.store(nullptr);
}

}  // namespace ks
