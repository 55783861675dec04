#ifndef QOR_CONTROLLER_MQTTQUEUE_H
#define QOR_CONTROLLER_MQTTQUEUE_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// What the reporter still owes the broker, oldest first, at most `max` messages. A message
// stays until the broker has it (its publication is acknowledged); when the connection is
// lost, those sent but not acknowledged are sent again, in their place. A full queue drops
// its oldest message for a new one and counts it. Safe from any thread.
class MqttQueue {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
  };

  explicit MqttQueue(size_t max) : max_(max == 0 ? 1 : max) {}

  void Push(Message message);
  // The oldest message not yet sent, copied into `message`; false when there is none.
  bool NextUnsent(Message& message) const;
  // The message NextUnsent gave is now in flight under `mid`.
  void MarkSent(int mid);
  // The broker has the message sent under `mid`; an unknown mid is ignored.
  void Acknowledged(int mid);
  // The connection is gone: every message in flight is unsent again.
  void Unsend();

  size_t Size() const;
  size_t InFlight() const;
  uint64_t Dropped() const;
  uint64_t Delivered() const;

 private:
  struct Entry {
    Message message;
    int mid = 0;  // 0: not sent on this connection
  };

  const size_t max_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  size_t in_flight_ = 0;  // the first in_flight_ entries have been sent, as far as not acknowledged
  uint64_t dropped_ = 0;
  uint64_t delivered_ = 0;
};

#endif
