/*
 * Runs the MQTT connection on one thread, which drives libmosquitto through poll() instead of the
 * library's own thread. Other threads put messages in the queue and wake that thread through an
 * eventfd. Run connects, sends from the queue, lets the library read and write, and applies what
 * its callbacks noted. A failure on the connection goes through Disconnected, which makes the sent
 * messages unsent again and sets the time of the next attempt. Stop lets the same loop empty the
 * queue for a limited time and then publish the final "offline".
 */
#include "mqtt/MqttReporter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <mosquitto.h>

#include "base/HostLog.h"
#include "base/JsonText.h"
#include "mqtt/HomeAssistantDiscovery.h"
#include "mqtt/MqttPayloads.h"
#include "mqtt/MqttTopics.h"

namespace {

const int kFirstBackoffMs = 500;
const int kMaxBackoffMs = 30000;
const size_t kMaxInFlight = 20;  // libmosquitto's own default window
const int kDrainMs = 5000;       // at the end: what the broker still takes

// The library's initialisation is for the whole process, so several reporters share one call.
std::once_flag library_once;

std::string Broker(const MqttConfig& c) { return c.host + ":" + std::to_string(c.port); }

// libmosquitto 2.0.11 has no text for some of its own codes.
std::string Why(int rc) {
  // errno holds the reason only until the next call that sets it, so Why must be evaluated before
  // the client is destroyed, as it is when passed as an argument to Disconnected.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_KEEPALIVE) return "the broker stopped answering (keep-alive)";
  return mosquitto_strerror(rc);
}

}  // namespace

// commands_ gets the member config_ and not the argument, because MqttCommands keeps a reference.
// Its sender uses config_ and queue_, both declared before it. Answers go out unretained.
MqttReporter::MqttReporter(const MqttConfig& config, DeviceService& service)
    : config_(config),
      service_(service),
      queue_(static_cast<size_t>(config.queue_max)),
      commands_(config_, service,
                [this](const std::string& topic, const std::string& payload) { Enqueue(topic, payload, false); }) {}

// The thread must have ended before wake_fd_ is closed, since Run polls and reads it.
MqttReporter::~MqttReporter() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool MqttReporter::Start(std::string& error) {
  std::call_once(library_once, [] { mosquitto_lib_init(); });
  // Non-blocking, so that neither Wake nor the read in Run can hold up its thread.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = std::string("mqtt: eventfd: ") + std::strerror(errno);
    return false;
  }
  if (!config_.password.empty() && !config_.tls && config_.host != "localhost" && config_.host != "127.0.0.1" &&
      config_.host != "::1")
    HostLog::Write(HostLog::kWarning, "mqtt: the password goes to " + config_.host +
                                          " unencrypted: give \"tls\" for a broker beyond this machine");
  // Set before the thread exists: its first pass finds the attempt due and connects without a
  // back-off.
  next_attempt_ = Steady::now();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MqttReporter::Stop() {
  // Covers a reporter that never started and a second call, such as the destructor's after an
  // explicit Stop.
  if (!thread_.joinable()) return;
  // Set before Wake, so that the woken thread sees it on its next pass.
  stopping_ = true;
  Wake();
  thread_.join();
}

void MqttReporter::OnRound(const RoundEvent& round) {
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new data id starts from 0, so its first round is number 1. Each device counts for itself,
    // and the number is taken before queueing: a round dropped from a full queue shows as a gap to
    // the subscriber.
    seq = ++seqs_[round.data_id];
  }
  Enqueue(MqttTopics::Device(config_, round.data_id, "round"), MqttPayloads::Round(round, seq), false);
}

void MqttReporter::OnState(uint32_t data_id, const std::string& state) {
  const std::string payload = MqttPayloads::State(state);
  if (payload.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept apart from the queue, because Accepted publishes the latest state of each device again
    // on every connection, also when the queued message is long delivered.
    states_[data_id] = payload;
  }
  Enqueue(MqttTopics::Device(config_, data_id, "state"), payload, true);
}

void MqttReporter::Enqueue(const std::string& topic, const std::string& payload, bool retain) {
  MqttQueue::Message m;
  m.topic = topic;
  m.payload = payload;
  m.qos = config_.qos;
  m.retain = retain;
  // Compared with the count after the push, so that a push that drops nothing does not repeat the
  // warning while the count stands at 1 or at 1000.
  const uint64_t dropped = queue_.Dropped();
  queue_.Push(std::move(m));
  // Said at the first loss, and then at every thousandth.
  const uint64_t now_dropped = queue_.Dropped();
  if (now_dropped != dropped && (now_dropped == 1 || now_dropped % 1000 == 0))
    HostLog::Write(HostLog::kWarning, "mqtt: queue full (" + std::to_string(config_.queue_max) +
                                          " messages): dropped the oldest, " + std::to_string(now_dropped) + " so far");
  Wake();
}

void MqttReporter::Wake() {
  // Before Start there is no descriptor; the message simply waits in the queue for the first
  // connection.
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the thread.
  (void)!write(wake_fd_, &one, sizeof one);
}

// The library calls back plain functions; self is the pointer that Connect gave to mosquitto_new.
void MqttReporter::ConnectCallback(mosquitto*, void* self, int rc) {
  static_cast<MqttReporter*>(self)->OnConnected(rc);
}
void MqttReporter::PublishCallback(mosquitto*, void* self, int mid) {
  static_cast<MqttReporter*>(self)->OnPublished(mid);
}
void MqttReporter::MessageCallback(mosquitto*, void* self, const mosquitto_message* message) {
  if (message == nullptr) return;
  const char* topic = message->topic == nullptr ? "" : message->topic;
  // Nothing may unwind through the library's C code: a request that fails is said and dropped.
  try {
    // The payload is counted bytes without a closing '\0', and an empty message may carry no
    // pointer, so the length decides.
    const std::string payload = message->payloadlen > 0 ? std::string(static_cast<const char*>(message->payload),
                                                                      static_cast<size_t>(message->payloadlen))
                                                        : std::string();
    static_cast<MqttReporter*>(self)->commands_.OnMessage(topic, payload, message->retain);
  } catch (const std::exception& e) {
    HostLog::Write(HostLog::kError, std::string("mqtt: ") + topic + ": the request failed: " + e.what());
  } catch (...) {
    HostLog::Write(HostLog::kError, std::string("mqtt: ") + topic + ": the request failed");
  }
}

// Makes a fresh client for each attempt. The will, the login and TLS have to be set before
// mosquitto_connect, and each step runs only when the one before it succeeded. True means that the
// request went out, not that the broker agreed: that comes later through OnConnected.
bool MqttReporter::Connect() {
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    Disconnected(std::string("cannot make a client: ") + std::strerror(errno));
    return false;
  }
  mosquitto_connect_callback_set(mosq_, &MqttReporter::ConnectCallback);
  mosquitto_publish_callback_set(mosq_, &MqttReporter::PublishCallback);
  mosquitto_message_callback_set(mosq_, &MqttReporter::MessageCallback);
  const std::string status = MqttTopics::Status(config_);
  // The 7 is the length of "offline". The will is retained like the "online" it replaces, so late
  // subscribers see it too.
  int rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", config_.qos, true);
  if (rc == MOSQ_ERR_SUCCESS && !config_.username.empty())
    rc = mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && config_.tls) {
    rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr,
                           config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
                           config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
    // The broker's certificate is checked against the CA, and its name against the host.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
  }
  // Start of the wait for the broker's answer, which Run limits to keep_alive_s seconds.
  connect_started_ = Steady::now();
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keep_alive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    Disconnected(Why(rc));
    return false;
  }
  return true;
}

// Ends an attempt or a connection and prepares the next one. It destroys the client, so it must
// not be called from a library callback. It also serves when no client could be made and mosq_ is
// null.
void MqttReporter::Disconnected(const std::string& why) {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  const bool was_connected = connected_;
  connected_ = false;
  accepted_ = false;
  // A final "offline" not yet acknowledged is forgotten with its connection, so that Run publishes
  // it again on the next one.
  status_mid_ = -1;
  // The mids belong to the destroyed client and mean nothing to the next.
  queue_.Unsend();
  // The waits go 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms, because 32000 is cut to the
  // maximum. Accepted puts the value back to 0.
  backoff_ms_ = backoff_ms_ == 0 ? kFirstBackoffMs : std::min(backoff_ms_ * 2, kMaxBackoffMs);
  next_attempt_ = Steady::now() + std::chrono::milliseconds(backoff_ms_);
  // A broker that stays away for the same reason is logged once and not at every attempt; the loss
  // of a working connection is always logged.
  if (was_connected || why != last_failure_)
    HostLog::Write(HostLog::kWarning, "mqtt: broker " + Broker(config_) + ": " +
                                          (was_connected ? "connection lost: " : "") + why + " (" +
                                          std::to_string(queue_.Size()) + " messages queued; retrying)");
  last_failure_ = why;
}

// Runs inside a library read, so it only leaves flags for Run, which acts once that call has
// returned.
void MqttReporter::OnConnected(int rc) {
  if (rc != 0) {
    refused_ = true;
    last_refusal_ = mosquitto_connack_string(rc);
    return;
  }
  // Published once the library's read returns, not inside its callback, which holds the
  // library's locks in another order than a publication takes them.
  accepted_ = true;
}

// Opens the session: only from here on does connected_ let SendQueued work. The status, discovery
// and last states are published directly and so go ahead of the messages still queued.
void MqttReporter::Accepted() {
  accepted_ = false;
  connected_ = true;
  backoff_ms_ = 0;
  last_failure_.clear();
  ++connects_;
  HostLog::Write(HostLog::kInfo, "mqtt: connected to " + Broker(config_) + " as " + config_.client_id);
  PublishToBroker(MqttTopics::Status(config_), "online", true);
  const std::vector<DeviceService::DeviceView> devices = service_.Devices();
  if (config_.discovery)
    for (const DeviceService::DeviceView& d : devices)
      for (const HomeAssistantDiscovery::Config& c : HomeAssistantDiscovery::Configs(config_, d.data_id))
        PublishToBroker(c.topic, JsonText::Compact(c.payload), true);
  // A broker that restarted without its store forgot the retained states; what is queued
  // follows in order and ends at the same state.
  std::map<uint32_t, std::string> states;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the lock is not held while publishing, which would make the line threads wait
    // in OnRound and OnState.
    states = states_;
  }
  for (const auto& s : states) PublishToBroker(MqttTopics::Device(config_, s.first, "state"), s.second, true);
  if (config_.commands) {
    const std::string filter = MqttTopics::Commands(config_);
    // Needed on each connection: the client is made with a clean session, so the broker keeps no
    // subscription from the last one.
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), config_.qos);
  }
}

// Only notes the mid, because the library may call this from inside mosquitto_publish, before the
// caller has recorded the mid that it is about.
void MqttReporter::OnPublished(int mid) { acked_.push_back(mid); }

// Applies the noted mids. Those of direct publications are not in the queue, which ignores them.
void MqttReporter::ProcessAcks() {
  for (int mid : acked_) {
    if (mid == status_mid_) status_acknowledged_ = true;
    queue_.Acknowledged(mid);
  }
  acked_.clear();
}

void MqttReporter::PublishToBroker(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), config_.qos,
                    retain);
}

void MqttReporter::SendQueued() {
  MqttQueue::Message m;
  // Beyond 20 unacknowledged messages the rest wait in the queue, and acknowledgements make room
  // for them on a later pass.
  while (connected_ && queue_.InFlight() < kMaxInFlight && queue_.NextUnsent(m)) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                                     m.qos, m.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      Disconnected("publishing failed: " + Why(rc));
      return;
    }
    // Has to come before ProcessAcks: an acknowledgement for a mid that the queue does not know
    // yet would be lost, and the message would stay in flight.
    queue_.MarkSent(mid);
    // A QoS 0 message counts as delivered once written, which may be inside the call.
    ProcessAcks();
  }
}

// Called on the reporter's thread, which owns connects_. The device messages are queued first and
// so are counted in the reporter's own "queued": two devices and an otherwise empty queue give 2.
void MqttReporter::QueueCounters() {
  for (const DeviceService::DeviceView& d : service_.Devices())
    Enqueue(MqttTopics::Device(config_, d.data_id, "counters"), MqttPayloads::DeviceCounters(d), false);
  Enqueue(MqttTopics::Counters(config_), MqttPayloads::ReporterCounters(queue_, config_.queue_max, connects_), false);
}

// One pass of the loop handles the drain, connects when due, sends, queues counters, waits in
// poll, lets the library work and then judges the connection. Disconnected clears mosq_, so the
// steps after it must not assume a client.
void MqttReporter::Run() {
  Steady::time_point next_counters = Steady::now() + std::chrono::seconds(config_.counters_interval_s);
  bool draining = false;
  Steady::time_point drain_deadline;
  for (;;) {
    Steady::time_point now = Steady::now();
    if (stopping_ && !draining) {
      draining = true;
      drain_deadline = now + std::chrono::milliseconds(kDrainMs);
      // Queued once at the start of the drain, so the last counters are sent before the final
      // status.
      QueueCounters();
      if (mosq_ == nullptr) next_attempt_ = now;  // one more try, not after a back-off
    }
    if (draining) {
      // Waits for an empty queue, so that "offline" comes after everything queued. A status_mid_
      // of 0 or more means it is already under way; if publishing fails it stays -1 and the next
      // pass tries again.
      if (connected_ && status_mid_ < 0 && queue_.Size() == 0) {
        const std::string status = MqttTopics::Status(config_);
        int mid = -1;
        if (mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", config_.qos, true) == MOSQ_ERR_SUCCESS)
          status_mid_ = mid;
        // With QoS 0 the acknowledgement may have come inside the call above, so it is applied
        // after status_mid_ is set.
        ProcessAcks();
      }
      if (status_acknowledged_ || now >= drain_deadline) break;
    }
    if (mosq_ == nullptr && now >= next_attempt_) Connect();
    if (connected_) SendQueued();
    if (now >= next_counters) {
      QueueCounters();
      // Counted from the planned time and not from now, so small delays do not add up: with 60 s,
      // a pass at 60.4 s still plans the next for 120 s.
      next_counters += std::chrono::seconds(config_.counters_interval_s);
    }

    // Wakes at the earliest thing due, and at least about once a second so that
    // mosquitto_loop_misc can look after the keep-alive.
    Steady::time_point until = std::min(now + std::chrono::seconds(1), next_counters);
    if (mosq_ == nullptr) until = std::min(until, next_attempt_);
    if (draining) until = std::min(until, drain_deadline);
    const long long wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    pollfd fds[2];
    fds[0].fd = wake_fd_;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    nfds_t n = 1;
    if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0) {
      fds[1].fd = mosquitto_socket(mosq_);
      // POLLOUT is asked for only while output is waiting. A socket is nearly always writable, so
      // poll would otherwise return at once on every pass.
      fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
      fds[1].revents = 0;
      n = 2;
    }
    // Kept within 0 to 1000 ms: a time already past gives a negative wait, which poll would take
    // as no limit.
    const int ready = poll(fds, n, static_cast<int>(std::max(0LL, std::min(wait, 1000LL))));
    if (ready < 0 && errno != EINTR)
      HostLog::Write(HostLog::kError, std::string("mqtt: poll: ") + std::strerror(errno));
    if (fds[0].revents & POLLIN) {
      // Reading sets the eventfd back to 0, or poll would keep returning at once. It comes before
      // the next SendQueued, so a message queued after the read wakes the loop again.
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    if (mosq_ == nullptr) continue;
    int rc = MOSQ_ERR_SUCCESS;
    // fds[1] is filled in only when n is 2, hence the test. Errors and hang-ups go to the read as
    // well, so that the library reports what happened.
    if (n == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && n == 2 && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    ProcessAcks();
    // Done before the time limit below is checked, so that an answer arriving just in time counts
    // as connected.
    if (accepted_ && rc == MOSQ_ERR_SUCCESS) Accepted();
    if (!connected_ && Steady::now() - connect_started_ > std::chrono::seconds(config_.keep_alive_s)) {
      // Something took the connection but never answered as a broker does.
      Disconnected("no answer to the connection request");
    } else if (refused_) {
      refused_ = false;
      Disconnected("the broker refused the connection: " + last_refusal_);
    } else if (rc != MOSQ_ERR_SUCCESS) {
      Disconnected(Why(rc));
    }
  }
  if (mosq_ != nullptr) {
    // A proper MQTT disconnect makes the broker discard the will; destroying the client alone
    // would look like a lost connection.
    if (connected_) mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
  const size_t left = queue_.Size();
  if (left > 0)
    HostLog::Write(HostLog::kWarning, "mqtt: " + std::to_string(left) + " messages not delivered at the end");
  if (queue_.Dropped() > 0)
    HostLog::Write(HostLog::kWarning, "mqtt: " + std::to_string(queue_.Dropped()) + " messages dropped (queue full)");
}
