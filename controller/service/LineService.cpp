/*
 * Sorts devices onto lines by the registry's key for their port, gives each line one LineWorker,
 * and forwards a call about a device to the worker that holds it. The order is Add, then Restore
 * where wanted, then Start. From then on lookups walk lines_ without a lock, which works only
 * while no line or device is being added. Stop merely asks the threads to end; Join waits for
 * them.
 */
#include "service/LineService.h"

#include "LineSettings.h"

LineService::LineService(DeviceRegistry& controller, const LineWorker::Settings& settings,
                         std::function<void()> on_line_end)
    : controller_(controller), settings_(settings), on_line_end_(std::move(on_line_end)) {}

LineService::~LineService() {
  // Stop reaches each line before Join waits for the first, so the lines wind down side by side.
  Stop();
  Join();
}

void LineService::Add(DeviceRegistry::Entry& entry, int interval_ms, int retry_max_ms) {
  // A line's thread goes by the name its first device gives it.
  LineWorker*& worker = by_key_[controller_.LineKey(entry.port)];
  // operator[] stores a null pointer under a new key, so null marks the line's first device;
  // `worker` refers to that map slot, and assigning it below registers the line.
  if (worker == nullptr) {
    lines_.push_back(std::unique_ptr<LineWorker>(
        new LineWorker(LineSettings::Name(entry.port), controller_, observers_, settings_, on_line_end_)));
    worker = lines_.back().get();
  }
  worker->Add(entry, interval_ms, retry_max_ms);
  order_.push_back(entry.data_id);
}

void LineService::Restore(DeviceRegistry::Entry& entry) {
  LineWorker* line = LineOf(entry.data_id);
  if (line != nullptr) line->RestoreFirst(entry.data_id);
}

void LineService::Start() {
  started_ = true;
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Start();
}

void LineService::Stop() {
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Stop();
}

void LineService::Join() {
  for (const std::unique_ptr<LineWorker>& w : lines_) w->Join();
}

bool LineService::Ended() const {
  // False before Start even with no lines; after Start, a service without lines counts as ended.
  if (!started_) return false;
  for (const std::unique_ptr<LineWorker>& w : lines_)
    if (!w->Ended()) return false;
  return true;
}

LineWorker* LineService::LineOf(uint32_t data_id) const {
  for (const std::unique_ptr<LineWorker>& w : lines_)
    if (w->Has(data_id)) return w.get();
  return nullptr;
}

DeviceService::Submitted LineService::Submit(uint32_t data_id, Job job) {
  LineWorker* line = LineOf(data_id);
  if (line == nullptr) return Submitted::UnknownDevice;
  return line->Submit(data_id, std::move(job), false);
}

DeviceService::Submitted LineService::SubmitAfterPolledRound(uint32_t data_id, Job job) {
  LineWorker* line = LineOf(data_id);
  if (line == nullptr) return Submitted::UnknownDevice;
  return line->Submit(data_id, std::move(job), true);
}

std::vector<DeviceService::DeviceView> LineService::Devices() const {
  std::vector<DeviceView> views;
  for (uint32_t id : order_) {
    DeviceView view;
    if (Device(id, view)) views.push_back(view);
  }
  return views;
}

bool LineService::Device(uint32_t data_id, DeviceView& view) const {
  LineWorker* line = LineOf(data_id);
  return line != nullptr && line->View(data_id, view);
}

// The workers hold a reference to this vector and walk it on their threads without a lock, so
// observers are to be added before Start.
void LineService::AddObserver(DeviceObserver* observer) { observers_.push_back(observer); }

void LineService::WantSnapshots() {
  for (const std::unique_ptr<LineWorker>& line : lines_) line->WantSnapshots();
}

bool LineService::Counters(uint32_t data_id, DeviceStats& stats) const {
  LineWorker* line = LineOf(data_id);
  return line != nullptr && line->Counters(data_id, stats);
}
