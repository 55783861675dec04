// Line threads queueing rows at once, as the controller's per-line threads do: nothing lost,
// each thread's rows in its own order (label concurrency, so the ThreadSanitizer preset runs it).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreContents.h"
#include "TempDir.h"
#include "store/HistoryStore.h"

namespace {

TEST(StoreThreads, ThreadsQueueingAtOnceLoseNothingAndKeepTheirOwnOrder) {
  const TempDir dir("qlt507d-store-threads");
  const std::string path = dir.Path("store.db");
  StoreOptions options;
  options.commit_ms = 5;
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path, options, error)) << error;
  const int kThreads = 4, kPolls = 200;
  std::vector<std::thread> lines;
  for (int t = 0; t < kThreads; ++t) {
    lines.emplace_back([&store, t] {
      std::string e;
      for (int i = 0; i < kPolls; ++i) {
        const std::string r = NamedRecord(t * kPolls + i);
        store.PutCache(static_cast<uint32_t>(t), 5156, r.data(), 107, e);
        store.AppendHistory(static_cast<uint32_t>(t), 5156, r.data(), 107, e, HistoryStore::Source::Poll);
      }
    });
  }
  // A reader meanwhile, as a front end asking for a cached record.
  std::thread reader([&store] {
    HistoryStore::Row row;
    for (int i = 0; i < 50; ++i) {
      store.Flush();
      store.Cached(0, row);
      store.NotStored(0);
    }
  });
  for (std::thread& line : lines) line.join();
  reader.join();
  store.Close();
  const StoreContents contents = StoreContents::Read(path);
  ASSERT_EQ(static_cast<size_t>(kThreads * kPolls), contents.history.size());
  std::vector<int> next(kThreads, 0);
  for (const StoreContents::Row& row : contents.history) {
    const int t = static_cast<int>(row.data_id);
    ASSERT_EQ(NamedRecord(t * kPolls + next[t]), AsString(row.record));
    ++next[t];
  }
  ASSERT_EQ(static_cast<size_t>(kThreads), contents.cache.size());
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(NamedRecord(t * kPolls + kPolls - 1), AsString(contents.cache[t].record));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, store.NotStored(static_cast<uint32_t>(t)));
}

}  // namespace
