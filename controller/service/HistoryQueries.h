#ifndef QOR_CONTROLLER_SERVICE_HISTORYQUERIES_H
#define QOR_CONTROLLER_SERVICE_HISTORYQUERIES_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Quantities.h"
#include "store/HistoryReader.h"

// The history as the front ends read it: the reads run one after another on a thread of
// their own, through a read-only HistoryReader of their own, so that a chart never stalls
// the store's writer nor the caller's thread. Each read's result is handed to its callback on
// that thread. At most kMaxWaiting new reads wait; a read beyond that is refused at once.
class HistoryQueries {
 public:
  using Window = HistoryReader::Window;
  using Series = HistoryReader::Series;
  using Row = HistoryReader::Row;
  // `ok` false: `error` says why.
  using SeriesDone = std::function<void(bool ok, const Series& series, const std::string& error)>;
  using RowsDone = std::function<void(bool ok, const std::vector<Row>& rows, const std::string& error)>;

  static const size_t kMaxWaiting = 4;

  explicit HistoryQueries(const std::string& store_path);
  ~HistoryQueries();
  HistoryQueries(const HistoryQueries&) = delete;
  HistoryQueries& operator=(const HistoryQueries&) = delete;

  void Start();
  // Reads still waiting are dropped, their callbacks never called; one under way stops at once.
  void Stop();

  // HistoryReader::Reduce; false when refused.
  bool Reduce(const Window& window, const std::vector<const Quantity*>& quantities, int points, int64_t gap_ms,
              SeriesDone done);
  // HistoryReader::Rows. `more`: the next piece of an answer already begun, which is never
  // refused for the reads waiting.
  bool Rows(const Window& window, int64_t after_id, int limit, bool more, RowsDone done);

 private:
  using Job = std::function<void(HistoryReader&)>;
  bool Queue(Job job, bool admit);
  void Run();

  const std::string store_path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread thread_;
};

#endif
