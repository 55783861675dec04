/*
 * Turns the lines' reports of rounds and state changes into Server-Sent Events for the open
 * streams. A report only notes the device's id under the mutex and posts one Flush; on the
 * server's thread Flush makes each event from the service's current view and pushes it to the
 * streams. A stream holds its text until the connection asks for a piece through Next. The hub
 * keeps weak pointers, so a stream lives as long as its connection holds it.
 */
#include "control/EventHub.h"

#include <map>

#include "base/Clock.h"
#include "control/DeviceJson.h"
#include "control/HttpAnswer.h"

class EventHub::Stream : public BodyStream {
 public:
  void Next(Deliver deliver) override {
    waiting_ = std::move(deliver);
    Flush();
  }
  void Cancel() override { waiting_ = nullptr; }

  void Push(uint32_t data_id, const std::string& event) {
    // Overwrites an event not yet taken: a page that missed three rounds of a device gets the last
    // one.
    pending_[data_id] = event;
    Flush();
  }
  void Ping() {
    ping_ = true;
    Flush();
  }

 private:
  void Flush() {
    if (!waiting_ || (pending_.empty() && !ping_)) return;
    std::string text;
    for (const auto& p : pending_) text += p.second;
    // A ping alone has no text to send, so the comment goes out; waiting events make it
    // unnecessary.
    if (text.empty()) text = ": keep-alive\n\n";
    pending_.clear();
    ping_ = false;
    // The callback is moved out and cleared before the call, because deliver may ask for the next
    // piece at once and so set waiting_ again. Clearing it afterwards would lose that request and
    // silence the stream.
    Deliver deliver = std::move(waiting_);
    waiting_ = nullptr;
    deliver(std::move(text), Piece::More);
  }

  std::map<uint32_t, std::string> pending_;  // the newest event of each device not yet taken
  bool ping_ = false;
  Deliver waiting_;
};

const size_t EventHub::kMaxStreams;

EventHub::EventHub(DeviceService& service) : service_(service) { service_.AddObserver(this); }

EventHub::~EventHub() { Detach(); }

void EventHub::Attach(boost::asio::io_context& io, std::shared_ptr<Poster> poster,
                      std::chrono::milliseconds keep_alive) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poster_ = std::move(poster);
    changed_.clear();
    // A flush the former poster did not run would leave this true, and Changed would then post
    // nothing more.
    flush_posted_ = false;
  }
  keep_alive_interval_ = keep_alive;
  keep_alive_.reset(new boost::asio::steady_timer(io));
  KeepAlive();
}

void EventHub::Detach() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poster_.reset();
  }
  keep_alive_.reset();
  streams_.clear();
}

void EventHub::Prune() {
  std::vector<std::weak_ptr<Stream> > live;
  for (const std::weak_ptr<Stream>& s : streams_)
    if (!s.expired()) live.push_back(s);
  streams_.swap(live);
}

size_t EventHub::OpenStreams() {
  Prune();
  return streams_.size();
}

std::shared_ptr<BodyStream> EventHub::Open() {
  if (OpenStreams() >= kMaxStreams) return nullptr;
  auto stream = std::make_shared<Stream>();
  // No one waits on the new stream yet, so these events gather in pending_ and leave together with
  // the first Next.
  for (const DeviceService::DeviceView& view : service_.Devices()) stream->Push(view.data_id, Event(view.data_id));
  streams_.push_back(stream);
  return stream;
}

void EventHub::OnRound(const RoundEvent& round) { Changed(round.data_id); }

void EventHub::OnState(uint32_t data_id, const std::string&) { Changed(data_id); }

void EventHub::Changed(uint32_t data_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!poster_) return;
  changed_.insert(data_id);
  // One posted Flush serves every change up to its swap: reports for devices 3, 5 and 3 again give
  // one post and two events.
  if (flush_posted_) return;
  flush_posted_ = true;
  poster_->Post([this] { Flush(); });
}

void EventHub::Flush() {
  std::set<uint32_t> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is taken and the flag cleared under one lock, so a later change posts a new Flush.
    // The events are made after the lock is released, which keeps the lines from waiting on that
    // work.
    changed.swap(changed_);
    flush_posted_ = false;
  }
  Prune();
  if (streams_.empty()) return;
  for (uint32_t data_id : changed) {
    const std::string event = Event(data_id);
    if (event.empty()) continue;
    for (const std::weak_ptr<Stream>& s : streams_)
      if (std::shared_ptr<Stream> stream = s.lock()) stream->Push(data_id, event);
  }
}

void EventHub::KeepAlive() {
  keep_alive_->expires_after(keep_alive_interval_);
  keep_alive_->async_wait([this](const boost::system::error_code& ec) {
    // The wait ends with an error when the timer is cancelled or destroyed, and after Detach
    // keep_alive_ is null, so the handler must not go on to rearm it.
    if (ec) return;
    Prune();
    for (const std::weak_ptr<Stream>& s : streams_)
      if (std::shared_ptr<Stream> stream = s.lock()) stream->Ping();
    KeepAlive();
  });
}

std::string EventHub::Event(uint32_t data_id) const {
  DeviceService::DeviceView view;
  if (!service_.Device(data_id, view)) return std::string();
  Json::Value data(Json::objectValue);
  data["nowUtcMs"] = static_cast<Json::Int64>(Clock::NowUtcMs());
  data["device"] = DeviceJson::Of(view);
  std::string text = HttpAnswer::JsonText(data);  // one line, ended by its line end
  // The added line end makes the blank line that closes an event.
  return "event: device\ndata: " + text + "\n";
}
