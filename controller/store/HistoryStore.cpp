/*
 * Takes records from callers into a queue in memory and has one writer thread commit them to the
 * file in groups. mutex_ guards the queue and the counters, db_mutex_ the file, so queueing does
 * not wait for the disk. queued_ and written_ count items since the start, and a flush waits until
 * written_ reaches the count it saw. When the file cannot be written, the group is dropped and its
 * history rows are counted by device, and the writer goes on trying with later groups.
 */
#include "store/HistoryStore.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/Clock.h"

namespace {

// Rows queued and not yet committed, beyond which a row is refused and counted as lost:
// memory stays bounded when commits cannot keep up.
const size_t kMaxQueued = 20000;

}  // namespace

HistoryStore::~HistoryStore() { Close(); }

bool HistoryStore::Open(const std::string& path, std::string& error) { return Open(path, StoreOptions(), error); }

bool HistoryStore::Open(const std::string& path, const StoreOptions& options, std::string& error) {
  Close();
  path_ = path;
  options_ = options;
  if (!file_.Open(path_, options_, error)) {
    file_.Close(false);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the thread starts, which would otherwise see the earlier Close and end.
    stopping_ = false;
  }
  writer_ = std::thread(&HistoryStore::Run, this);
  return true;
}

void HistoryStore::Close() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The writer commits what is still queued before it ends, so the file can then be marked as
    // closed cleanly.
    writer_.join();
  }
  file_.Close(true);
}

void HistoryStore::Say(const std::string& text) const {
  std::fprintf(stderr, "qlt507d-host: store %s: %s\n", path_.c_str(), text.c_str());
}

bool HistoryStore::PutCache(uint32_t data_id, int record_id, const void* data, int len, std::string& error,
                            int64_t utc_ms) {
  Item item;
  item.data_id = data_id;
  item.record_id = record_id;
  item.utc_ms = utc_ms != 0 ? utc_ms : Clock::NowUtcMs();
  item.record.assign(static_cast<const char*>(data), len > 0 && data != nullptr ? static_cast<size_t>(len) : 0);
  return Queue(std::move(item), error);
}

// A utc_ms of 0 means now. True means queued, not committed: a later failure shows only in
// NotStored and on stderr.
bool HistoryStore::AppendHistory(uint32_t data_id, int record_id, const void* data, int len, std::string& error,
                                 Source source, int64_t utc_ms) {
  Item item;
  item.history = true;
  item.data_id = data_id;
  item.record_id = record_id;
  item.source = source;
  item.utc_ms = utc_ms != 0 ? utc_ms : Clock::NowUtcMs();
  item.record.assign(static_cast<const char*>(data), len > 0 && data != nullptr ? static_cast<size_t>(len) : 0);
  return Queue(std::move(item), error);
}

bool HistoryStore::Queue(Item item, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writer_.joinable() || stopping_) {
      error = "store not open";
      return false;
    }
    if (queue_.size() >= kMaxQueued) {
      // Counted for NotStored only, not in the total reported when storing resumes.
      if (item.history) ++not_stored_[item.data_id];
      error = "queue full: commits do not keep up";
      return false;
    }
    queue_.push_back(std::move(item));
    ++queued_;
  }
  // With a commit interval the row waits for the next period or flush.
  if (options_.commit_ms == 0) wake_.notify_all();
  return true;
}

void HistoryStore::FlushWithCache() const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!writer_.joinable()) return;
  // A numbered request, because cache rows may be due even when the queue is empty. One pass of
  // the writer answers all requests made before it took the queue; a later one waits for the next
  // pass.
  const uint64_t wanted = ++cache_wanted_;
  if (flush_to_ < queued_) flush_to_ = queued_;
  wake_.notify_all();
  done_.wait(lock, [&] { return cache_done_ >= wanted; });
}

void HistoryStore::Flush() const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!writer_.joinable()) return;
  // Fixed at the call, so rows queued later do not prolong the wait: with 120 queued and 100
  // written, it ends at 120.
  const uint64_t target = queued_;
  if (written_ >= target) return;
  if (flush_to_ < target) flush_to_ = target;
  wake_.notify_all();
  done_.wait(lock, [&] { return written_ >= target; });
}

int HistoryStore::NotStored(uint32_t data_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = not_stored_.find(data_id);
  return found != not_stored_.end() ? found->second : 0;
}

void HistoryStore::Run() {
  using Steady = std::chrono::steady_clock;
  // Without a commit interval, rows are committed as they come, and the file is looked
  // after once a second.
  const Steady::duration period = std::chrono::milliseconds(options_.commit_ms > 0 ? options_.commit_ms : 1000);
  std::unique_lock<std::mutex> lock(mutex_);
  Steady::time_point next = Steady::now() + period;
  for (;;) {
    wake_.wait_until(lock, next, [&] {
      return stopping_ || flush_to_ > written_ || cache_wanted_ > cache_done_ ||
             (options_.commit_ms == 0 && !queue_.empty());
    });
    // Queue refuses rows once stopping_ is set, so an empty queue stays empty. A Close with rows
    // waiting takes two passes: one writes them, the next finds nothing and ends.
    const bool last = stopping_ && queue_.empty();
    std::vector<Item> group;
    group.swap(queue_);
    const uint64_t upto = written_ + group.size();
    const uint64_t cache_wanted = cache_wanted_;
    const bool all_cache = stopping_ || cache_wanted > cache_done_;
    // Released for the write, as Lost and WriteGroup lock mutex_ themselves.
    lock.unlock();
    WriteGroup(group, all_cache);
    lock.lock();
    // Advances for a lost group too, or a flush would wait forever; a finished flush is therefore
    // no proof of a commit.
    written_ = upto;
    cache_done_ = cache_wanted;
    if (last) {
      done_.notify_all();
      break;
    }
    done_.notify_all();
    // Counted from the end of the write, so slow commits do not follow each other without a pause.
    next = Steady::now() + period;
  }
}

void HistoryStore::Lost(const std::vector<Item>& group, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& item : group) {
      if (!item.history) continue;
      // This count stays for NotStored, while the other is emptied when storing resumes.
      ++not_stored_[item.data_id];
      ++lost_while_stopped_[item.data_id];
    }
    stopped_ = true;
  }
  // A reason that repeats with each group is printed once.
  if (why != stop_reason_) {
    stop_reason_ = why;
    Say("storing stopped: " + why + " (the rounds are counted as notStored until it resumes)");
  }
}

void HistoryStore::WriteGroup(std::vector<Item>& group, bool all_cache) {
  std::lock_guard<std::mutex> db_lock(db_mutex_);
  if (file_.IsOpen() && !file_.StillThere()) {
    Say("the file was deleted or replaced while open: storing goes on in a new file at this path "
        "(what the old file held is not in it)");
    file_.Close(false);
  }
  if (!file_.IsOpen()) {
    std::string error;
    // After a failure the file stays closed, so each later pass tries again.
    if (!file_.Open(path_, options_, error)) {
      file_.Close(false);
      Lost(group, "cannot open the file again: " + error);
      return;
    }
  }
  std::string error;
  bool committed = false;
  if (!file_.Write(group, all_cache, committed, error)) {
    Lost(group, error);
    return;
  }
  // A pass with nothing to write does not show that the file can be written again.
  if (!committed) return;
  std::map<uint32_t, int> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) return;
    stopped_ = false;
    lost.swap(lost_while_stopped_);
  }
  stop_reason_.clear();
  int total = 0;
  std::string each;
  // With 2 rows lost for device 3 and 1 for device 7, the message says 3 rounds and lists "device
  // 3: 2, device 7: 1".
  for (const auto& device : lost) {
    total += device.second;
    each += (each.empty() ? "" : ", ") + std::string("device ") + std::to_string(device.first) + ": " +
            std::to_string(device.second);
  }
  Say("storing resumed: " + std::to_string(total) + (total == 1 ? " round" : " rounds") +
      " not stored while it was stopped" + (each.empty() ? "" : " (" + each + ")"));
}

bool HistoryStore::Cached(uint32_t data_id, Row& row) const {
  // Must come before db_mutex_ is taken: the writer needs that lock to finish the flush, and both
  // would wait for each other.
  FlushWithCache();
  std::lock_guard<std::mutex> db_lock(db_mutex_);
  return file_.Cached(data_id, row);
}
