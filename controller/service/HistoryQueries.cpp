/*
 * Queues reads of the history and runs them one at a time on a single thread, which owns the
 * reader. Reduce and Rows pack their arguments and callback into a job, and Run takes jobs from
 * the front. mutex_ guards the queue and stopping_; stop_reading_ is atomic because the reader is
 * given its address and works outside the lock.
 */
#include "service/HistoryQueries.h"

const size_t HistoryQueries::kMaxWaiting;

HistoryQueries::HistoryQueries(const std::string& store_path) : store_path_(store_path) {}

HistoryQueries::~HistoryQueries() { Stop(); }

void HistoryQueries::Start() {
  // Assigning to a thread that is still joinable would end the process, so the old one is joined
  // before the flags are reset.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  stop_reading_ = false;
  thread_ = std::thread(&HistoryQueries::Run, this);
}

void HistoryQueries::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  stop_reading_ = true;
  wake_.notify_all();
  // Waits for the read under way, so Stop must not be called from a callback, which runs on this
  // very thread.
  if (thread_.joinable()) thread_.join();
}

bool HistoryQueries::Reduce(const Window& window, const std::vector<const Quantity*>& quantities, int points,
                            int64_t gap_ms, SeriesDone done) {
  return Queue(
      [window, quantities, points, gap_ms, done](HistoryReader& reader) {
        Series series;
        std::string error;
        const bool ok = reader.Reduce(window, quantities, points, gap_ms, series, error);
        done(ok, series, error);
      },
      true);
}

bool HistoryQueries::Rows(const Window& window, int64_t after_id, int limit, bool more, RowsDone done) {
  return Queue(
      [window, after_id, limit, done](HistoryReader& reader) {
        std::vector<Row> rows;
        std::string error;
        const bool ok = reader.Rows(window, after_id, limit, rows, error);
        done(ok, rows, error);
      },
      !more);
}

bool HistoryQueries::Queue(Job job, bool admit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With four reads waiting a new one is refused, but a continued Rows still gets in. The running
  // job has left the queue and is not counted.
  if (stopping_ || (admit && jobs_.size() >= kMaxWaiting)) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_all();
  return true;
}

void HistoryQueries::Run() {
  HistoryReader reader;
  reader.SetStop(&stop_reading_);
  std::string error;
  reader.Open(store_path_, error);  // a store not there yet is opened at the first read
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(reader);
  }
}
