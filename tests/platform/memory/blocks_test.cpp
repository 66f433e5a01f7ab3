#include "platform/memory/blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif

#if defined(TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using platform::memory::Text;

// Where a text of `length` kept its bytes, as a number: the text is gone when this returns.
std::uintptr_t storageOfDropped(std::size_t length) {
  std::uintptr_t where = 0;
  {
    Text text(length, 'x');
    where = reinterpret_cast<std::uintptr_t>(text.data());
  }
  return where;
}

// A thread that drops a text and makes another of a similar size gets the same storage back:
// the steady state of a request does not reach the heap.
TEST(Text, DroppedStorageIsReusedForTheNextTextOfItsSize) {
  platform::memory::dropKept();
  for (std::size_t length : {20, 40, 100, 1000, 5000, 16000}) {
    SCOPED_TRACE(length);
    const std::uintptr_t first = storageOfDropped(length);
    EXPECT_EQ(storageOfDropped(length), first);
    // Rounded up to the same block, a slightly shorter text takes it too.
    EXPECT_EQ(storageOfDropped(length - length / 8), first);
  }
  platform::memory::dropKept();
  EXPECT_EQ(platform::memory::keptBytes(), 0u);
}

TEST(Text, LargeTextsAndBlocksBeyondTheBudgetGoBackToTheHeap) {
  platform::memory::dropKept();
  { Text large(64 * 1024, 'x'); }
  { Text justOver(16 * 1024 + 1, 'x'); }
  EXPECT_EQ(platform::memory::keptBytes(), 0u);

  // Thousands of texts of every size dropped at once: the thread keeps a bounded part.
  {
    std::vector<Text> many;
    for (int i = 0; i < 2000; ++i) many.emplace_back(static_cast<std::size_t>(16 + i * 8), 'y');
  }
  EXPECT_GT(platform::memory::keptBytes(), 0u);
  EXPECT_LE(platform::memory::keptBytes(), 256u * 1024);
  platform::memory::dropKept();
}

// A text made on one thread and dropped on another joins the second thread's blocks; each
// thread's blocks are its own, and its end frees them (the sanitizer builds report a leak).
TEST(Text, TextsDroppedOnAnotherThreadJoinThatThread) {
  platform::memory::dropKept();
  std::vector<Text> made;
  for (int i = 0; i < 4; ++i) made.emplace_back(200, 'z');
  std::size_t keptThere = 0;
  std::size_t keptAfterDrop = 1;
  std::thread other([&] {
    made.clear();
    keptThere = platform::memory::keptBytes();
    platform::memory::dropKept();
    keptAfterDrop = platform::memory::keptBytes();
    // Kept again, to be freed by the thread's end.
    Text last(300, 'w');
  });
  other.join();
  EXPECT_GE(keptThere, 4u * 200);
  EXPECT_EQ(keptAfterDrop, 0u);
  EXPECT_EQ(platform::memory::keptBytes(), 0u);
}

struct Counted {
  explicit Counted(int* count) noexcept : destroyed(count) {}
  ~Counted() { ++*destroyed; }
  int* destroyed;
  char room[200] = {};
};

// An object made in a block is destroyed when its owner lets it go, and the next object of its
// size takes the same block.
TEST(Owned, DestroysTheObjectAndReusesItsBlock) {
  platform::memory::dropKept();
  int destroyed = 0;
  platform::memory::Owned<Counted> first = platform::memory::make<Counted>(&destroyed);
  const void* place = first.get();
  first.reset();
  EXPECT_EQ(destroyed, 1);
  platform::memory::Owned<Counted> second = platform::memory::make<Counted>(&destroyed);
  EXPECT_EQ(static_cast<const void*>(second.get()), place);
  second.reset();
  EXPECT_EQ(destroyed, 2);
  platform::memory::dropKept();
}

TEST(Text, KeptBlocksArePoisonedUnderAddressSanitizer) {
#if defined(TEST_ASAN)
  platform::memory::dropKept();
  const std::uintptr_t dropped = storageOfDropped(500);
  EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<const void*>(dropped)));
  Text again(500, 'x');
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(again.data()), dropped);
  EXPECT_FALSE(__asan_address_is_poisoned(again.data()));
#else
  GTEST_SKIP() << "built without AddressSanitizer";
#endif
}

}  // namespace
