/*
 * Builds the JSON texts that the reporter publishes, from values handed in and without keeping
 * state between calls. Most fields go through a Json::Value and are written compactly. The
 * snapshot is the exception: it is checked for being JSON but passed on as text, so that its own
 * spelling is kept.
 */
#include "mqtt/MqttPayloads.h"

#include <memory>

#include "base/Clock.h"
#include "base/JsonText.h"

namespace {

const char kNoSnapshot[] = "null";

// The plug-in's text as it wrote it, when it is JSON; otherwise the text as a JSON string.
std::string SnapshotJson(const std::string& text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) return kNoSnapshot;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // a null document is the plug-in's text before any round
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string why;
  // The parse only decides; its result is not used. A snapshot {"v":1.50} is returned with its
  // 1.50, where writing the parsed value again could change digits or key order. Text that is not
  // JSON becomes a quoted string, so the message around it stays valid.
  if (reader->parse(s.data(), s.data() + s.size(), &parsed, &why)) return s;
  return JsonText::Compact(Json::Value(s));
}

}  // namespace

std::string MqttPayloads::Round(const RoundEvent& round, uint64_t seq) {
  Json::Value p(Json::objectValue);
  p["dataId"] = round.data_id;
  p["seq"] = static_cast<Json::UInt64>(seq);
  p["source"] = round.from_cache ? "cache" : "poll";
  p["time"] = Clock::UtcText(round.utc_ms);
  p["localTime"] = Clock::LocalText(round.utc_ms);
  return JsonText::CompactWith(p, "snapshot", SnapshotJson(round.snapshot));
}

std::string MqttPayloads::State(const std::string& state) {
  // Any text other than these two gives an empty string, which OnState in the reporter takes as
  // nothing to publish.
  return state == "online" || state == "offline" ? state : std::string();
}

std::string MqttPayloads::DeviceCounters(const DeviceService::DeviceView& d) {
  Json::Value c(Json::objectValue);
  c["dataId"] = d.data_id;
  c["state"] = d.state;
  c["counters"] = d.counters;
  // Without a round both keys are left out, so a reader must not expect them.
  if (d.has_round) {
    c["lastRound"] = Clock::UtcText(d.last_round_utc_ms);
    c["lastRoundLocal"] = d.last_round_local;
  }
  return JsonText::Compact(c);
}

std::string MqttPayloads::ReporterCounters(const MqttQueue& queue, int queue_max, uint64_t connects) {
  Json::Value own(Json::objectValue);
  // Size, Dropped and Delivered each take the queue's lock separately, so the three numbers need
  // not belong to the same instant.
  own["queued"] = static_cast<Json::UInt64>(queue.Size());
  own["queueMax"] = queue_max;
  own["dropped"] = static_cast<Json::UInt64>(queue.Dropped());
  own["delivered"] = static_cast<Json::UInt64>(queue.Delivered());
  own["connects"] = static_cast<Json::UInt64>(connects);
  Json::Value c(Json::objectValue);
  c["mqtt"] = own;
  return JsonText::Compact(c);
}
