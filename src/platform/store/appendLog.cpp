#include "platform/store/appendLog.h"

#include <algorithm>
#include <cstring>

namespace platform::store {

// `used` and `next` are written under the log's lock, and never again once a later block
// exists. A snapshot reads them only for the blocks before its last one, which were final when
// it was taken under the lock, so reading a snapshot needs no lock.
struct AppendLog::Block {
  explicit Block(std::size_t size) : bytes(new char[size]), capacity(size) {}
  std::unique_ptr<char[]> bytes;
  std::size_t capacity;
  std::size_t used = 0;
  const Block* next = nullptr;
};

AppendLog::AppendLog(std::size_t blockSize) : blockSize_(blockSize) {}
AppendLog::~AppendLog() = default;

AppendLog::Snapshot AppendLog::append(std::string_view separator, std::string_view entry) {
  std::lock_guard guard(lock_);
  if (count_ == 0) separator = {};
  const std::size_t length = separator.size() + entry.size();
  if (blocks_.empty() || blocks_.back()->capacity - blocks_.back()->used < length) {
    auto block = std::make_unique<Block>(std::max(blockSize_, length));
    if (!blocks_.empty()) blocks_.back()->next = block.get();
    blocks_.push_back(std::move(block));
  }
  Block& last = *blocks_.back();
  char* end = last.bytes.get() + last.used;
  if (!separator.empty()) std::memcpy(end, separator.data(), separator.size());
  if (!entry.empty()) std::memcpy(end + separator.size(), entry.data(), entry.size());
  last.used += length;
  bytes_ += length;
  ++count_;
  return Snapshot{blocks_.front().get(), &last, last.used, count_};
}

std::size_t AppendLog::size() const {
  std::lock_guard guard(lock_);
  return count_;
}

std::size_t AppendLog::bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

void AppendLog::spans(const Snapshot& snapshot, std::vector<std::string_view>& out) {
  // Blocks before the snapshot's last one already had a successor when it was taken, so they
  // never change again; of the last one, only the bytes it held then belong to the snapshot.
  for (const Block* b = snapshot.first; b != nullptr; b = b->next) {
    if (b == snapshot.last) {
      out.emplace_back(b->bytes.get(), snapshot.lastUsed);
      break;
    }
    out.emplace_back(b->bytes.get(), b->used);
  }
}

}  // namespace platform::store
