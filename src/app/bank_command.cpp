/*
 * Reads a sound bank and prints a summary line and a table of its samples. RunBank goes over the
 * samples twice, because the usable count and the name column's width must be known before the
 * first row is printed. Both passes pick samples by the same test and measure or print names
 * through Printable, so a change to one pass must be made in the other or the columns no longer
 * line up.
 */
#include "app/bank_command.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/song_input.h"
#include "app/source_options.h"
#include "authoring/samples/sound_bank.h"

namespace ks::app {
namespace {

// Caps the padding, not the name: a 40-character name is printed whole and pushes the rest of its
// row to the right.
constexpr std::size_t kMaxNameColumn = 32;

// Sample names are bytes from the file: anything unprintable is escaped so
// that a listing never writes control characters to the terminal.
std::string Printable(const std::string& name) {
  std::string out;
  for (const char c : name) {
    // Where char is signed, byte 0xE9 would be negative and come out of %02X as FFFFFFE9; the cast
    // keeps it at two digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

bool Usable(const authoring::BankSample& s) { return s.playable && authoring::WithinBankImage(s); }

// One row of the table, without the padding an empty last column leaves.
template <typename... Args>
void Row(const char* format, Args... args) {
  char line[512];
  // A row longer than 511 characters is cut here rather than written past the buffer.
  std::snprintf(line, sizeof line, format, args...);
  std::string text = line;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::puts(text.c_str());
}

}  // namespace

int RunBank(const BankOptions& options) {
  const std::string path =
      options.file.empty() ? ResolveSourceSettings(SourceOptions{}).bankPath : options.file;
  authoring::SoundBank bank;
  std::string problem;
  if (!authoring::ReadSoundBank(path, bank, problem)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), problem.c_str());
    return kExitUsage;
  }

  std::size_t usable = 0;
  // The width of the heading NAME, which is the least the column can have.
  std::size_t nameWidth = 4;
  for (const authoring::BankSample& s : bank.samples) {
    if (Usable(s)) ++usable;
    if (Usable(s) || options.all) nameWidth = std::max(nameWidth, std::min(Printable(s.name).size(), kMaxNameColumn));
  }
  std::printf("%s: %s, %llu bytes, %zu samples, %zu playable within the first 4 MiB\n", path.c_str(),
              bank.format == authoring::BankFormat::kDls ? "DLS" : "SoundFont",
              static_cast<unsigned long long>(bank.fileSize), bank.samples.size(), usable);
  Row("%-*s %6s %4s %5s %8s %-17s %s", static_cast<int>(nameWidth), "NAME", "RATE", "ROOT", "CENTS",
              "FRAMES", "LOOP", options.all ? "IN 4 MIB" : "");
  for (const authoring::BankSample& s : bank.samples) {
    if (!Usable(s) && !options.all) continue;
    const std::string loop =
        s.looped ? std::to_string(s.loopStart) + ".." + std::to_string(s.loopEnd) : std::string("-");
    std::string where;
    if (options.all) {
      where = authoring::WithinBankImage(s) ? "yes" : "no";
      if (!s.playable) where += " (" + s.problem + ")";
    }
    // FRAMES is half the length, at two bytes a frame: a length of 88200 shows as 44100.
    Row("%-*s %6u %4d %5d %8llu %-17s %s", static_cast<int>(nameWidth), Printable(s.name).c_str(),
                s.sampleRate, s.rootKey, s.fineTune, static_cast<unsigned long long>(s.length / 2), loop.c_str(),
                where.c_str());
  }
  // Output is buffered, so a full disk may show only at this flush; checking it turns the loss
  // into a failing exit code.
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
}

}  // namespace ks::app
