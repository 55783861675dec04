#ifndef QOR_CONTROLLER_CONTROL_EVENTHUB_H
#define QOR_CONTROLLER_CONTROL_EVENTHUB_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/BodyStream.h"
#include "control/Poster.h"
#include "service/DeviceObserver.h"
#include "service/DeviceService.h"

// GET /events: Server-Sent Events, one "device" event whenever a device completes a round or
// changes its state, its data {"nowUtcMs": the host's time, "device": DeviceJson}. A stream
// starts with every device's event. Each device's event is made once and handed to every open
// stream; a stream whose client has not taken the last one yet keeps only the newest event of
// each device, so a slow page costs at most one event per device. A comment line goes out
// every keep-alive interval (15 s unless the server says otherwise) so that proxies and the page
// know the stream is alive.
//
// The lines tell the hub on their threads; everything else runs on the server's thread,
// between Attach and Detach.
class EventHub : public DeviceObserver {
 public:
  static const size_t kMaxStreams = 16;

  explicit EventHub(DeviceService& service);
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  void Attach(boost::asio::io_context& io, std::shared_ptr<Poster> poster, std::chrono::milliseconds keep_alive);
  void Detach();

  // A new stream, or null while kMaxStreams are open.
  std::shared_ptr<BodyStream> Open();
  size_t OpenStreams();

  void OnRound(const RoundEvent& round) override;
  void OnState(uint32_t data_id, const std::string& state) override;
  // The events carry the values of the round's record, not the snapshot.
  bool WantsSnapshots() const override { return false; }

  class Stream;

 private:
  void Changed(uint32_t data_id);
  // On the server's thread: the events of the devices changed since the last time.
  void Flush();
  void KeepAlive();
  std::string Event(uint32_t data_id) const;
  void Prune();

  DeviceService& service_;
  std::vector<std::weak_ptr<Stream> > streams_;  // the server's thread's
  std::unique_ptr<boost::asio::steady_timer> keep_alive_;
  std::chrono::milliseconds keep_alive_interval_{15000};

  std::mutex mutex_;  // the lines' side
  std::shared_ptr<Poster> poster_;
  std::set<uint32_t> changed_;
  bool flush_posted_ = false;
};

#endif
