// Placeholder: replaced by the real song generator.
#include <cstdio>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  std::fclose(f);
  f = std::fopen(argv[2], "w");
  if (!f) return 1;
  std::fputs("#include \"embedded_song.h\"\nnamespace ks {\nstd::span<const std::uint8_t> EmbeddedSong() { return {}; }\n}\n", f);
  std::fclose(f);
  return 0;
}
