// The conversation history in process: snapshots across block boundaries, and snapshots taken
// by many threads while others append (run under ThreadSanitizer too).

#include "platform/json/json.h"
#include "security-layer/container/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace layer {
namespace {

std::string joined(const History::Snapshot& snapshot) {
  std::vector<std::string_view> spans;
  History::spans(snapshot, spans);
  std::string out;
  for (auto s : spans) out.append(s);
  return out;
}

// What the JSON writer makes of the snapshot's entries, as the members of an array.
std::string expected(const std::vector<Chat>& entries) {
  std::string list = platform::json::write(PromptWHistory{"m", entries, false});
  std::size_t open = list.find('[');
  return list.substr(open + 1, list.rfind(']') - open - 1);
}

TEST(History, SnapshotsSpanBlocksAndStayUnchanged) {
  History history;
  std::vector<Chat> entries;
  std::vector<std::pair<History::Snapshot, std::size_t>> taken;
  // Entries of up to 300 KiB fill several 1 MiB blocks; two are larger than a block on their
  // own, the first entry (written without a comma before it) among them. Entries are given as
  // copies and as temporaries alike.
  for (std::size_t i = 0; i < 40; ++i) {
    std::string text(i == 0 || i == 17 ? (3u << 20) : (i * 7919) % (300u << 10),
                     static_cast<char>('a' + i % 26));
    text += "<\"" + std::to_string(i) + "\">";
    entries.push_back(Chat{"user", platform::memory::Text(text)});
    taken.emplace_back(
        i % 2 ? history.append(entries.back()) : history.append(Chat(entries.back())), i + 1);
  }
  EXPECT_EQ(history.size(), 40u);
  for (auto& [snapshot, count] : taken) {
    EXPECT_EQ(snapshot.count, count);
    std::vector<Chat> prefix(entries.begin(), entries.begin() + static_cast<long>(count));
    EXPECT_EQ(joined(snapshot), expected(prefix)) << count;
  }
}

TEST(History, ConcurrentAppendsEachSeeTheirOwnEntryLast) {
  History history;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Chat entry{"user", platform::memory::Text(std::to_string(t) + ":" + std::to_string(i) +
                                                  std::string(i * 50, 'x'))};
        History::Snapshot snapshot = history.append(entry);
        // An entry never straddles blocks, so the snapshot's last span ends with it.
        std::vector<std::string_view> spans;
        History::spans(snapshot, spans);
        std::string own = platform::json::write(entry);
        if (spans.empty() || !spans.back().ends_with(own)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(history.size(), static_cast<std::size_t>(kThreads * kEach));

  // The final history parses back to every entry exactly once.
  Chat probe{"user", "probe"};
  PromptWHistory all;
  std::string body = "{\"messages\":[" + joined(history.append(probe)) + "]}";
  ASSERT_FALSE(platform::json::read(body, all));
  ASSERT_EQ(all.Messages.size(), static_cast<std::size_t>(kThreads * kEach + 1));
  std::set<platform::memory::Text> seen;
  for (auto& m : all.Messages) seen.insert(m.Content);
  EXPECT_EQ(seen.size(), all.Messages.size());
}

}  // namespace
}  // namespace layer
