/*
 * Keeps unfinished messages in one deque split by a count: the first in_flight_ entries are sent
 * and await acknowledgement, the rest are unsent. Sending moves the split forward and an
 * acknowledgement removes an entry before it. Losing the connection moves the split back to the
 * front. Each method holds the mutex for its own duration only.
 */
#include "mqtt/MqttQueue.h"

#include <utility>

void MqttQueue::Push(Message message) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (entries_.size() >= max_) {
    // A dropped message in flight may still reach the broker; its acknowledgement is then
    // one for an unknown mid.
    if (in_flight_ > 0) --in_flight_;
    // With max_ 3, three entries and two in flight, this leaves two entries and one in flight, and
    // the new message becomes the third.
    entries_.pop_front();
    ++dropped_;
  }
  Entry e;
  e.message = std::move(message);
  entries_.push_back(std::move(e));
}

bool MqttQueue::NextUnsent(Message& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_ >= entries_.size()) return false;
  message = entries_[in_flight_].message;
  return true;
}

void MqttQueue::MarkSent(int mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_flight_ >= entries_.size()) return;
  entries_[in_flight_].mid = mid;
  ++in_flight_;
}

void MqttQueue::Acknowledged(int mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Acknowledgements may come out of order, so the whole sent part is searched; the entries around
  // the removed one keep their order.
  for (size_t i = 0; i < in_flight_; ++i) {
    if (entries_[i].mid != mid) continue;
    entries_.erase(entries_.begin() + static_cast<long>(i));
    --in_flight_;
    ++delivered_;
    return;
  }
}

void MqttQueue::Unsend() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < in_flight_; ++i) entries_[i].mid = 0;
  in_flight_ = 0;
}

size_t MqttQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t MqttQueue::InFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_;
}

uint64_t MqttQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

uint64_t MqttQueue::Delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}
