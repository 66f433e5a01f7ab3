#include "platform/memory/blocks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_MEMORY_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_MEMORY_POISON 1
#endif
#endif

#if defined(PLATFORM_MEMORY_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace platform::memory {
namespace {

// Ten sizes of block, 32 bytes to 16 KiB. A size keeps at most 16 blocks and at most 64 KiB of
// them, so a thread keeps about 256 KiB at the very most.
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kClasses = 10;
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
constexpr std::size_t kMostBlocks = 16;
constexpr std::size_t kRoomPerClass = 64 * 1024;

constexpr std::size_t blockSize(std::size_t c) {
  return kSmallest << c;
}

// How many blocks each size keeps, as a table: giving a block back is on every request's path.
constexpr std::array<std::size_t, kClasses> kKeptAtMost = [] {
  std::array<std::size_t, kClasses> most{};
  for (std::size_t c = 0; c < kClasses; ++c)
    most[c] = std::min(kMostBlocks, kRoomPerClass / blockSize(c));
  return most;
}();

// The smallest class whose blocks hold `bytes` (at most kLargest).
std::size_t classOf(std::size_t bytes) {
  if (bytes <= kSmallest) return 0;
  return std::bit_width(bytes - 1) - std::bit_width(kSmallest - 1);
}

void poison(void* block, std::size_t size) {
#if defined(PLATFORM_MEMORY_POISON)
  ASAN_POISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

void unpoison(void* block, std::size_t size) {
#if defined(PLATFORM_MEMORY_POISON)
  ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
  (void)block;
  (void)size;
#endif
}

// Trivially destructible, so that it can still be reached while the thread's other objects are
// destroyed, after `Closer` has emptied it.
struct Kept {
  std::array<std::array<void*, kMostBlocks>, kClasses> blocks;
  std::array<std::uint8_t, kClasses> count;
  bool closed;
};

constinit thread_local Kept kept{};

void freeAll() noexcept {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (kept.count[c] > 0) {
      void* block = kept.blocks[c][--kept.count[c]];
      unpoison(block, blockSize(c));
      ::operator delete(block);
    }
  }
}

struct Closer {
  ~Closer() {
    freeAll();
    kept.closed = true;
  }
};

// Made on the thread's first give, so that its end frees what the thread kept; blocks given
// after that go straight back to the heap.
thread_local Closer closer;

}  // namespace

namespace detail {

void* takeBlock(std::size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t c = classOf(bytes);
  if (kept.count[c] == 0) return ::operator new(blockSize(c));
  void* block = kept.blocks[c][--kept.count[c]];
  unpoison(block, blockSize(c));
  return block;
}

void giveBlock(void* block, std::size_t bytes) noexcept {
  if (bytes > kLargest) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = classOf(bytes);
  (void)&closer;  // makes the closer on the thread's first give
  if (kept.closed || kept.count[c] >= kKeptAtMost[c]) {
    ::operator delete(block);
    return;
  }
  poison(block, blockSize(c));
  kept.blocks[c][kept.count[c]++] = block;
}

}  // namespace detail

std::size_t keptBytes() noexcept {
  std::size_t bytes = 0;
  for (std::size_t c = 0; c < kClasses; ++c) bytes += kept.count[c] * blockSize(c);
  return bytes;
}

void dropKept() noexcept {
  freeAll();
}

}  // namespace platform::memory
