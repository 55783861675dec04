#ifndef QOR_CONTROLLER_DEVICEREGISTRY_H
#define QOR_CONTROLLER_DEVICEREGISTRY_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LibmodbusLink.h"
#include "QORController.h"
#include "service/DeviceStats.h"
#include "store/HistoryStore.h"

class SPModbus;

// The stand-in controller's runtime side: it owns the devices, gives them their lines
// (libmodbus, one link per serial line or TCP address), stores what they publish and save in
// the HistoryStore, and keeps each device's counters. Messages about a device's state go to
// stderr, one line each, naming the device by its data id.
class DeviceRegistry : public QORController {
 public:
  struct Entry {
    Entry(SPModbus* d, uint32_t id, int offline_after) : device(d), data_id(id), stats(offline_after) {}
    SPModbus* device;
    uint32_t data_id;
    SerialPortConfig port;  // as the device opens it, known once its settings are in
    DeviceStats stats;
    int last_record_id = 0;
    bool restoring = false;
    std::string last_store_error;
    // The store's word on this poll's round: "queued" (handed to its writer, committed
    // within the commit interval) or "not stored"; empty when no round was saved.
    std::string stored;
    int64_t round_utc_ms = 0;  // the stamp of its last round, taken when the device published it
    std::string record;        // the record it published last, as it handed it over
  };

  explicit DeviceRegistry(int offline_after);
  ~DeviceRegistry() override;
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // Takes ownership of a device made by the plug-in and attaches itself to it.
  Entry& Add(SPModbus* device, uint32_t data_id);
  // Checks the devices' port settings once they are in: a line libmodbus can open, the same
  // line settings for every device on one line, one device per unit id on a line.
  bool CheckLines(std::string& error);
  // Which line a port is on: the device its path leads to when first asked, so that a symlink
  // and its target are one line, and stay the line they were if the symlink moves later.
  std::string LineKey(const SerialPortConfig& port);
  void SetStore(HistoryStore* store) { store_ = store; }
  // Hands a device its cached record, which completes a round; false when there is none
  // or the device refuses it (`note` says which).
  bool Restore(Entry& entry, std::string& note);
  // After the device's calls (a poll, a queued job, a restore): its notStored counter as the
  // store counts it. The rows themselves went to the store's queue as the device handed them.
  void SyncNotStored(Entry& entry);
  // The same for every device, once the lines have ended.
  void SyncNotStored();
  // Deletes every device; the plug-in may be unloaded after this.
  void DeleteDevices();

  const std::vector<std::unique_ptr<Entry> >& Entries() const { return entries_; }
  Entry* Find(uint32_t data_id) const;

  int Publish(QORVDevice& device, int record_id, const void* data, int len, bool delayed) override;
  int SaveHistory(QORVDevice& device, const void* data, int len) override;
  bool CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) override;
  int HandleRequest(QORVDevice& device, int code, const void* in, int inLen, void* out, int outLen,
                    int& outUsed) override;
  std::shared_ptr<ModbusLink> LinkFor(const SerialPortConfig& port) override;
  void OnExchange(QORVDevice& device, ExchangeError error) override;
  void OnPortOpen(QORVDevice& device, bool ok, const std::string& detail) override;
  void OnStale(QORVDevice& device, int frames) override;
  void OnSuspect(QORVDevice& device, int late_ms) override;

  // "qlt507d-host: device 12: ..." on stderr.
  static void Message(uint32_t data_id, const std::string& text);

 private:
  Entry* Find(const QORVDevice& device) const;
  void StoreFailed(Entry& entry, const std::string& what, const std::string& error);
  std::string LineKeyLocked(const SerialPortConfig& port);

  const int offline_after_;
  std::vector<std::unique_ptr<Entry> > entries_;
  mutable std::mutex links_mutex_;
  std::map<std::string, std::shared_ptr<LibmodbusLink> > links_;
  std::map<std::string, std::string> line_keys_;  // a port's name as given → its line's key
  HistoryStore* store_ = nullptr;
};

#endif
