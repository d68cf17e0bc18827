/*
 * Builds a song by running the container's commands, and manages the heap blocks that hold it.
 * LoadSong sets up one LoaderState, has the header checked, then hands the outermost list to
 * RunCommandList, which looks up each code and calls its handler. Handlers return nothing, so
 * trouble travels back through the state's failed flag, and the first problem recorded becomes the
 * LoadError. Blocks obtained through AllocateBlock belong to the LoadedSong, so dropping a
 * half-built song frees them all.
 */
#include "engine/song/load.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "engine/song/container.h"
#include "engine/song/interpreter.h"

namespace ks {
namespace {

// Codes 47 to 65, as in the command table.
constexpr CommandHandler kHandlers[] = {
    CmdSynth,        CmdChannel,          CmdChannelFilter, CmdChorus,          CmdEchoDelay,
    CmdDistortion,   CmdVocoder,          CmdReverb,        CmdPatch,           CmdLayer,
    CmdSamplePlayer, CmdCompressedSample, CmdSequence,      CmdSequenceChannel, CmdDeltaTable,
    CmdNoteOnList,   CmdNoteOffList,      CmdControllerReset, CmdControllerList,
};
// The two tables are indexed by the same code, so they need the same order as well as the same
// length; this checks the length.
static_assert(std::size(kHandlers) == std::size(kCommandTable));

std::string AtByte(std::uint64_t offset) { return "at byte " + std::to_string(offset) + ": "; }

}  // namespace

// --- LoadedSong -----------------------------------------------------------------

LoadedSong::LoadedSong(LoadedSong&& other) noexcept { *this = std::move(other); }

LoadedSong& LoadedSong::operator=(LoadedSong&& other) noexcept {
  // Without this test FreeAll would free the very blocks the song is about to keep.
  if (this == &other) return *this;
  FreeAll();
  synth = std::exchange(other.synth, nullptr);
  sequence = std::exchange(other.sequence, nullptr);
  objects = std::exchange(other.objects, nullptr);
  objectCount = std::exchange(other.objectCount, 0);
  stats = std::exchange(other.stats, LoadStats{});
  // Emptying the other song's list leaves its destructor nothing to free, so each block keeps one
  // owner.
  blocks_ = std::exchange(other.blocks_, {});
  return *this;
}

LoadedSong::~LoadedSong() { FreeAll(); }

void* LoadedSong::Allocate(std::size_t size) {
  void* block = AllocAligned(size);
  if (block != nullptr) blocks_.push_back(block);
  return block;
}

// The synth, sequence and objects pointers are not touched here, so a caller releasing one of
// those blocks must replace the pointer itself.
void LoadedSong::Release(void* block) {
  // Only blocks of this song are freed; anything else is left alone.
  auto it = std::find(blocks_.begin(), blocks_.end(), block);
  if (block == nullptr || it == blocks_.end()) return;
  blocks_.erase(it);
  FreeAligned(block);
}

void LoadedSong::FreeAll() {
  for (void* block : blocks_) FreeAligned(block);
  blocks_.clear();
  synth = nullptr;
  sequence = nullptr;
  objects = nullptr;
  objectCount = 0;
  stats = LoadStats{};
}

// A negative stream means the problem belongs to no stream, and that part is left out. Stream 5
// under CmdLayer gives "CmdLayer: stream 5 " followed by the detail.
std::string LoadError::Text() const {
  std::string text = command + ": ";
  if (stream >= 0) text += "stream " + std::to_string(stream) + " ";
  return text + detail;
}

// --- interpreter ------------------------------------------------------------------

const char* ContextKindName(ContextKind kind) {
  switch (kind) {
    case ContextKind::kNone: return "null";
    case ContextKind::kSynth: return "a Synth";
    case ContextKind::kChannel: return "a Channel";
    case ContextKind::kPatch: return "a Patch";
    case ContextKind::kLayer: return "a Layer";
    case ContextKind::kSamplePlayer: return "a SamplePlayer";
    case ContextKind::kSequence: return "a Sequence";
  }
  return "unknown";
}

void FailArgument(LoaderState& state, const std::string& what) {
  Fail(state, sCommandArgument, state.argumentOffset, AtByte(state.argumentOffset) + what);
}

// Must be called before anything else is read from the same stream, since each read moves
// valueOffset on.
void FailValue(LoaderState& state, int stream, const std::string& what) {
  Fail(state, stream, state.valueOffset[stream], AtByte(state.valueOffset[stream]) + what);
}

// A size of 0 also gives null and so fails the load.
void* AllocateBlock(LoaderState& state, std::size_t size) {
  void* block = state.song->Allocate(size);
  if (block == nullptr)
    Fail(state, sCommandCode, state.codeOffset, AtByte(state.codeOffset) + "no memory for " + CountOf(size, "byte"));
  return block;
}

// The record's fields must lie in the order of params, 4 bytes each: the third parameter lands at
// byte 8. On failure the fields already read stay written.
bool ReadParams(LoaderState& state, void* firstField, std::span<const ParamInfo> params) {
  auto* field = static_cast<std::uint8_t*>(firstField);
  for (const ParamInfo& p : params) {
    if (!ReadField(state, p.stream, field)) return false;
    if (p.min <= p.max) {
      std::uint32_t value = 0;
      // Limits are checked on the unsigned value, so a stored -1 counts as 4294967295 and exceeds
      // a maximum such as polyphony's 8.
      std::memcpy(&value, field, sizeof value);
      if (const std::string problem = ParamProblem(p, value); !problem.empty()) {
        FailValue(state, p.stream, problem);
        return false;
      }
    }
    field += 4;
  }
  return true;
}

bool RunCommandList(LoaderState& state, Context context) {
  for (;;) {
    std::uint32_t code = 0;
    std::uint32_t argument = 0;
    if (!ReadField(state, sCommandCode, &code)) return false;
    const std::uint32_t codeOffset = state.valueOffset[sCommandCode];
    // The closing code has an argument too; it is read before the test for the end so that both
    // streams stay in step.
    if (!ReadField(state, sCommandArgument, &argument)) return false;
    const std::uint32_t argumentOffset = state.valueOffset[sCommandArgument];
    if (code == kCmdEnd) {
      ++state.song->stats.commandCounts[kCmdEnd];
      return true;
    }

    const CommandInfo* entry = FindCommandInfo(code);
    if (entry == nullptr) {
      Fail(state, sCommandCode, codeOffset, AtByte(codeOffset) + "command code " + std::to_string(code) + " has no handler");
      return false;
    }

    // From here on problems are the command's own.
    const char* outerCommand = std::exchange(state.command, entry->name);
    const std::uint32_t outerCode = std::exchange(state.codeOffset, codeOffset);
    const std::uint32_t outerArgument = std::exchange(state.argumentOffset, argumentOffset);
    if (!entry->anyContext && entry->takes != context.kind) {
      Fail(state, sCommandCode, codeOffset,
           AtByte(codeOffset) + "needs " + ContextKindName(entry->takes) + " to act on, but its context is " +
               ContextKindName(context.kind));
      // The early returns leave the inner command's name and offsets in the state; that does no
      // harm, as the problem is already recorded and loading unwinds.
      return false;
    }
    // A pass-through command may nest in itself without end; the bound keeps
    // the recursion off the end of the stack.
    if (state.depth >= kMaxNesting) {
      Fail(state, sCommandCode, codeOffset,
           AtByte(codeOffset) + "nested deeper than " + std::to_string(kMaxNesting) + " levels");
      return false;
    }

    if (const std::string problem = ArgumentProblem(*entry, argument); !problem.empty()) {
      FailArgument(state, problem);
      return false;
    }

    ++state.song->stats.commandCounts[code];
    // Arena memory taken by the handler, nested lists included, is given back when it returns.
    // Whatever must outlast the command has to come from AllocateBlock.
    std::uint8_t* mark = ArenaMark(*state.arena);
    ++state.depth;
    // Code 47 picks entry 0 and code 56 entry 9, CmdLayer; the lookup above has already ruled out
    // codes beyond the table.
    kHandlers[code - kCmdSynth](state, argument, context);
    --state.depth;
    ArenaRelease(*state.arena, mark);

    state.command = outerCommand;
    state.codeOffset = outerCode;
    state.argumentOffset = outerArgument;
    if (state.failed) return false;
  }
}

bool LoadSong(std::span<const std::uint8_t> container, Arena& arena, LoadedSong& song, LoadError& error,
              const LoadOptions& options) {
  // Whatever the caller's song held is freed here, even if the load then fails.
  song = LoadedSong{};
  auto state = std::make_unique<LoaderState>();  // several kilobytes: kept off the stack
  state->song = &song;
  state->arena = &arena;
  state->options = &options;

  song.objects = static_cast<ObjectRecord*>(AllocateBlock(*state, kMaxObjects * sizeof(ObjectRecord)));
  state->objects = song.objects;
  if (!state->failed && ParseContainerHeader(*state, container)) {
    for (int s = 0; s < kStreamCount; ++s)
      if (state->streamEnd[s] != state->streamStart[s]) ++song.stats.streamsInUse;
    state->command = "top level";
    // The empty context admits only commands marked anyContext at the top level. The result can be
    // ignored because the failed flag is tested next.
    RunCommandList(*state, Context{});
  }

  if (state->failed) {
    error = state->error;
    song = LoadedSong{};
    return false;
  }
  // A song without a synth still loads, hence the null test.
  if (options.realTime && song.synth != nullptr) TouchPages(song.synth, sizeof(Synth));
  return true;
}

}  // namespace ks
