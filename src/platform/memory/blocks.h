#pragma once
// Storage from blocks the thread keeps, for what an exchange makes and drops many times per
// request: texts (bodies, records read from JSON, bodies written), small lists, and objects such
// as read buffers and stream readers. A thread that has served a few requests makes them again
// from the blocks the last ones left, without calling the heap.
//
// Blocks are powers of two from 32 bytes to 16 KiB. A block freed on any thread joins that
// thread's blocks; blocks beyond a per-thread budget (at most 16 and 64 KiB of each size), and
// everything larger than 16 KiB, go back to the heap at once, so a large body is freed as early
// as with std::string. The blocks a thread keeps are freed when it ends. Under AddressSanitizer a
// kept block is poisoned, so a view that outlives its text is still reported.

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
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

// One object in a block of the thread's, destroyed and its block given back by Owned.
template <class T>
struct Release {
  void operator()(T* object) const noexcept {
    object->~T();
    detail::giveBlock(object, sizeof(T));
  }
};
template <class T>
using Owned = std::unique_ptr<T, Release<T>>;

template <class T, class... Args>
Owned<T> make(Args&&... args) {
  static_assert(std::is_nothrow_constructible_v<T, Args...>,
                "a block is given back only by Owned, so the constructor must not throw");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  return Owned<T>(new (detail::takeBlock(sizeof(T))) T(std::forward<Args>(args)...));
}

// The bytes of blocks the calling thread keeps for later use.
std::size_t keptBytes() noexcept;

// Frees every block the calling thread keeps, as its end would.
void dropKept() noexcept;

}  // namespace platform::memory
