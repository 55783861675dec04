/*
 * Runs a libmosquitto client whose network thread fills a message list that the test thread reads.
 * One mutex guards the list and the subscribed flag, and a condition variable wakes waiters
 * whenever either changes. The constructor returns only after the connection callback has asked
 * for the subscription, so no test works with an unconnected client.
 */
#include "MqttClient.h"

#include <stdexcept>

#include <mosquitto.h>

#include "ChildProcess.h"

MqttClient::MqttClient(int port, const std::string& filter, const std::string& session) : filter_(filter) {
  mosquitto_lib_init();
  // Without a session id the library makes one up and the session is clean; with an id, clean is
  // false and the broker keeps the session.
  mosq_ = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("cannot connect to the broker on port " + std::to_string(port));
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, ChildProcess::kPatience, [this] { return subscribed_; }))
    throw std::runtime_error("no connection to the broker on port " + std::to_string(port));
}

MqttClient::~MqttClient() {
  mosquitto_disconnect(mosq_);
  // The network thread calls back into this object, so it is stopped before the handle is freed.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void MqttClient::OnConnect(mosquitto* mosq, void* self, int rc) {
  MqttClient* c = static_cast<MqttClient*>(self);
  // A refused connection leaves subscribed_ false, so the constructor keeps waiting.
  if (rc != 0) return;
  // Subscribing again after a reconnection is harmless for a kept session.
  mosquitto_subscribe(mosq, nullptr, c->filter_.c_str(), 1);
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->subscribed_ = true;
  c->changed_.notify_all();
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  MqttClient* c = static_cast<MqttClient*>(self);
  Message m;
  m.topic = message->topic;
  // The payload is bytes with a length, not a terminated string, and belongs to the library, which
  // frees it after the callback; hence the copy.
  m.payload.assign(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  m.retain = message->retain;
  std::lock_guard<std::mutex> lock(c->mutex_);
  c->messages_.push_back(m);
  c->changed_.notify_all();
}

bool MqttClient::WaitFor(const std::function<bool(const std::vector<Message>&)>& condition) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with mutex_ held: it must use the list it is given, since calling
  // Messages() or On() from it would lock the mutex a second time.
  return changed_.wait_for(lock, ChildProcess::kPatience, [&] { return condition(messages_); });
}

std::vector<MqttClient::Message> MqttClient::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<MqttClient::Message> MqttClient::On(const std::string& topic) const {
  std::vector<Message> out;
  for (const Message& m : Messages())
    if (m.topic == topic) out.push_back(m);
  return out;
}

void MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  // Sent at QoS 1; the call returns without waiting for the broker's acknowledgement.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}
