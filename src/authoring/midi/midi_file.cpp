/*
 * Turns the bytes of a Standard MIDI File into one list of channel messages, each with a tick and
 * a time in seconds. ReadMidiFile checks the header, then runs one TrackReader per MTrk chunk; the
 * readers append to the same message list and the same tempo list. Seconds are worked out last,
 * because a tempo event in one track changes the time of messages in the others, so both lists
 * must be complete and in tick order first. A problem found at any depth is thrown as a Failure,
 * which ReadMidiFile turns into its false result and error text.
 */
#include "authoring/midi/midi_file.h"

#include <algorithm>
#include <cstdio>

namespace ks::authoring {
namespace {

// The highest tick that 32 bits hold. A delta time is below 2^28, so adding one to a tick within
// this bound can't wrap 64 bits, and ApplyTempoMap relies on the bound for its products.
constexpr std::uint64_t kMaxTick = 0xFFFFFFFFu;
constexpr std::uint32_t kDefaultTempo = 500000;  // 120 quarter notes a minute
// Four bytes of 7 bits carry 28 bits, so a decoded value is at most 268435455.
constexpr int kMaxVlqBytes = 4;

// at is an offset in the whole file, not within a track or chunk.
struct Failure {
  std::size_t at;
  std::string what;
};

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::uint32_t Big32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Big16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Printable ASCII stays as it is and other bytes become hex escapes, so a damaged chunk name puts
// no control characters into the error text.
std::string ChunkName(const std::uint8_t* p) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      name += static_cast<char>(p[i]);
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", p[i]);
      name += text;
    }
  }
  return name;
}

// Data bytes after a channel status, by its high nibble 0x8..0xE.
int DataLength(std::uint8_t status) { return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2; }

// Collected over all tracks before MidiFile::tempos is built; track and position decide which of
// two changes at one tick comes last.
struct TempoEvent {
  std::uint64_t tick;
  std::uint32_t track;
  std::uint32_t position;
  std::uint32_t value;
};

// Reads the events of one track chunk, from begin up to but not including end. bytes_ spans the
// whole file, so at_ is also the offset used in errors and messages. Byte and Skip keep at_ from
// passing end_, which the subtraction in Skip depends on.
class TrackReader {
 public:
  TrackReader(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end, std::uint32_t track,
              MidiFile& file, std::vector<TempoEvent>& tempos)
      : bytes_(bytes), at_(begin), end_(end), track_(track), file_(file), tempos_(tempos) {}

  // Each round reads a delta time and one event. Bytes that run out between two events end the
  // track without an error, even if no end-of-track event came.
  void Run() {
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    for (std::uint32_t position = 0; at_ < end_; ++position) {
      const std::size_t start = at_;
      tick += Vlq("a delta time");
      if (tick > kMaxTick) throw Failure{start, "the track's time passes tick 4294967295"};
      std::uint8_t status = Byte("an event");
      if (status < 0x80) {
        // Running status: the byte read is the first data byte.
        if (running == 0) throw Failure{at_ - 1, "data byte " + Hex(status) + " with no running status"};
        // Steps back so that Channel reads this byte again as data. After 90 3C 64, the bytes 10
        // 40 64 are a delta of 16 and another note-on, of note 64 with velocity 100.
        --at_;
        status = running;
      }
      if (status < 0xF0) {
        Channel(status, tick, position, start);
        running = status;
      } else if (status == 0xF0 || status == 0xF7) {
        Skip(Vlq("a sysex length"), "sysex message");
        ++file_.sysexCount;
        // A data byte straight after a sysex or meta event is an error until a new channel status
        // sets this again.
        running = 0;
      } else if (status == 0xFF) {
        const std::uint8_t type = Byte("a meta event type");
        const std::uint32_t length = Vlq("a meta event length");
        const std::size_t data = at_;
        // Skipped by its announced length before the type is looked at, so types not handled here
        // pass over, and the tempo bytes read below are known to lie inside the track.
        Skip(length, "meta event");
        running = 0;
        if (type == 0x2F) return;  // end of track: whatever follows in the chunk is not read
        if (type == 0x51) {
          if (length != 3) throw Failure{start, "tempo event of " + std::to_string(length) + " bytes, not 3"};
          const std::uint8_t* p = bytes_.data() + data;
          // A 24-bit value, highest byte first: 07 A1 20 gives 500000.
          tempos_.push_back({tick, track_, position, std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]});
        }
      } else {
        throw Failure{at_ - 1, "status " + Hex(status) + " is not allowed in a MIDI file"};
      }
    }
  }

 private:
  std::uint8_t Byte(const char* what) {
    if (at_ >= end_) throw Failure{at_, std::string("the track ends in ") + what};
    return bytes_[at_++];
  }

  // Seven bits a byte, highest first, with the top bit set on every byte but the last: 81 48 gives
  // 1 x 128 + 72 = 200.
  std::uint32_t Vlq(const char* what) {
    const std::size_t start = at_;
    std::uint32_t value = 0;
    for (int i = 0; i < kMaxVlqBytes; ++i) {
      const std::uint8_t b = Byte(what);
      value = value << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) return value;
    }
    throw Failure{start, std::string(what) + " longer than 4 bytes"};
  }

  void Skip(std::uint32_t length, const char* what) {
    // Compared with what is left, not added to at_ first, so a huge length can't wrap the sum.
    if (length > end_ - at_)
      throw Failure{at_, std::string(what) + " of " + std::to_string(length) + " bytes runs past the end of the track (" +
                             std::to_string(end_ - at_) + " left)"};
    at_ += length;
  }

  // start is where the event's delta time begins, so a message's offset points there and not at
  // its status byte.
  void Channel(std::uint8_t status, std::uint64_t tick, std::uint32_t position, std::size_t start) {
    std::uint8_t data[2] = {0, 0};
    for (int i = 0; i < DataLength(status); ++i) {
      data[i] = Byte("a channel message");
      if (data[i] >= 0x80) throw Failure{at_ - 1, "data byte " + Hex(data[i]) + " of status " + Hex(status) + " has its top bit set"};
    }
    // The cap covers the tracks together, since they share file_.
    if (file_.messages.size() >= kMaxMidiMessages)
      throw Failure{start, "more than " + std::to_string(kMaxMidiMessages) + " channel messages"};
    // status is a by-value copy, so Run's running status stays a note-on and data bytes that
    // follow still start notes.
    if ((status & 0xF0) == 0x90 && data[1] == 0) status = static_cast<std::uint8_t>(0x80 | (status & 0x0F));
    MidiMessage m;
    m.tick = tick;
    m.track = track_;
    m.position = position;
    m.offset = static_cast<std::uint32_t>(start);
    m.status = status;
    m.data1 = data[0];
    m.data2 = data[1];
    file_.messages.push_back(m);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
  std::size_t end_;
  std::uint32_t track_;
  MidiFile& file_;
  std::vector<TempoEvent>& tempos_;
};

void ReadHeader(std::span<const std::uint8_t> bytes, MidiFile& file, std::size_t& next) {
  static constexpr std::uint8_t kMThd[4] = {'M', 'T', 'h', 'd'};
  if (bytes.size() < 8 || !std::equal(kMThd, kMThd + 4, bytes.data()))
    throw Failure{0, "not a Standard MIDI File: it does not start with an MThd chunk"};
  const std::uint32_t length = Big32(bytes.data() + 4);
  if (length < 6) throw Failure{4, "the header chunk holds " + std::to_string(length) + " bytes, fewer than 6"};
  // With at least 6 bytes announced and present, the fixed reads up to offset 13 stay in bounds.
  if (length > bytes.size() - 8)
    throw Failure{4, "the header chunk of " + std::to_string(length) + " bytes runs past the end of the file (" +
                         std::to_string(bytes.size() - 8) + " left)"};
  file.format = Big16(bytes.data() + 8);
  file.trackCount = Big16(bytes.data() + 10);
  file.division = Big16(bytes.data() + 12);
  if (file.format == 2) throw Failure{8, "format 2 (independent sequences) is not supported"};
  if (file.format > 2) throw Failure{8, "unknown format " + std::to_string(file.format)};
  if (file.format == 0 && file.trackCount != 1)
    throw Failure{10, "format 0 holds one track, the header announces " + std::to_string(file.trackCount)};
  if (IsSmpteDivision(file.division)) {
    // The high byte is a negative number in two's complement: a division of 0xE728 has 0xE7 = -25,
    // so 25 frames a second, and 0x28 = 40 ticks a frame.
    const int fps = -static_cast<std::int8_t>(file.division >> 8);
    if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
      throw Failure{12, "SMPTE timing of " + std::to_string(fps) + " frames a second (24, 25, 29 or 30 expected)"};
    if ((file.division & 0xFF) == 0) throw Failure{13, "SMPTE timing of 0 ticks a frame"};
  } else if (file.division == 0) {
    throw Failure{12, "a division of 0 ticks a quarter note"};
  }
  // Follows the announced length, so the extra bytes of a header longer than 6 are stepped over.
  next = 8 + length;
}

// Seconds of every message under the tempo map; messages are in tick order.
void ApplyTempoMap(MidiFile& file, std::vector<TempoEvent>& events) {
  const std::uint32_t division = file.division;
  if (IsSmpteDivision(file.division)) {
    const int fps = -static_cast<std::int8_t>(division >> 8);
    // 29 stands for 30 frames a second slowed by 1000/1001.
    const double ticksPerSecond = (fps == 29 ? 30000.0 / 1001.0 : fps) * (division & 0xFF);
    for (MidiMessage& m : file.messages) m.seconds = static_cast<double>(m.tick) / ticksPerSecond;
  } else {
    // The events were gathered track by track and must be merged by tick before regions can be
    // built from them.
    std::stable_sort(events.begin(), events.end(), [](const TempoEvent& a, const TempoEvent& b) {
      if (a.tick != b.tick) return a.tick < b.tick;
      if (a.track != b.track) return a.track < b.track;
      return a.position < b.position;
    });
    // The default holds until the first tempo event; one at tick 0 overwrites this entry in the
    // loop below.
    file.tempos.assign(1, MidiTempo{0, kDefaultTempo});
    for (const TempoEvent& e : events) {
      if (e.tick == file.tempos.back().tick) {
        file.tempos.back().microsecondsPerQuarter = e.value;
      } else {
        file.tempos.push_back({e.tick, e.value});
      }
    }
    // Time in microsecond-ticks (microseconds x division), summed exactly;
    // one division turns it into seconds.
    const double unitsPerSecond = 1e6 * division;
    // The latest allowed time, about 48696 seconds, in the same units as regionStart.
    const auto limit = static_cast<std::uint64_t>(kMidiSampleLimit / kMidiSampleRate * unitsPerSecond) + 1;
    std::size_t region = 0;
    std::uint64_t regionStart = 0;
    for (MidiMessage& m : file.messages) {
      // Messages and tempos both rise by tick, so region only moves forward and one pass serves
      // the whole file.
      while (region + 1 < file.tempos.size() && file.tempos[region + 1].tick <= m.tick && regionStart <= limit) {
        regionStart += (file.tempos[region + 1].tick - file.tempos[region].tick) * file.tempos[region].microsecondsPerQuarter;
        ++region;
      }
      // Ticks stay below 2^32 and tempos below 2^24: no product overflows,
      // and a start past the limit puts every later message past it too.
      const std::uint64_t units = regionStart + (m.tick - file.tempos[region].tick) * file.tempos[region].microsecondsPerQuarter;
      // At division 480 and the default tempo, tick 960 gives 960 x 500000 = 480000000 units, at
      // 480000000 units a second: 1 second. Past the limit, kMidiSampleLimit is used as a number
      // of seconds, large enough that the check below refuses the message.
      m.seconds = regionStart > limit ? kMidiSampleLimit : static_cast<double>(units) / unitsPerSecond;
    }
  }
  for (const MidiMessage& m : file.messages) {
    if (m.seconds * kMidiSampleRate >= kMidiSampleLimit) {
      char text[160];
      std::snprintf(text, sizeof text, "an event at tick %llu comes %.0f seconds in, later than a song can last (%.0f s)",
                    static_cast<unsigned long long>(m.tick), m.seconds, kMidiSampleLimit / kMidiSampleRate);
      throw Failure{m.offset, text};
    }
  }
}

}  // namespace

bool IsSmpteDivision(std::uint16_t division) { return (division & 0x8000) != 0; }

// Division 480 at 500000 microseconds gives 44100 x 500000 / 480000000 = 45.9375 samples a tick.
double MidiSamplesPerTick(std::uint16_t division, std::uint32_t microsecondsPerQuarter) {
  if (IsSmpteDivision(division)) {
    const int fps = -static_cast<std::int8_t>(division >> 8);
    const double ticksPerSecond = (fps == 29 ? 30000.0 / 1001.0 : fps) * (division & 0xFF);
    return kMidiSampleRate / ticksPerSecond;
  }
  // ReadHeader refuses a zero division, but this function can be called without it, so the
  // division below is kept from zero here too.
  if (division == 0) return 0;
  return kMidiSampleRate * microsecondsPerQuarter / (1e6 * division);
}

bool ReadMidiFile(std::span<const std::uint8_t> bytes, MidiFile& file, std::string& error) {
  // The readers only append, so messages from an earlier use of the object have to go first.
  file = MidiFile{};
  try {
    std::size_t at = 0;
    ReadHeader(bytes, file, at);
    std::vector<TempoEvent> tempos;
    int tracks = 0;
    // Only MTrk chunks count towards the total, and bytes after the last announced track are not
    // looked at.
    while (tracks < file.trackCount) {
      if (at >= bytes.size())
        throw Failure{at, "the file ends after " + std::to_string(tracks) + " of " + std::to_string(file.trackCount) +
                              " tracks"};
      if (bytes.size() - at < 8) throw Failure{at, "a chunk header is cut short"};
      const std::uint32_t length = Big32(bytes.data() + at + 4);
      if (length > bytes.size() - at - 8)
        throw Failure{at + 4, "chunk '" + ChunkName(bytes.data() + at) + "' of " + std::to_string(length) +
                                  " bytes runs past the end of the file (" + std::to_string(bytes.size() - at - 8) +
                                  " left)"};
      // Chunks of other kinds are skipped, as the format asks of readers.
      static constexpr std::uint8_t kMTrk[4] = {'M', 'T', 'r', 'k'};
      if (std::equal(kMTrk, kMTrk + 4, bytes.data() + at)) {
        TrackReader(bytes, at + 8, at + 8 + length, static_cast<std::uint32_t>(tracks), file, tempos).Run();
        ++tracks;
      }
      // Moves by the chunk's length, wherever in it the track's reader stopped.
      at += 8 + std::size_t{length};
    }
    // No two messages share both track and position, so the order is complete and needs no stable
    // sort. ApplyTempoMap depends on it.
    std::sort(file.messages.begin(), file.messages.end(), [](const MidiMessage& a, const MidiMessage& b) {
      if (a.tick != b.tick) return a.tick < b.tick;
      if (a.track != b.track) return a.track < b.track;
      return a.position < b.position;
    });
    ApplyTempoMap(file, tempos);
  } catch (const Failure& failure) {
    // Only Failure is caught; other exceptions, such as a failed allocation, go on to the caller.
    error = "byte " + std::to_string(failure.at) + ": " + failure.what;
    return false;
  }
  return true;
}

}  // namespace ks::authoring
