#include "engine/memory/arena.h"

#include <cstdlib>
#include <cstring>

namespace ks {
namespace {

std::uintptr_t RoundUp(std::uintptr_t value, std::uintptr_t step) {
  return (value + step - 1) / step * step;
}

}  // namespace

bool ArenaInit(Arena& arena, std::size_t size) {
  // Zero-filled by calloc, whose fresh pages cost nothing until written.
  auto* block = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (block == nullptr) return false;
  arena.base = block;
  arena.limit = block + (size / 4) * 4;
  arena.top = block;
  return true;
}

void ArenaFree(Arena& arena) {
  if (arena.base == nullptr) return;
  std::free(arena.base);
  // Clearing base makes a repeated free do nothing and later allocations return null.
  arena = Arena{};
}

void* ArenaAlloc(Arena& arena, std::size_t size) {
  if (size == 0 || arena.base == nullptr) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(arena.base);
  const auto limit = reinterpret_cast<std::uintptr_t>(arena.limit);
  const auto p = reinterpret_cast<std::uintptr_t>(arena.top);
  if (size > limit - p) return nullptr;  // guards the address arithmetic below
  const std::uintptr_t t = RoundUp(p + size, 4);
  arena.top = arena.base + (t - base);
  const std::uintptr_t r = RoundUp(t, 16);
  // With top at 0 and limit 64, 48 bytes fit, but 49 give t = 52 and r = 64, which fails. Later
  // requests then fail too, until a release lowers top.
  if (r >= limit) return nullptr;  // the top stays at t, as a failed request leaves it
  arena.top = arena.base + (r - base);
  // Needed after a release, when these bytes may hold old data.
  std::memset(reinterpret_cast<void*>(p), 0, size);
  return reinterpret_cast<void*>(p);
}

std::uint8_t* ArenaMark(const Arena& arena) { return arena.top; }

void ArenaRelease(Arena& arena, std::uint8_t* mark) { arena.top = mark; }

void* AllocAligned(std::size_t size) {
  if (size == 0) return nullptr;
  const std::size_t total = size + 32;
  if (total < size) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::calloc(total, 1));
  if (block == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t p = RoundUp(start + sizeof(void*), 16);
  std::memcpy(reinterpret_cast<void*>(p - sizeof(void*)), &block, sizeof(void*));
  return reinterpret_cast<void*>(p);
}

void TouchPages(void* block, std::size_t size) {
  constexpr std::size_t kPage = 4096;  // the smallest page of the systems built for
  auto* bytes = static_cast<volatile std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; i += kPage) bytes[i] = bytes[i];
  // A block that does not start on a page may end one page further on.
  if (size > 0) bytes[size - 1] = bytes[size - 1];
}

void FreeAligned(void* p) {
  if (p == nullptr) return;
  void* block = nullptr;
  std::memcpy(&block, static_cast<std::uint8_t*>(p) - sizeof(void*), sizeof(void*));
  std::free(block);
}

}  // namespace ks
