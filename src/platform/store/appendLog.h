#pragma once
// An append-only byte log for entries that many threads add and read: entries are kept back to
// back in large blocks that never move or shrink, each entry but the first preceded by the
// separator given with it. Appending and taking a snapshot cost the same whatever the log's
// length; a snapshot is a position in those bytes, taken under the lock in constant time, and
// stays valid (and unchanged) while later entries are appended. Its bytes are read as spans of
// the blocks, without being joined and without the lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace platform::store {

class AppendLog {
 public:
  struct Block;
  struct Snapshot {
    const Block* first = nullptr;
    const Block* last = nullptr;
    std::size_t lastUsed = 0;  // the bytes of `last` that belong to the snapshot
    std::size_t count = 0;     // entries in the snapshot
  };

  static constexpr std::size_t kDefaultBlockSize = 1 << 20;

  // An entry longer than `blockSize` gets a block of its own length.
  explicit AppendLog(std::size_t blockSize = kDefaultBlockSize);
  ~AppendLog();
  AppendLog(const AppendLog&) = delete;
  AppendLog& operator=(const AppendLog&) = delete;

  // Appends `entry`, after `separator` unless it is the first, and returns the snapshot of the
  // whole log that ends with it.
  Snapshot append(std::string_view separator, std::string_view entry);
  std::size_t size() const;
  // The bytes appended so far, separators included.
  std::size_t bytes() const;
  // Appends to `out` the snapshot's bytes, oldest first, one span per block.
  static void spans(const Snapshot& snapshot, std::vector<std::string_view>& out);

 private:
  const std::size_t blockSize_;
  mutable std::mutex lock_;  // guards everything below
  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace platform::store
