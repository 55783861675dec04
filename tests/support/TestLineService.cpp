/*
 * Runs one device on one thread that takes turns between queued jobs and timed polls, so the two
 * never overlap. Callers reach only the queue and the published view_, both under mutex_, while
 * jobs and polls use the device without that lock. Submit wakes the line thread through wake_;
 * finished polls and newly queued jobs wake waiting callers through polled_.
 */
#include "TestLineService.h"

#include <ctime>
#include <stdexcept>

#include <json/json.h>

#include "SPModbus.h"

TestLineService::TestLineService(const Options& options) : options_(options) {
  std::string error;
  if (!library_.Load(QLT507D_PLUGIN, error)) throw std::runtime_error(error);
  entry_ = &controller_.Add(library_.Create(), options.data_id);
  Json::Value settings(Json::objectValue);
  settings["portSetting"]["device"] = options.line;
  settings["portSetting"]["unit"] = 1;
  settings["portSetting"]["timeoutMs"] = options.timeout_ms;
  entry_->device->InitSetting(settings);
  if (!controller_.CheckLines(error)) throw std::runtime_error(error);
  view_.data_id = options.data_id;
  view_.line = options.line;
  view_.state = "unknown";
  view_.counters = entry_->stats.CountersJson();
  // Started last, because Loop uses entry_ and view_ at once.
  thread_ = std::thread([this] { Loop(); });
}

TestLineService::~TestLineService() {
  // The thread must have ended before the devices go, and the devices go before the library that
  // created them.
  Stop();
  controller_.DeleteDevices();
  library_.Release();
}

void TestLineService::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
}

void TestLineService::Loop() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Jobs go before a due poll, one per pass, so stopping_ is checked again between them.
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so other threads can still submit work or read the view.
      lock.unlock();
      job(*entry_->device, entry_->stats);
      lock.lock();
      continue;
    }
    if (Clock::now() >= next) {
      // Counted from the poll's start: with 50 ms, a 20 ms poll leaves 30 ms for waiting, and a 70
      // ms poll is followed by the next at once.
      next = Clock::now() + std::chrono::milliseconds(options_.interval_ms);
      lock.unlock();
      Poll();
      lock.lock();
      continue;
    }
    wake_.wait_until(lock, next);
  }
}

void TestLineService::Poll() {
  entry_->stats.BeginPoll();
  entry_->device->RefreshStatus();
  std::string change;
  const bool completed = entry_->stats.EndPoll(change);
  if (completed) IoControl(*entry_->device).RefreshSnapshot(snapshot_);
  const auto now = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    view_.state = DeviceStats::StateName(entry_->stats.state());
    view_.counters = entry_->stats.CountersJson();
    // Without a completed round the view keeps its previous time and snapshot; state and counters
    // are updated anyway.
    if (completed) {
      view_.has_round = true;
      view_.last_round_utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
      const std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm local;
      localtime_r(&t, &local);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
      view_.last_round_local = text;
      view_.snapshot = snapshot_.text;
    }
  }
  polled_.notify_all();
}

bool TestLineService::WaitForRounds(int rounds, std::chrono::seconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  return polled_.wait_for(lock, patience, [&] { return view_.counters["rounds"].asInt() >= rounds; });
}

bool TestLineService::WaitForQueued(size_t jobs, std::chrono::seconds patience) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A running job has already left the queue and does not count.
  return polled_.wait_for(lock, patience, [&] { return jobs_.size() >= jobs; });
}

std::vector<DeviceService::DeviceView> TestLineService::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {view_};
}

bool TestLineService::Device(uint32_t data_id, DeviceView& view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_id != view_.data_id) return false;
  view = view_;
  return true;
}

DeviceService::Submitted TestLineService::Submit(uint32_t data_id, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return Submitted::Stopping;
    if (data_id != view_.data_id) return Submitted::UnknownDevice;
    // Only waiting jobs count: with a capacity of 8, one may run while eight wait.
    if (jobs_.size() >= options_.queue_capacity) return Submitted::QueueFull;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  polled_.notify_all();
  return Submitted::Queued;
}
