#pragma once
// The explicit stack the reader and the writer keep their open containers on. The records of
// this system nest a few levels, so the first frames are kept in place and only deeper nesting
// takes memory from the heap.

#include <array>
#include <cstddef>
#include <vector>

namespace platform::json::detail {

template <class Frame, std::size_t kInPlace = 8>
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  Frame& top() { return size_ <= kInPlace ? inPlace_[size_ - 1] : deeper_.back(); }
  const Frame& top() const { return size_ <= kInPlace ? inPlace_[size_ - 1] : deeper_.back(); }

  void push(const Frame& frame) {
    if (size_ < kInPlace) {
      inPlace_[size_] = frame;
    } else {
      deeper_.push_back(frame);
    }
    ++size_;
  }

  void pop() {
    if (size_ > kInPlace) deeper_.pop_back();
    --size_;
  }

  void clear() {
    deeper_.clear();
    size_ = 0;
  }

 private:
  std::array<Frame, kInPlace> inPlace_{};
  std::vector<Frame> deeper_;
  std::size_t size_ = 0;
};

}  // namespace platform::json::detail
