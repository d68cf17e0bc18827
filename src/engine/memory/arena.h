// Load-time memory: the Arena (scratch with mark and release) and
// AlignedBlocks (zero-filled, 16-byte aligned heap blocks that outlive the
// command that made them). Everything handed out starts zero-filled, and the
// records of the synth rely on that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ks {

constexpr std::size_t kArenaSize = 83886080;  // 80 MiB

struct Arena {
  std::uint8_t* base = nullptr;
  std::uint8_t* limit = nullptr;
  std::uint8_t* top = nullptr;
};

bool ArenaInit(Arena& arena, std::size_t size = kArenaSize);
void ArenaFree(Arena& arena);
void* ArenaAlloc(Arena& arena, std::size_t size);
std::uint8_t* ArenaMark(const Arena& arena);
void ArenaRelease(Arena& arena, std::uint8_t* mark);

void* AllocAligned(std::size_t size);
void FreeAligned(void* p);

// Writes every page of a block once, each byte with its own value, so that
// the system maps the pages now rather than on their first use.
void TouchPages(void* block, std::size_t size);

}  // namespace ks
