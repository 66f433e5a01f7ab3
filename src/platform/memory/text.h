#pragma once
// Text (and small lists) whose storage comes from blocks the thread keeps: the strings an exchange
// fills (bodies, records read from JSON, bodies written) are made and dropped many times per
// request, and a thread that has served a few requests makes them again from the blocks the last
// ones left, without calling the heap.
//
// A block freed on any thread joins that thread's blocks; blocks beyond a small per-thread
// budget, and every text larger than 16 KiB, go back to the heap at once, so a large body is
// freed as early as with std::string. The blocks a thread keeps are freed when it ends. Under
// AddressSanitizer a kept block is poisoned, so a view that outlives its text is still reported.

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace platform::memory {

namespace detail {
void* takeBlock(std::size_t bytes);
void giveBlock(void* block, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
class CachedAllocator {
 public:
  using value_type = T;

  CachedAllocator() noexcept = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::takeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::giveBlock(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const CachedAllocator<U>&) const noexcept {
    return true;
  }
};

using Text = std::basic_string<char, std::char_traits<char>, CachedAllocator<char>>;
template <class T>
using Vector = std::vector<T, CachedAllocator<T>>;

// The bytes of blocks the calling thread keeps for later texts.
std::size_t keptBytes() noexcept;

// Frees every block the calling thread keeps, as its end would.
void dropKept() noexcept;

}  // namespace platform::memory
