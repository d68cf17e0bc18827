/* kilosynth: a small software synthesizer and song player, as a library.
 *
 * A player holds one loaded song with its own synth; players are independent
 * of each other. Rendering always runs in whole blocks of 256 frames from
 * the song's first frame, and frames left over from a block are kept for the
 * next call, so the samples are the same whatever number of frames each call
 * asks for: those `kilosynth render` writes.
 *
 * Threads: a player is used by one thread at a time, except that one other
 * thread may send live events (note on, note off, controller) while it
 * renders. Different players may be used on different threads at once.
 * Every function accepts NULL for the player and then does nothing. The
 * library prints nothing; warnings go to the callback in ks_config.
 *
 * Audio is 44,100 Hz, interleaved stereo (left, right). */
#ifndef KILOSYNTH_H
#define KILOSYNTH_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KS_API __attribute__((visibility("default")))
#else
#define KS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KS_SAMPLE_RATE 44100
#define KS_BLOCK_FRAMES 256

typedef struct ks_player ks_player;

/* Called with one line (no newline) for each problem with a sample source:
 * a compressed sample that can't be decoded, speech without a voice, a bank
 * file that can't be read. The player concerned stays silent. */
typedef void (*ks_warning_fn)(void *user, const char *message);

typedef struct ks_config {
  const char *bank_path; /* the sound bank file; NULL or "": $KILOSYNTH_BANK, else
                            /usr/share/sounds/sf2/default-GM.sf2 */
  const char *voice;     /* the espeak-ng voice; NULL or "": $KILOSYNTH_VOICE, else "en" */
  ks_warning_fn warning; /* NULL: warnings are dropped */
  void *warning_user;    /* handed to warning */
} ks_config;

/* Loads a song container of `bytes` bytes (the bytes are not kept). config
 * may be NULL for the defaults. Returns NULL for a song that can't be loaded,
 * with a one-line message in error (when error is not NULL and error_size is
 * not 0; always zero-terminated, cut to fit). */
KS_API ks_player *ks_player_open(const void *song, size_t bytes, const ks_config *config, char *error,
                                 size_t error_size);

/* Like ks_player_open, but the song's own events are left out: the player is
 * an instrument, its channels as the song sets them up, played by live
 * events alone. */
KS_API ks_player *ks_player_open_channels(const void *song, size_t bytes, const ks_config *config, char *error,
                                          size_t error_size);

/* Like ks_player_open, but the song's sample data comes resolved ahead in
 * `samples` (what `kilosynth web` puts in a page's song.js, in base64 as
 * kilosynthData.samples: the song's decoded compressed samples, its spoken
 * texts and the bank ranges it reads),
 * so the player needs no codec, speech engine or bank file and sounds as the
 * program's render of the song does. Sample data made for another song, or
 * damaged, refuses the song with a message. */
KS_API ks_player *ks_player_open_resolved(const void *song, size_t bytes, const void *samples, size_t samples_bytes,
                                          char *error, size_t error_size);

/* The demo song built into the library, and its size in bytes. */
KS_API const void *ks_embedded_song(size_t *bytes);

/* Render the next `frames` frames into interleaved_stereo (2 * frames
 * values). Returns frames, or 0 for a NULL player or buffer. The float
 * samples are the synth's output; the 16-bit ones are those clipped to
 * [-1, 1], times 32767 and truncated toward zero. */
KS_API size_t ks_player_render_f32(ks_player *player, float *interleaved_stereo, size_t frames);
KS_API size_t ks_player_render_i16(ks_player *player, int16_t *interleaved_stereo, size_t frames);

/* Live events, applied at the start of the next block, after the song's own
 * events of that block. channel 0..15, note 0..127, velocity 1..127 (0 is a
 * note off), controller 0..127, value 0..127; anything else is ignored, as
 * are events beyond the 256 waiting for one block. */
KS_API void ks_player_note_on(ks_player *player, int channel, int note, int velocity);
KS_API void ks_player_note_off(ks_player *player, int channel, int note);
KS_API void ks_player_controller(ks_player *player, int channel, int controller, int value);

/* Frames rendered so far (handed out by the render functions). */
KS_API uint64_t ks_player_position(const ks_player *player);

/* 1 once the song's last event has passed and its sound has died away (1.5 s
 * of 16-bit silence), or 60 s after its last event; else 0. */
KS_API int ks_player_finished(const ks_player *player);

KS_API void ks_player_close(ks_player *player);

#ifdef __cplusplus
}
#endif

#endif /* KILOSYNTH_H */
