// Output to a JACK server: the song's player rendered inside the server's
// process callback, so that a live event sent before a period's callback
// sounds in that period (the player starts a new block at every period of
// 256 frames, or every few periods when they are shorter).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/song/song_player.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace ks {

struct JackOutput {
  jack_client_t* client = nullptr;
  jack_port_t* ports[2] = {};  // left, right
  std::atomic<SongPlayer*> player{nullptr};
  std::atomic<bool> serverGone{false};
  std::string clientName;         // as the server granted it
  std::uint32_t sampleRate = 0;
  std::uint32_t periodFrames = 0;  // the server's buffer size
};

// Opens a client on a running server (never starts one) with two output
// ports, out_left and out_right, and starts it rendering silence. False with
// the reason in error when no server runs or it refuses the client.
bool StartJackOutput(JackOutput& output, const std::string& name, std::string& error);

// Connects the output ports to the first two physical playback ports, if
// the server has any; returns how many were connected.
int ConnectJackPlayback(JackOutput& output);

// Frames from a sample written to the output ports until it is heard: the
// largest playback latency the server reports for the ports' connections,
// at least one period.
std::uint32_t JackPlaybackFrames(const JackOutput& output);

// From the next period on, renders the player (null: silence). The player
// must outlive its use: clear it, or stop the output, before freeing it.
void PublishJackSong(JackOutput& output, SongPlayer* player);

// Deactivates and closes the client; a period being rendered ends first.
void StopJackOutput(JackOutput& output);

}  // namespace ks
