/*
 * Runs one line's thread, which takes queued jobs first and otherwise the device turns that
 * Schedule hands out. Run restores cached records, then loops: a job goes to RunJob, a due turn to
 * Turn and, unless skipped, on to Poll; both end up in Report, which copies the results for other
 * threads and calls the observers. mutex_ guards the queue, the flags and those copies, and is
 * released during device and observer calls. Devices are added before Start, because Find searches
 * the list without a lock.
 */
#include "service/LineWorker.h"

#include <cstdio>
#include <exception>

#include "SPModbus.h"
#include "base/Clock.h"

LineWorker::LineWorker(const std::string& line, DeviceRegistry& controller,
                       const std::vector<DeviceObserver*>& observers, const Settings& settings,
                       std::function<void()> on_end)
    : line_(line), controller_(controller), observers_(observers), settings_(settings), on_end_(std::move(on_end)) {}

LineWorker::~LineWorker() {
  Stop();
  Join();
}

void LineWorker::Add(DeviceRegistry::Entry& entry, int interval_ms, int retry_max_ms) {
  // Each Device is allocated on its own, so the pointers that Find returns and Queued holds stay
  // valid when the vector grows.
  devices_.push_back(std::unique_ptr<Device>(new Device(entry, interval_ms, retry_max_ms)));
  Device& d = *devices_.back();
  d.view.data_id = entry.data_id;
  d.view.line = line_;
  d.view.state = DeviceStats::StateName(entry.stats.state());
  d.view.state_since_utc_ms = Clock::NowUtcMs();
  d.view.interval_ms = interval_ms;
}

LineWorker::Device* LineWorker::Find(uint32_t data_id) const {
  for (const std::unique_ptr<Device>& d : devices_)
    if (d->entry.data_id == data_id) return d.get();
  return nullptr;
}

bool LineWorker::WantsSnapshots() const {
  if (snapshots_wanted_) return true;
  for (const DeviceObserver* o : observers_)
    if (o->WantsSnapshots()) return true;
  return false;
}

bool LineWorker::Has(uint32_t data_id) const { return Find(data_id) != nullptr; }

void LineWorker::RestoreFirst(uint32_t data_id) {
  Device* d = Find(data_id);
  if (d != nullptr) d->restore = true;
}

void LineWorker::Restore(Device& d) {
  DeviceRegistry::Entry& entry = d.entry;
  std::string note;
  bool restored = false;
  // On this thread an exception would end the program: the device's is reported here.
  try {
    restored = controller_.Restore(entry, note);
  } catch (const std::exception& e) {
    note = std::string("the cached record's restore threw: ") + e.what();
  } catch (...) {
    note = "the cached record's restore threw";
  }
  if (!restored) {
    // The note is compared as text, so this wording must match the registry's for a missing record
    // to stay quiet.
    if (note != "no cached record") DeviceRegistry::Message(entry.data_id, note);
    return;
  }
  // Taken before Report, which copies d.snapshot into the round it publishes. A restored round
  // leaves polled_round false, so held jobs go on waiting for a real poll.
  if (WantsSnapshots()) Snapshot(d);
  PollEvent poll;
  poll.from_cache = true;
  poll.completed = true;
  Report(d, &poll);
}

void LineWorker::Start() {
  const Schedule::Clock::time_point start = Schedule::Clock::now();
  // The devices share one start time, so their first turns are due at once and run in the order
  // added.
  for (const std::unique_ptr<Device>& d : devices_)
    d->schedule_index = schedule_.Add(d->interval_ms, d->retry_max_ms, start);
  thread_ = std::thread(&LineWorker::Run, this);
}

void LineWorker::Stop() {
  // Setting the flag under the lock keeps Run from missing the wake-up between its check of
  // stopping_ and its wait.
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
}

void LineWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

bool LineWorker::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

DeviceService::Submitted LineWorker::Submit(uint32_t data_id, DeviceService::Job job, bool after_polled_round) {
  Device* d = Find(data_id);
  if (d == nullptr) return DeviceService::Submitted::UnknownDevice;
  std::lock_guard<std::mutex> lock(mutex_);
  // Run sets ended_ and empties the queue under one hold of the lock, so no job can be accepted
  // after the queue was dropped.
  if (stopping_ || ended_) return DeviceService::Submitted::Stopping;
  // Held jobs do not count towards kQueueLimit and need no wake-up: Poll moves them to the queue
  // itself.
  if (after_polled_round && !d->polled_round) {
    d->held.push_back(std::move(job));
    return DeviceService::Submitted::Queued;
  }
  if (queue_.size() >= kQueueLimit) return DeviceService::Submitted::QueueFull;
  queue_.push_back(Queued{d, std::move(job)});
  wake_.notify_all();
  return DeviceService::Submitted::Queued;
}

bool LineWorker::View(uint32_t data_id, DeviceService::DeviceView& view) const {
  Device* d = Find(data_id);
  if (d == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  view = d->view;
  // Made here rather than at every poll: the views are read far less often.
  view.counters = d->stats.CountersJson();
  if (view.has_round) view.last_round_local = Clock::LocalText(view.last_round_utc_ms);
  return true;
}

bool LineWorker::Counters(uint32_t data_id, DeviceStats& stats) const {
  Device* d = Find(data_id);
  if (d == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  stats = d->stats;
  return true;
}

void LineWorker::Run() {
  // The cached records complete their rounds before anything else reaches the devices.
  for (const std::unique_ptr<Device>& d : devices_)
    if (d->restore) Restore(*d);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Jobs go before turns, one per pass, with stopping_ checked in between. This also lets a job
    // released by a device's last round run before the line ends.
    if (!queue_.empty()) {
      Queued queued = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunJob(queued);
      lock.lock();
      continue;
    }
    size_t index = 0;
    Schedule::Clock::time_point due;
    // No device has turns left, and the queue was found empty under this same lock, so the line
    // can end.
    if (!schedule_.Next(index, due)) break;
    // The wait can also end early for no reason, so the loop starts over and checks everything
    // again.
    if (Schedule::Clock::now() < due) {
      // A job or Stop wakes the line before the turn is due.
      wake_.wait_until(lock, due);
      continue;
    }
    // Polls can be slow; without the lock held, Submit, View and Stop need not wait for them.
    lock.unlock();
    for (const std::unique_ptr<Device>& d : devices_)
      if (d->schedule_index == index) Turn(*d);
    lock.lock();
  }
  ended_ = true;
  // Jobs not run are dropped here, on the line, as they would have run.
  std::deque<Queued> dropped;
  // The swap lets the queued jobs be destroyed after the unlock, at dropped.clear().
  dropped.swap(queue_);
  for (const std::unique_ptr<Device>& d : devices_) d->held.clear();
  lock.unlock();
  dropped.clear();
  if (on_end_) on_end_();
}

void LineWorker::Turn(Device& d) {
  int missed = 0;
  const Schedule::Action action = schedule_.Begin(d.schedule_index, Schedule::Clock::now(), missed);
  if (missed > 0) {
    d.entry.stats.OnOverrun(missed);
    if (!told_overrun_) {
      told_overrun_ = true;
      std::fprintf(stderr,
                   "qlt507d-host: line %s: its devices' periods do not fit: device %u missed %d period%s "
                   "(counted as overruns)\n",
                   line_.c_str(), static_cast<unsigned>(d.entry.data_id), missed, missed == 1 ? "" : "s");
    }
  }
  // Begin has already moved a skipped turn's due time on, so schedule_.End is not called for it.
  if (action == Schedule::Action::Skip) {
    d.entry.stats.OnSkipped();
    Report(d, nullptr);
    return;
  }
  // --rounds counts the polls: a skipped turn is not one.
  ++d.turns;
  Poll(d);
  // With rounds = 3, the third poll retires the device; the line ends once its last device is
  // retired and the queue is empty.
  if (settings_.rounds > 0 && d.turns >= settings_.rounds) schedule_.Finish(d.schedule_index);
}

void LineWorker::Poll(Device& d) {
  DeviceRegistry::Entry& entry = d.entry;
  PollEvent poll;
  poll.start_ms = Clock::NowUtcMs();
  entry.stats.BeginPoll();
  entry.stored.clear();  // the store says its word only on a round
  // A throw is recorded as a failure instead of leaving the thread, so the steps below still run
  // and the schedule still advances.
  try {
    entry.device->RefreshStatus();
  } catch (const std::exception& e) {
    entry.stats.OnFailure(std::string("the device's poll threw: ") + e.what());
  } catch (...) {
    entry.stats.OnFailure("the device's poll threw");
  }
  // The rows went to the store's queue as the device handed them; its count of lost ones follows.
  controller_.SyncNotStored(entry);
  std::string change;
  const bool completed = entry.stats.EndPoll(change);
  poll.end_ms = Clock::NowUtcMs();
  if (!change.empty()) DeviceRegistry::Message(entry.data_id, change);
  // Has to follow each poll, or the due time would stay in the past and the turn would come
  // straight back. It stands before Snapshot, so the snapshot request does not lengthen the poll
  // time that the back-off uses.
  schedule_.End(d.schedule_index, entry.stats.state() == DeviceStats::State::Offline, Schedule::Clock::now());
  if (completed && WantsSnapshots()) Snapshot(d);
  if (completed) {
    // The flag and the held jobs change under one lock, the one Submit checks the flag under, so a
    // job cannot land in `held` after it was emptied for good.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!d.polled_round) {
      d.polled_round = true;
      // Jobs held for this moment run before the next poll.
      for (DeviceService::Job& job : d.held) queue_.push_back(Queued{&d, std::move(job)});
      d.held.clear();
    }
  }
  poll.poll = entry.stats.polls();
  poll.completed = completed;
  Report(d, &poll);
}

void LineWorker::Snapshot(Device& d) {
  std::string error;
  try {
    IoControl(*d.entry.device).RefreshSnapshot(d.snapshot);
    d.snapshot_error.clear();
    return;
  } catch (const std::exception& e) {
    error = std::string("the snapshot request threw: ") + e.what();
  } catch (...) {
    error = "the snapshot request threw";
  }
  // Clearing it keeps Report from publishing the previous round's snapshot with this round.
  d.snapshot = IoControl::Result();
  // Said again only when it changes: a request that throws tends to throw every round.
  if (error != d.snapshot_error) DeviceRegistry::Message(d.entry.data_id, error);
  d.snapshot_error = error;
}

// A job works on the device and its live counters outside BeginPoll and EndPoll, and leaves the
// schedule alone.
void LineWorker::RunJob(Queued& queued) {
  Device& d = *queued.device;
  try {
    queued.job(*d.entry.device, d.entry.stats);
  } catch (const std::exception& e) {
    DeviceRegistry::Message(d.entry.data_id, std::string("a queued job threw: ") + e.what());
  } catch (...) {
    DeviceRegistry::Message(d.entry.data_id, "a queued job threw");
  }
  controller_.SyncNotStored(d.entry);
  Report(d, nullptr);
}

void LineWorker::Report(Device& d, PollEvent* poll) {
  const DeviceRegistry::Entry& entry = d.entry;
  const bool round = poll != nullptr && poll->completed;
  RoundEvent event;
  if (round) {
    event.data_id = entry.data_id;
    event.from_cache = poll->from_cache;
    event.utc_ms = entry.round_utc_ms;
    event.snapshot = d.snapshot.text;
  }
  const DeviceStats::State state = entry.stats.state();
  {
    // Held only for the copies. The observers below are called without it, so they can call View
    // or Submit without a deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    d.stats = entry.stats;
    // told_state still holds the previously reported state here and is updated last, so this test
    // and the one before OnState agree.
    if (state != d.told_state) d.view.state_since_utc_ms = Clock::NowUtcMs();
    d.view.state = DeviceStats::StateName(state);
    if (round) {
      d.view.has_round = true;
      d.view.last_round_utc_ms = event.utc_ms;
      d.view.snapshot = d.snapshot.text;
      d.view.record = entry.record;
    }
  }
  if (poll != nullptr) {
    poll->data_id = entry.data_id;
    // Points to the live counters, which later polls and jobs change; an observer that needs them
    // after OnPoll has to copy them.
    poll->stats = &entry.stats;
    poll->stored = entry.stored;
    if (round) poll->snapshot = &d.snapshot;
    for (DeviceObserver* o : observers_) o->OnPoll(*poll);
  }
  if (round)
    for (DeviceObserver* o : observers_) o->OnRound(event);
  if (state != d.told_state) {
    d.told_state = state;
    for (DeviceObserver* o : observers_) o->OnState(entry.data_id, DeviceStats::StateName(state));
  }
}
