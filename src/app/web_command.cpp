// kilosynth web: a song as a static page folder. The song's samples are
// resolved here (decoded, spoken, cut from the bank) so that the page needs
// nothing but the engine built as WebAssembly. Pages opened from disk may not
// fetch files, so every binary goes into a script as base64.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/offline_render.h"
#include "app/player_window.h"
#include "app/progress_bar.h"
#include "app/song_input.h"
#include "app/source_options.h"
#include "app/wav_file.h"
#include "authoring/text/song_size.h"
#include "authoring/text/text_values.h"
#include "engine/song/resolved_samples.h"

namespace ks::app {
namespace {

namespace fs = std::filesystem;

// What the web build makes: the engine module and the page's own files.
constexpr const char* kEngineFile = "kilosynth.wasm";
constexpr const char* kPageTemplate = "index.html";
constexpr const char* kPlayerScript = "kilosynth.js";

// Turns each group of three bytes into four digits and fills up the last group with '='. The
// reservation is exact: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (n > 1) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    // A group of n bytes yields n + 1 digits. The single byte 0x4D makes v 0x4D0000, whose top
    // six-bit values are 19 and 16, so the result is "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A JavaScript string literal; bytes from 0x80 up stay as they are (the
// page is UTF-8).
std::string JsString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as below 0x20
    // and be escaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || c == '<') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ByteCount(std::size_t n) { return authoring::Grouped(n) + (n == 1 ? " byte" : " bytes"); }

// Works in one pass over the input, so the ampersands it adds are not escaped again. The result
// suits element text and double-quoted attributes.
std::string HtmlText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The folder of the web build: $KILOSYNTH_WEB, else web/ beside this
// program (where scripts/build_web.sh puts it in a build tree).
std::optional<fs::path> FindWebBuild(std::vector<std::string>& tried) {
  std::vector<fs::path> candidates;
  // A non-empty variable replaces the folder beside the program instead of adding to it, so a
  // wrong value is reported rather than passed over.
  if (const char* env = std::getenv("KILOSYNTH_WEB"); env != nullptr && *env != '\0') {
    candidates.emplace_back(env);
  } else {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read there is no candidate at all, and the caller's message then says
    // "any folder".
    if (!ec) candidates.push_back(self.parent_path() / "web");
  }
  for (const fs::path& dir : candidates) {
    tried.push_back(dir.string());
    std::error_code ec;
    // A folder counts only when all three files are there. The error_code overloads make an
    // unreadable folder a plain mismatch instead of an exception.
    if (fs::is_regular_file(dir / kEngineFile, ec) && fs::is_regular_file(dir / kPageTemplate, ec) &&
        fs::is_regular_file(dir / kPlayerScript, ec))
      return dir;
  }
  return std::nullopt;
}

std::string FilledTemplate(std::string page) {
  const std::string key = "{{title}}";
  // Replaces every occurrence. Each search starts again from the front, so the loop ends only if
  // the escaped title does not contain the key.
  for (std::size_t at = page.find(key); at != std::string::npos; at = page.find(key))
    page.replace(at, key.size(), HtmlText(kPlayerWindowTitle));
  return page;
}

// One output file held whole in memory, named relative to the output folder.
struct PageFile {
  std::string name;
  std::string bytes;
};

// "tune" for tune.yaml, "song" for standard input or the embedded song.
std::string SongStem(const std::string& path) {
  if (path.empty() || path == "-") return "song";
  const std::string stem = fs::path(path).stem().string();
  // A path that ends in a slash has no stem.
  return stem.empty() ? "song" : stem;
}

}  // namespace

// Loads the song, finds the web build, measures the length and assembles every page file in memory
// before touching the output folder. Each failure returns its exit code at once, so nothing is
// written there until all inputs have been read.
int RunWeb(const WebOptions& options) {
  const auto sources = MakeSampleSources(options.sources);
  RecordingSources recording(*sources);
  SongInput input;
  LoadedSong song;
  if (const int rc = OpenSong(options.song, *sources, input, song, &recording); rc != kExitOk) return rc;
  // Has to follow OpenSong, which is handed the recorder.
  const std::vector<std::uint8_t> samples = WriteResolvedSamples(recording.Resolved());

  std::vector<std::string> tried;
  const std::optional<fs::path> build = FindWebBuild(tried);
  if (!build) {
    std::string places;
    for (const std::string& dir : tried) places += (places.empty() ? "" : ", ") + dir;
    std::fprintf(stderr,
                 "kilosynth web: the WebAssembly engine is not built (no %s in %s): build it with "
                 "scripts/build_web.sh, or name its folder in KILOSYNTH_WEB\n",
                 kEngineFile, places.empty() ? "any folder" : places.c_str());
    return kExitFailure;
  }

  // The page plays and downloads what `kilosynth render` writes: as many frames.
  if (LastEventTime(song) + kMaxTail > WavFile::MaxFrames(false)) {
    // The stated limit has the tail taken off, since the check adds the tail to the last event's
    // time.
    std::fprintf(stderr, "%s: the last event comes at %.0f s, too late for the page's WAV download (%.0f s at most)\n",
                 input.name.c_str(), double(LastEventTime(song)) / kSampleRate,
                 double(WavFile::MaxFrames(false) - kMaxTail) / kSampleRate);
    return kExitUsage;
  }
  ProgressBar bar("measuring");
  // Only an estimate for the bar, one second past the last event; the real length is known when
  // the render returns.
  const double expected = static_cast<double>(LastEventTime(song) + kSampleRate);
  // Renders the whole song but drops the audio: only the frame count is wanted, for song.js and
  // the closing report.
  const std::uint64_t frames = RenderOffline(
      song, std::nullopt, [](const float*, const float*, std::uint32_t) {},
      [&](std::uint64_t rendered) { bar.Update(static_cast<double>(rendered), expected); }, DefaultRenderThreads());
  bar.Finish();

  std::string engine, page, player;
  for (auto [name, bytes] : {std::pair{kEngineFile, &engine}, {kPageTemplate, &page}, {kPlayerScript, &player}})
    if (const int rc = ReadInputFile((*build / name).string(), kMaxSongFileBytes, *bytes); rc != kExitOk) return rc;

  // The data scripts assign to fields of kilosynthData, so the page must define that object before
  // loading them. Base64 can stand between quotes unescaped, as its alphabet has no quote or
  // backslash; the song name needs JsString.
  const std::vector<PageFile> files = {
      {"index.html", FilledTemplate(page)},
      {kPlayerScript, player},
      {"engine.js", "kilosynthData.engine = \"" +
                        Base64({reinterpret_cast<const std::uint8_t*>(engine.data()), engine.size()}) + "\";\n"},
      {"song.js", "kilosynthData.name = " + JsString(SongStem(options.song)) + ";\n" +
                      "kilosynthData.frames = " + std::to_string(frames) + ";\n" + "kilosynthData.song = \"" +
                      Base64(input.bytes) + "\";\n" + "kilosynthData.samples = \"" + Base64(samples) + "\";\n"},
  };

  std::error_code ec;
  // A folder that already exists is no error, and files of the same names are then written again.
  fs::create_directories(options.output, ec);
  if (ec) return IoFailure("create", options.output, ec.message().c_str());
  std::string report;
  std::vector<std::uint8_t> all;
  for (const PageFile& file : files) {
    const std::string path = (fs::path(options.output) / file.name).string();
    // Stops at the first failure, leaving the files before it in place.
    if (const int rc = WriteOutputFile(path, file.bytes.data(), file.bytes.size()); rc != kExitOk) return rc;
    report += (report.empty() ? "" : ", ") + file.name + " " + ByteCount(file.bytes.size());
    all.insert(all.end(), file.bytes.begin(), file.bytes.end());
  }
  // Measured over all the files joined together, not summed file by file. When no size comes back,
  // the report leaves that part out.
  const auto compressed = authoring::ZstdSize(all);
  // The c_str pointers belong to temporary strings that last until this whole statement ends; they
  // must not be kept beyond it.
  std::printf("%s: %s\n%s in all%s; the song plays %.1f s\n", options.output.c_str(), report.c_str(),
              ByteCount(all.size()).c_str(),
              compressed ? (", " + ByteCount(*compressed) + " compressed (zstd)").c_str() : "",
              static_cast<double>(frames) / kSampleRate);
  return kExitOk;
}

}  // namespace ks::app
