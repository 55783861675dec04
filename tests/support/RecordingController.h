#ifndef QOR_TESTS_RECORDINGCONTROLLER_H
#define QOR_TESTS_RECORDINGCONTROLLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MemoryLink.h"
#include "QORController.h"

// A controller that stores nothing and records every call, in order, for tests. Test
// devices add their own steps with Note, so one list shows the whole sequence.
class RecordingController : public QORController {
 public:
  struct Event {
    std::string kind;  // "publish", "history", "check", "request", "exchange", "open" or a note
    const QORVDevice* device = nullptr;
    int record_id = 0;
    bool delayed = false;
    std::vector<uint8_t> bytes;  // the record, or a request's input
    size_t rules = 0;
    int code = 0;
    int in_len = 0;
    const void* in = nullptr;
    void* out = nullptr;
    int out_len = 0;
    std::vector<uint8_t> out_at_call;  // the first bytes of out (up to out_len, at most 16)
    int out_used_at_call = 0;
    ExchangeError error = EXCHANGE_OK;
  };

  RecordingController();
  explicit RecordingController(std::shared_ptr<ModbusLink> link);

  int Publish(QORVDevice& device, int record_id, const void* data, int len, bool delayed) override;
  int SaveHistory(QORVDevice& device, const void* data, int len) override;
  bool CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) override;
  int HandleRequest(QORVDevice& device, int code, const void* in, int inLen, void* out, int outLen,
                    int& outUsed) override;
  std::shared_ptr<ModbusLink> LinkFor(const SerialPortConfig& port) override;
  void OnExchange(QORVDevice& device, ExchangeError error) override;
  void OnPortOpen(QORVDevice& device, bool ok, const std::string& detail) override;

  void Note(const std::string& kind);
  // The kinds of the events so far, in order.
  std::vector<std::string> Kinds() const;
  std::vector<Event> Of(const std::string& kind) const;
  void Clear() { events.clear(); }

  MemoryLink& link() { return *memory_link_; }

  std::vector<Event> events;
  bool check_result = false;  // what CheckThresholds answers
  int request_result = 0;     // what HandleRequest answers
  bool recording = true;      // a benchmark turns it off
  std::vector<SerialPortConfig> ports_asked;

 private:
  std::shared_ptr<ModbusLink> link_;
  MemoryLink* memory_link_;
};

#endif
