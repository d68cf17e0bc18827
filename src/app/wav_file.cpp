#include "app/wav_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/song/playback.h"

namespace ks::app {
namespace {

// Frames a file takes in one write (64 KiB of 16-bit audio).
constexpr std::uint32_t kBufferFrames = 16384;

// A WAV header can only be finished by seeking back, which a pipe can't do:
// output to standard output is built in memory and copied out at the end.
struct MemoryFile {
  std::vector<unsigned char> bytes;
  sf_count_t position = 0;
};

sf_count_t MemLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

// SEEK_SET keeps base at 0. A target past the end is allowed, and a later MemWrite fills the gap
// with zeros; a negative one fails and leaves the position alone.
sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = m->position;
  if (whence == SEEK_END) base = static_cast<sf_count_t>(m->bytes.size());
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  m->position = target;
  return m->position;
}

sf_count_t MemRead(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(m->bytes.size());
  if (m->position >= size) return 0;
  const sf_count_t n = std::min(count, size - m->position);
  std::memcpy(ptr, m->bytes.data() + m->position, static_cast<std::size_t>(n));
  m->position += n;
  return n;
}

// Overwrites in place and grows only past the end: with 44 bytes stored, 4 bytes at position 4 end
// at 8 and patch the header, while 4 at position 44 end at 48 and extend the vector.
sf_count_t MemWrite(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto end = static_cast<std::size_t>(m->position + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->position, ptr, static_cast<std::size_t>(count));
  m->position += count;
  return count;
}

sf_count_t MemTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

struct WavFile::Impl {
  SNDFILE* file = nullptr;
  bool asFloat = false;
  bool toStdout = false;
  std::string path;
  MemoryFile memory;
  SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
  // Frames wait here, interleaved, until kBufferFrames of them go to the
  // file in one write: libsndfile writes each call straight through, and a
  // system call a block cost a MIDI song's render about 4 % of its time.
  std::vector<float> floats;
  std::vector<std::int16_t> shorts;
  std::uint32_t buffered = 0;

  bool Flush();
};

bool WavFile::Impl::Flush() {
  if (buffered == 0) return true;
  const sf_count_t written =
      asFloat ? sf_writef_float(file, floats.data(), buffered) : sf_writef_short(file, shorts.data(), buffered);
  const bool ok = written == buffered;
  buffered = 0;
  if (!ok) std::fprintf(stderr, "kilosynth: cannot write %s: %s\n", path.c_str(), sf_strerror(file));
  return ok;
}

WavFile::~WavFile() {
  // Runs before impl_ is freed, so the callbacks can still reach the memory file while libsndfile
  // closes.
  if (impl_ && impl_->file) sf_close(impl_->file);
}

std::unique_ptr<WavFile> WavFile::Create(const std::string& path, bool asFloat) {
  std::unique_ptr<WavFile> wav(new WavFile());
  wav->impl_ = std::make_unique<Impl>();
  Impl& m = *wav->impl_;
  m.asFloat = asFloat;
  m.toStdout = path == "-";
  m.path = m.toStdout ? "standard output" : path;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  m.file = m.toStdout ? sf_open_virtual(&m.io, SFM_WRITE, &info, &m.memory)
                      : sf_open(path.c_str(), SFM_WRITE, &info);
  if (m.file == nullptr) {
    std::fprintf(stderr, "kilosynth: cannot write %s: %s\n", m.path.c_str(), sf_strerror(nullptr));
    return nullptr;
  }
  // A float file's peak chunk carries the time of writing: without it, two
  // renders of a song are the same bytes.
  sf_command(m.file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  if (asFloat) {
    m.floats.resize(2 * std::size_t{kBufferFrames});
  } else {
    m.shorts.resize(2 * std::size_t{kBufferFrames});
  }
  return wav;
}

std::uint64_t WavFile::MaxFrames(bool asFloat) {
  constexpr std::uint64_t kHeaderRoom = 4096;  // the RIFF header and its format and fact chunks, with room to spare
  // A frame is two floats (8 bytes) or two shorts (4 bytes), which gives 536,870,399 or
  // 1,073,740,799 frames.
  return (std::uint64_t{0xFFFFFFFF} - kHeaderRoom) / (asFloat ? 8 : 4);
}

bool WavFile::Write(const float* left, const float* right, std::uint32_t frames) {
  Impl& m = *impl_;
  while (frames > 0) {
    const std::uint32_t take = std::min(frames, kBufferFrames - m.buffered);
    const std::size_t at = 2 * std::size_t{m.buffered};
    if (m.asFloat) {
      for (std::uint32_t i = 0; i < take; ++i) {
        m.floats[at + 2 * i] = left[i];
        m.floats[at + 2 * i + 1] = right[i];
      }
    } else {
      ToPcm16Frames(left, right, take, m.shorts.data() + at);
    }
    m.buffered += take;
    left += take;
    right += take;
    frames -= take;
    if (m.buffered == kBufferFrames && !m.Flush()) return false;
  }
  return true;
}

bool WavFile::Close() {
  Impl& m = *impl_;
  if (m.file == nullptr) return false;
  const bool flushed = m.Flush();
  const int rc = sf_close(m.file);
  m.file = nullptr;
  if (!flushed) return false;
  if (rc != 0) {
    std::fprintf(stderr, "kilosynth: cannot finish %s: %s\n", m.path.c_str(), sf_error_number(rc));
    return false;
  }
  if (m.toStdout) {
    if (std::fwrite(m.memory.bytes.data(), 1, m.memory.bytes.size(), stdout) != m.memory.bytes.size() ||
        std::fflush(stdout) != 0) {
      std::fprintf(stderr, "kilosynth: cannot write standard output: %s\n", std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace ks::app
