/*
 * Owns the devices and acts as the controller they call back. Each callback looks up the device's
 * Entry, updates its counters or round data there and logs what is worth telling. A round passes
 * through Publish, which stamps it and caches its record, and then SaveHistory, which counts it
 * and hands over the history row with the same stamp. CheckLines fills in entry->port and has to
 * run before the callbacks that read it. links_mutex_ covers the links and line keys; entries_ is
 * read without a lock, so it must not change while callbacks can arrive.
 */
#include "service/DeviceRegistry.h"

#include <cstdio>

#include "LineSettings.h"
#include "SPModbus.h"
#include "base/Clock.h"
#include "base/HostLog.h"
#include "store/HistoryStore.h"

DeviceRegistry::DeviceRegistry(int offline_after) : offline_after_(offline_after) {}

DeviceRegistry::~DeviceRegistry() { DeleteDevices(); }

void DeviceRegistry::Message(uint32_t data_id, const std::string& text) {
  HostLog::Write(HostLog::kWarning, "device " + std::to_string(data_id) + ": " + text);
}

// Takes ownership of `device`, which DeleteDevices later deletes. Entries are held by pointer, so
// the returned reference stays valid as more devices are added.
DeviceRegistry::Entry& DeviceRegistry::Add(SPModbus* device, uint32_t data_id) {
  entries_.push_back(std::unique_ptr<Entry>(new Entry(device, data_id, offline_after_)));
  device->AttachController(this);
  device->data_id_ = data_id;
  return *entries_.back();
}

void DeviceRegistry::DeleteDevices() {
  // The devices' destructors are the plug-in's code, so this runs before it is unloaded.
  for (std::unique_ptr<Entry>& entry : entries_) {
    // The entry is still in the list with its device pointer set, so a callback made during
    // destruction can find it.
    delete entry->device;
    entry->device = nullptr;
  }
  entries_.clear();
  std::lock_guard<std::mutex> lock(links_mutex_);
  // Links are dropped after the devices that may use them; one that is still shared elsewhere
  // lives on until its last holder lets go. A second call finds both lists empty and does nothing.
  links_.clear();
}

DeviceRegistry::Entry* DeviceRegistry::Find(uint32_t data_id) const {
  for (const std::unique_ptr<Entry>& entry : entries_)
    if (entry->data_id == data_id) return entry.get();
  return nullptr;
}

// Matched by address, since a callback brings the device and not its entry; nullptr for a device
// that is not held here.
DeviceRegistry::Entry* DeviceRegistry::Find(const QORVDevice& device) const {
  for (const std::unique_ptr<Entry>& entry : entries_)
    if (entry->device == &device) return entry.get();
  return nullptr;
}

// Stops at the first problem, with the reason in `error`, so entries after it keep a port that has
// not been filled in.
bool DeviceRegistry::CheckLines(std::string& error) {
  std::map<std::string, const Entry*> first_on_line;
  std::map<std::string, const Entry*> unit_taken;
  for (const std::unique_ptr<Entry>& entry : entries_) {
    entry->port = entry->device->EffectivePort();
    const SerialPortConfig& port = entry->port;
    const std::string prefix = "device " + std::to_string(entry->data_id) + ": ";
    const std::string unsupported = LineSettings::Unsupported(port);
    if (!unsupported.empty()) {
      error = prefix + "portSetting: " + unsupported;
      return false;
    }
    const std::string key = LineKey(port);
    const std::string line = LineSettings::Name(port);
    // When the key is already there, emplace changes nothing and returns the existing entry. Each
    // later device is therefore compared with the first one on its line.
    auto first = first_on_line.emplace(key, entry.get());
    if (!first.second) {
      const std::string differs = LineSettings::Disagreement(first.first->second->port, port);
      if (!differs.empty()) {
        error = prefix + "line " + line + " is shared with device " + std::to_string(first.first->second->data_id) +
                " but its settings differ: " + differs;
        return false;
      }
    }
    // The line is part of the key because a unit number has to be unique only on its own line:
    // unit 5 may exist on two lines, but a second unit 5 on one line is refused.
    auto unit = unit_taken.emplace(key + "#" + std::to_string(port.unit_id), entry.get());
    if (!unit.second) {
      error = prefix + "unit " + std::to_string(port.unit_id) + " on " + line + " is already device " +
              std::to_string(unit.first->second->data_id);
      return false;
    }
  }
  return true;
}

// Hands the cached record to the device. While `restoring` is set, SaveHistory counts the round as
// restored instead of polled and gives its history row the source Cache.
bool DeviceRegistry::Restore(Entry& entry, std::string& note) {
  HistoryStore::Row row;
  if (store_ == nullptr || !store_->Cached(entry.data_id, row)) {
    note = "no cached record";
    return false;
  }
  entry.restoring = true;
  const int rounds_before = entry.stats.restored();
  int taken = 0;
  try {
    taken = entry.device->LoadFromCache(row.record);
  } catch (...) {
    // The flag has to be cleared on this path too, or later polled rounds would be counted as
    // restored.
    entry.restoring = false;
    throw;
  }
  SyncNotStored(entry);
  entry.restoring = false;
  if (taken != 1) {
    note = "cached record of " + std::to_string(row.record.size()) + " bytes refused";
    return false;
  }
  // A record can be accepted without completing a round; a rise in the restored count tells the
  // two cases apart.
  note = entry.stats.restored() > rounds_before ? "round restored from the record cache (" + row.time + ")"
                                                : "cached record taken without a round";
  return true;
}

void DeviceRegistry::StoreFailed(Entry& entry, const std::string& what, const std::string& error) {
  // A store that fails once tends to fail every round: say so when the reason changes.
  if (error == entry.last_store_error) return;
  entry.last_store_error = error;
  Message(entry.data_id, what + ": " + error);
}

void DeviceRegistry::SyncNotStored(Entry& entry) {
  // The store counts the rounds it lost on its own thread; the device's counter follows.
  if (store_ != nullptr) entry.stats.SetNotStored(store_->NotStored(entry.data_id));
}

void DeviceRegistry::SyncNotStored() {
  for (const std::unique_ptr<Entry>& entry : entries_) SyncNotStored(*entry);
}

// Keeps the record id, stamp and bytes in the entry before looking at the store, so they are there
// even without one. Returns 0 only when the store took the record, and -1 for an unknown device,
// no store or a failed store.
int DeviceRegistry::Publish(QORVDevice& device, int record_id, const void* data, int len, bool) {
  Entry* entry = Find(device);
  if (entry == nullptr) return -1;
  // The round's one stamp: its history row, its report and the view all carry it.
  entry->last_record_id = record_id;
  entry->round_utc_ms = Clock::NowUtcMs();
  // Null data or a length of zero or less leaves an empty record; a negative length cast to size_t
  // would ask for a huge one.
  entry->record.assign(static_cast<const char*>(data), data != nullptr && len > 0 ? static_cast<size_t>(len) : 0);
  if (store_ == nullptr) return -1;
  std::string error;
  if (!store_->PutCache(device.DataId(), record_id, data, len, error, entry->round_utc_ms)) {
    StoreFailed(*entry, "record not stored", error);
    return -1;
  }
  // A success forgets the last error, so the same failure is logged again if it returns later.
  entry->last_store_error.clear();
  return 0;
}

// Uses the record id and stamp that Publish left in the entry, so Publish has to come first in a
// round. The round is counted before the store is consulted, and so counts even when there is no
// store or it fails.
int DeviceRegistry::SaveHistory(QORVDevice& device, const void* data, int len) {
  Entry* entry = Find(device);
  if (entry == nullptr) return -1;
  // Saving is the last step of a round.
  if (entry->restoring) {
    entry->stats.OnRestored();
  } else {
    entry->stats.OnRound();
  }
  if (store_ == nullptr) return -1;
  std::string error;
  const HistoryStore::Source source = entry->restoring ? HistoryStore::Source::Cache : HistoryStore::Source::Poll;
  if (!store_->AppendHistory(device.DataId(), entry->last_record_id, data, len, error, source, entry->round_utc_ms)) {
    entry->stored = "not stored";
    StoreFailed(*entry, "history not stored", error);
    return -1;
  }
  // The row has been accepted but not necessarily written: the store works on its own thread, and
  // rounds lost there reach the counters through SyncNotStored.
  entry->stored = "queued";
  entry->last_store_error.clear();
  return 0;
}

// A rule raises an alarm when the device has a threshold for its key and the value is above it.
bool DeviceRegistry::CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) {
  bool alarm = false;
  // Strictly above: with a threshold of 250, a value of 250 is quiet and 251 raises the alarm.
  for (const rule_value& rule : rules) {
    auto threshold = device.threshold_values_.find(rule.key);
    if (threshold != device.threshold_values_.end() && rule.value > threshold->second) alarm = true;
  }
  return alarm;
}

// This controller has no request handling of its own: a handed-on request is accepted and
// its output left as the device wrote it.
int DeviceRegistry::HandleRequest(QORVDevice&, int, const void*, int, void*, int, int&) { return 0; }

// For callers that do not hold links_mutex_. The mutex is not recursive, so code already holding
// it must call LineKeyLocked or it would deadlock.
std::string DeviceRegistry::LineKey(const SerialPortConfig& port) {
  std::lock_guard<std::mutex> lock(links_mutex_);
  return LineKeyLocked(port);
}

// The key is worked out once per line name and then kept, so a name maps to the same key for as
// long as the registry lives.
std::string DeviceRegistry::LineKeyLocked(const SerialPortConfig& port) {
  const std::string name = LineSettings::Name(port);
  auto known = line_keys_.find(name);
  if (known != line_keys_.end()) return known->second;
  return line_keys_[name] = LineSettings::Key(port);
}

// One link per line key, created with the settings of the first device to ask and shared by the
// later ones. Returns nullptr when the settings asked for disagree with those of the existing
// link.
std::shared_ptr<ModbusLink> DeviceRegistry::LinkFor(const SerialPortConfig& port) {
  std::lock_guard<std::mutex> lock(links_mutex_);
  const std::string key = LineKeyLocked(port);
  auto found = links_.find(key);
  if (found == links_.end()) return links_[key] = std::make_shared<LibmodbusLink>(port);
  if (!LineSettings::Disagreement(found->second->Line(), port).empty()) return nullptr;
  return found->second;
}

void DeviceRegistry::OnExchange(QORVDevice& device, ExchangeError error) {
  Entry* entry = Find(device);
  if (entry == nullptr) return;
  std::string detail;
  if (error != EXCHANGE_OK) {
    // Held only while the link is looked up and its last failure read; the counters and the log
    // are reached after it is released.
    std::lock_guard<std::mutex> lock(links_mutex_);
    auto link = links_.find(LineKeyLocked(entry->port));
    if (link != links_.end()) detail = link->second->LastFailure();
    if (error == EXCHANGE_LINK_DOWN) detail = LineSettings::Name(entry->port) + " " + detail;
  }
  // An empty answer means there is nothing to log for this exchange.
  const std::string change = entry->stats.OnExchange(error, detail);
  if (!change.empty()) Message(entry->data_id, change);
}

void DeviceRegistry::OnStale(QORVDevice& device, int frames) {
  Entry* entry = Find(device);
  if (entry != nullptr) entry->stats.OnStale(frames);
}

void DeviceRegistry::OnSuspect(QORVDevice& device, int late_ms) {
  Entry* entry = Find(device);
  if (entry == nullptr) return;
  // The delay is passed on with the response timeout of the device's own line, which is what it
  // has to be judged against.
  const std::string warning = entry->stats.OnSuspect(late_ms, entry->port.response_timeout_ms);
  if (!warning.empty()) Message(entry->data_id, warning);
}

void DeviceRegistry::OnPortOpen(QORVDevice& device, bool ok, const std::string& detail) {
  Entry* entry = Find(device);
  if (entry == nullptr) return;
  const std::string name = LineSettings::Name(entry->port) + " (" + LineSettings::Format(entry->port) + ")";
  const std::string change = entry->stats.OnPortOpen(ok, name, detail);
  if (!change.empty()) Message(entry->data_id, change);
}
