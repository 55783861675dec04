/*
 * Groups the devices by line, with one LineWorker per distinct line, and passes each call about a
 * device to the worker that has it. Add fills lines_ and order_, which the other methods read
 * without a lock, so devices must be in place before other threads use the service. On destruction
 * every worker is told to stop before the first is joined, so no line waits for another's join to
 * hear of it.
 */
#include "service/HostService.h"

#include "LibmodbusLink.h"

HostService::HostService(HostController& controller, RoundOutput& output, const LineWorker::Settings& settings,
                         std::function<void()> on_line_end)
    : controller_(controller), output_(output), settings_(settings), on_line_end_(std::move(on_line_end)) {}

HostService::~HostService() {
  Stop();
  Join();
}

void HostService::Add(HostController::Entry& entry, int interval_ms, int retry_max_ms) {
  const std::string line = LibmodbusLink::Key(entry.port);
  LineWorker* worker = nullptr;
  // Ports that give the same key share a worker: two devices on one port and a third on another
  // make two workers.
  for (const std::unique_ptr<LineWorker>& w : lines_)
    if (w->Line() == line) worker = w.get();
  if (worker == nullptr) {
    lines_.push_back(
        std::unique_ptr<LineWorker>(new LineWorker(line, controller_, output_, observers_, settings_, on_line_end_)));
    worker = lines_.back().get();
  }
  worker->Add(entry, interval_ms, retry_max_ms);
  // Keeps the order of adding across lines, so Devices and PrintCounters do not group by line: ids
  // 1, 2, 3 come out so even when 1 and 3 share a line.
  order_.push_back(entry.data_id);
}

void HostService::Restore(HostController::Entry& entry) {
  LineWorker* line = LineOf(entry.data_id);
  if (line != nullptr) line->RestoreFirst(entry.data_id);
}

void HostService::Start() {
  started_ = true;
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Start();
}

void HostService::Stop() {
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Stop();
}

void HostService::Join() {
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Join();
}

bool HostService::Ended() const {
  if (!started_) return false;
  for (const std::unique_ptr<LineWorker>& w : lines_)
    if (!w->Ended()) return false;
  // Once started, a service without lines counts as ended at once.
  return true;
}

LineWorker* HostService::LineOf(uint32_t data_id) const {
  for (const std::unique_ptr<LineWorker>& w : lines_)
    if (w->Has(data_id)) return w.get();
  return nullptr;
}

DeviceService::Submitted HostService::Submit(uint32_t data_id, Job job) {
  LineWorker* line = LineOf(data_id);
  if (line == nullptr) return Submitted::UnknownDevice;
  return line->Submit(data_id, std::move(job), false);
}

DeviceService::Submitted HostService::SubmitAfterPolledRound(uint32_t data_id, Job job) {
  LineWorker* line = LineOf(data_id);
  if (line == nullptr) return Submitted::UnknownDevice;
  return line->Submit(data_id, std::move(job), true);
}

std::vector<DeviceService::DeviceView> HostService::Devices() const {
  std::vector<DeviceView> views;
  for (uint32_t id : order_) {
    DeviceView view;
    if (Device(id, view)) views.push_back(view);
  }
  return views;
}

bool HostService::Device(uint32_t data_id, DeviceView& view) const {
  LineWorker* line = LineOf(data_id);
  return line != nullptr && line->View(data_id, view);
}

void HostService::AddObserver(DeviceObserver* observer) { observers_.push_back(observer); }

void HostService::WantSnapshots() {
  // Reaches only the workers that exist now, so it has to come after the devices were added.
  for (const std::unique_ptr<LineWorker>& line : lines_) line->WantSnapshots();
}

void HostService::PrintCounters() {
  for (uint32_t id : order_) {
    LineWorker* line = LineOf(id);
    std::unique_ptr<DeviceStats> stats;
    int restored = 0;
    // stats is filled by the worker and is dereferenced only when Counters returned true.
    if (line != nullptr && line->Counters(id, stats, restored)) output_.Counters(id, *stats, restored);
  }
}
