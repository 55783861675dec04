/*
 * Renders the devices as Prometheus text, one metric family at a time, because the format wants
 * all samples of a family together under its HELP and TYPE lines. Render therefore walks the
 * device list again for each family instead of writing device by device. A device that lacks a
 * figure, such as one with no round yet, has no sample in that family. Nothing is kept between
 * calls.
 */
#include "control/Metrics.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include <json/json.h>

#include "service/DeviceStats.h"

namespace {

const char kPrefix[] = "qlt507d_";

const char* const kStates[] = {"unknown", "online", "offline"};

std::string Number(double v) {
  // The format spells these values its own way, while printf would write "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char text[32];
  // 17 significant digits bring back the same double when read, at the price of texts such as
  // 0.10000000000000001 for 0.1.
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Milliseconds since 1970 as seconds with their exact three decimals, which a double's
// shortest text would not always give.
std::string Seconds(int64_t utc_ms) {
  char text[32];
  // The sign is written apart, since division and remainder would each carry it: -1500 becomes
  // "-1.500", and -500 keeps its minus as "-0.500" although its whole part is 0.
  const int64_t ms = utc_ms < 0 ? -utc_ms : utc_ms;
  std::snprintf(text, sizeof text, "%s%lld.%03lld", utc_ms < 0 ? "-" : "", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

std::string Id(const DeviceService::DeviceView& d) {
  return "data_id=\"" + Metrics::EscapeLabel(std::to_string(d.data_id)) + "\"";
}

void Family(std::string& out, const std::string& name, const char* type, const std::string& help) {
  out += "# HELP " + name + " " + help + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string Metrics::EscapeLabel(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Metrics::SnakeCase(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isupper(u)) {
      // Each capital gets its own underscore, except at the start: "rxCRC" becomes "rx_c_r_c".
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(u));
    } else if (std::isalnum(u)) {
      out += c;
    } else {
      out += '_';
    }
  }
  return out;
}

std::string Metrics::Render(const std::vector<DeviceService::DeviceView>& devices, int64_t now_utc_ms) {
  std::string out;

  // Counters: the known ones in their order, then any other member a device reports.
  std::vector<std::pair<std::string, std::string> > counters;
  for (const DeviceStats::Counter& c : DeviceStats::Counters()) counters.emplace_back(c.name, c.help);
  for (const DeviceService::DeviceView& d : devices) {
    if (!d.counters.isObject()) continue;
    for (const std::string& name : d.counters.getMemberNames()) {
      // Names added on the way are searched too, so an extra counter that two devices report is
      // listed once.
      bool known = false;
      for (const auto& c : counters) known = known || c.first == name;
      if (!known) counters.emplace_back(name, "The device's \"" + name + "\" counter.");
    }
  }
  for (const auto& c : counters) {
    std::string samples;
    const std::string name = kPrefix + SnakeCase(c.first) + "_total";
    for (const DeviceService::DeviceView& d : devices) {
      // A member the device lacks reads as null, which is not numeric, so the device is skipped
      // instead of shown as 0.
      if (!d.counters.isObject() || !d.counters[c.first].isNumeric()) continue;
      samples += name + "{" + Id(d) + "} " + Number(d.counters[c.first].asDouble()) + "\n";
    }
    // The samples are gathered first so that a counter without any leaves no bare HELP and TYPE
    // lines.
    if (samples.empty()) continue;
    Family(out, name, "counter", c.second);
    out += samples;
  }

  const std::string state = std::string(kPrefix) + "device_state";
  Family(out, state, "gauge", "1 for the state the device is in: unknown, online or offline.");
  // Each device gives a sample for all three states: an online one has 0 for unknown, 1 for online
  // and 0 for offline.
  for (const DeviceService::DeviceView& d : devices)
    for (const char* s : kStates)
      out += state + "{" + Id(d) + ",state=\"" + s + "\"} " + (d.state == s ? "1" : "0") + "\n";

  const std::string age = std::string(kPrefix) + "last_round_age_seconds";
  Family(out, age, "gauge", "Seconds since the device's last completed round.");
  for (const DeviceService::DeviceView& d : devices)
    if (d.has_round)
      out += age + "{" + Id(d) + "} " + Number(static_cast<double>(now_utc_ms - d.last_round_utc_ms) / 1000.0) + "\n";

  const std::string stamp = std::string(kPrefix) + "last_round_timestamp_seconds";
  Family(out, stamp, "gauge",
         "When the device's last round completed, in seconds since 1970 UTC: the round's stamp, as in its history "
         "row, its MQTT message and GET /devices.");
  for (const DeviceService::DeviceView& d : devices)
    if (d.has_round) out += stamp + "{" + Id(d) + "} " + Seconds(d.last_round_utc_ms) + "\n";

  const std::string value = std::string(kPrefix) + "snapshot_value";
  Family(out, value, "gauge", "The numbers of the device's last snapshot, by key.");
  for (const DeviceService::DeviceView& d : devices) {
    if (d.snapshot.empty()) continue;
    Json::Value doc;
    Json::Reader reader;
    // An unreadable snapshot costs only this device its samples; the others are still rendered.
    if (!reader.parse(d.snapshot, doc, false) || !doc.isObject()) continue;
    for (const std::string& key : doc.getMemberNames()) {
      const Json::Value& v = doc[key];
      if (!v.isNumeric()) continue;
      out += value + "{" + Id(d) + ",key=\"" + EscapeLabel(key) + "\"} " + Number(v.asDouble()) + "\n";
    }
  }
  return out;
}
