// The command interpreter: command lists read from the code and argument
// streams, the command table, and the handlers that build the song.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/song/commands.h"
#include "engine/song/container.h"

namespace ks {

struct Context {
  ContextKind kind = ContextKind::kNone;
  void* object = nullptr;
};

const char* ContextKindName(ContextKind kind);

// Reads one field per parameter into consecutive 4-byte fields.
bool ReadParams(LoaderState& state, void* firstField, std::span<const ParamInfo> params);

// Runs one command list up to and including its closing code 0. Returns
// false when loading failed somewhere inside it.
bool RunCommandList(LoaderState& state, Context context);

using CommandHandler = void (*)(LoaderState& state, std::uint32_t argument, Context context);

// Handlers, codes 47 to 65.
void CmdSynth(LoaderState& state, std::uint32_t argument, Context context);
void CmdChannel(LoaderState& state, std::uint32_t argument, Context context);
void CmdChannelFilter(LoaderState& state, std::uint32_t argument, Context context);
void CmdChorus(LoaderState& state, std::uint32_t argument, Context context);
void CmdEchoDelay(LoaderState& state, std::uint32_t argument, Context context);
void CmdDistortion(LoaderState& state, std::uint32_t argument, Context context);
void CmdVocoder(LoaderState& state, std::uint32_t argument, Context context);
void CmdReverb(LoaderState& state, std::uint32_t argument, Context context);
void CmdPatch(LoaderState& state, std::uint32_t argument, Context context);
void CmdLayer(LoaderState& state, std::uint32_t argument, Context context);
void CmdSamplePlayer(LoaderState& state, std::uint32_t argument, Context context);
void CmdCompressedSample(LoaderState& state, std::uint32_t argument, Context context);
void CmdSequence(LoaderState& state, std::uint32_t argument, Context context);
void CmdSequenceChannel(LoaderState& state, std::uint32_t argument, Context context);
void CmdDeltaTable(LoaderState& state, std::uint32_t argument, Context context);
void CmdNoteOnList(LoaderState& state, std::uint32_t argument, Context context);
void CmdNoteOffList(LoaderState& state, std::uint32_t argument, Context context);
void CmdControllerReset(LoaderState& state, std::uint32_t argument, Context context);
void CmdControllerList(LoaderState& state, std::uint32_t argument, Context context);

// Appends n events of one kind for the current channel, reading a delta
// index and one or two running values per event.
void AppendEvents(LoaderState& state, Sequence& sequence, std::uint8_t kind, std::uint32_t n, int deltaStream,
                  int valueStream1, int valueStream2);

// Problems with the running command's argument or with the value last read
// from a stream; the detail names the byte.
void FailArgument(LoaderState& state, const std::string& what);
void FailValue(LoaderState& state, int stream, const std::string& what);

// An AlignedBlock owned by the song; null (and the load failed) when the
// heap has none.
void* AllocateBlock(LoaderState& state, std::size_t size);

}  // namespace ks
