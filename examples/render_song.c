/* Renders a kilosynth song to a 16-bit stereo WAV file using only the
 * library: from the song's first frame until its sound has died away, with
 * the trailing silence left out, as `kilosynth render` does.
 *
 *   render_song [SONG.bin] OUT.wav     (without SONG.bin, the demo song)
 *
 * Build: cc render_song.c $(pkg-config --cflags --libs kilosynth) */
#include <kilosynth.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void warn(void *user, const char *message) {
  (void)user;
  fprintf(stderr, "render_song: warning: %s\n", message);
}

static void put32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* A PCM WAV header for `frames` frames of 16-bit stereo at 44,100 Hz. */
static void wav_header(unsigned char header[44], uint32_t frames) {
  const uint32_t data = frames * 4;
  memcpy(header, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x10\0data\0\0\0\0", 44);
  put32(header + 4, 36 + data);
  put32(header + 24, KS_SAMPLE_RATE);
  put32(header + 28, KS_SAMPLE_RATE * 4);
  put32(header + 40, data);
}

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char *bytes = NULL;
  size_t used = 0, capacity = 0;
  for (;;) {
    if (used == capacity) {
      capacity = capacity ? 2 * capacity : 65536;
      unsigned char *grown = realloc(bytes, capacity);
      if (grown == NULL) break;
      bytes = grown;
    }
    const size_t got = fread(bytes + used, 1, capacity - used, f);
    used += got;
    if (got == 0) break;
  }
  fclose(f);
  *size = used;
  return bytes;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: render_song [SONG.bin] OUT.wav\n");
    return 2;
  }
  size_t size = 0;
  const void *song = NULL;
  unsigned char *file = NULL;
  if (argc == 3) {
    file = read_file(argv[1], &size);
    if (file == NULL) {
      fprintf(stderr, "render_song: cannot read %s\n", argv[1]);
      return 1;
    }
    song = file;
  } else {
    song = ks_embedded_song(&size);
  }

  ks_config config = {NULL, NULL, warn, NULL};
  char error[256];
  ks_player *player = ks_player_open(song, size, &config, error, sizeof error);
  free(file);
  if (player == NULL) {
    fprintf(stderr, "render_song: %s\n", error);
    return 2;
  }

  const char *out_path = argv[argc - 1];
  FILE *out = fopen(out_path, "wb");
  if (out == NULL) {
    fprintf(stderr, "render_song: cannot write %s\n", out_path);
    ks_player_close(player);
    return 1;
  }
  unsigned char header[44];
  wav_header(header, 0);
  fwrite(header, 1, sizeof header, out);

  /* Silent frames are written only once something audible follows them. */
  int16_t block[2 * KS_BLOCK_FRAMES];
  uint32_t written = 0, silent = 0;
  while (!ks_player_finished(player)) {
    ks_player_render_i16(player, block, KS_BLOCK_FRAMES);
    for (int i = 0; i < KS_BLOCK_FRAMES; ++i) {
      if (block[2 * i] == 0 && block[2 * i + 1] == 0) {
        ++silent;
        continue;
      }
      static const int16_t zeros[2] = {0, 0};
      for (; silent > 0; --silent, ++written) fwrite(zeros, sizeof zeros, 1, out);
      fwrite(block + 2 * i, sizeof(int16_t), 2, out);
      ++written;
    }
  }
  ks_player_close(player);

  wav_header(header, written);
  const int ok = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header;
  if (fclose(out) != 0 || !ok) {
    fprintf(stderr, "render_song: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}
