// The append log on small blocks: separators, block boundaries, entries larger than a block,
// and snapshots that stay as they were taken.

#include "platform/store/appendLog.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::store {
namespace {

std::vector<std::string_view> spansOf(const AppendLog::Snapshot& snapshot) {
  std::vector<std::string_view> out;
  AppendLog::spans(snapshot, out);
  return out;
}

std::string joined(const AppendLog::Snapshot& snapshot) {
  std::string out;
  for (std::string_view span : spansOf(snapshot)) out.append(span);
  return out;
}

TEST(AppendLog, SeparatesEntriesAcrossBlocksAndKeepsSnapshots) {
  AppendLog log(8);
  std::vector<std::pair<AppendLog::Snapshot, std::string>> taken;
  std::string whole;
  // ",defgh" does not fit what "abc" leaves of the first block, ",0123456789" is larger than a
  // block and gets one of its own length, ",h" and ",ij" share the next one.
  for (std::string_view entry : {"abc", "defgh", "0123456789", "h", "ij"}) {
    whole += whole.empty() ? "" : ",";
    whole += entry;
    taken.emplace_back(log.append(",", entry), whole);
  }
  EXPECT_EQ(log.size(), 5u);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].first.count, i + 1);
    EXPECT_EQ(joined(taken[i].first), taken[i].second) << i;
  }
  // An entry never straddles blocks: each span holds whole entries.
  EXPECT_EQ(spansOf(taken.back().first),
            (std::vector<std::string_view>{"abc", ",defgh", ",0123456789", ",h,ij"}));
}

TEST(AppendLog, FirstEntryHasNoSeparator) {
  AppendLog log;
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(joined(log.append("--", "one")), "one");
  EXPECT_EQ(joined(log.append("--", "two")), "one--two");
  EXPECT_EQ(joined(log.append("", "")), "one--two");
  EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace platform::store
