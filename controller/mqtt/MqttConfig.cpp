#include "mqtt/MqttConfig.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/SecretFile.h"

namespace {

const char* const kKeys[] = {"host",     "port",         "clientId",        "topicPrefix",       "qos",
                             "tls",      "usernameFile", "passwordFile",    "username",          "queueMax",
                             "commands", "discovery",    "discoveryPrefix", "countersIntervalS", "keepAliveS"};
const char* const kTlsKeys[] = {"ca", "cert", "key"};

template <size_t N>
bool Known(const Json::Value& object, const char* const (&keys)[N], const std::string& where, std::string& error) {
  for (const std::string& name : object.getMemberNames()) {
    if (std::find_if(keys, keys + N, [&name](const char* k) { return name == k; }) != keys + N) continue;
    std::string list;
    for (const char* k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
    error = where + name + ": unknown key (known: " + list + ")";
    return false;
  }
  return true;
}

bool Text(const Json::Value& v, const std::string& name, std::string& out, std::string& error) {
  if (v.isNull()) return true;
  if (!v.isString() || v.asString().empty()) {
    error = "mqtt." + name + ": must be a non-empty text";
    return false;
  }
  out = v.asString();
  return true;
}

bool Whole(const Json::Value& v, const std::string& name, int lo, int hi, int& out, std::string& error) {
  if (v.isNull()) return true;
  if (!v.isInt() || v.asInt() < lo || v.asInt() > hi) {
    error = "mqtt." + name + ": must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  out = v.asInt();
  return true;
}

bool Flag(const Json::Value& v, const std::string& name, bool& out, std::string& error) {
  if (v.isNull()) return true;
  if (!v.isBool()) {
    error = "mqtt." + name + ": must be true or false";
    return false;
  }
  out = v.asBool();
  return true;
}

// Readable by this program, so that a missing or unreadable file is named at start-up and not
// at the first connection.
bool Readable(const std::string& path, const std::string& name, std::string& error) {
  if (access(path.c_str(), R_OK) == 0) return true;
  error = "mqtt." + name + ": " + path + ": " + std::strerror(errno);
  return false;
}

std::string HostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  return name;
}

}  // namespace

bool MqttConfig::ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string::npos) return false;
  return prefix.find_first_of("+#") == std::string::npos && prefix.find('\0') == std::string::npos;
}

bool MqttConfig::ReadSecret(const std::string& path, std::string& secret, std::string& error) {
  const std::string name = path + ": ";
  std::string text;
  if (!ReadSecretFile(path, name, true, 65535, text, error)) return false;
  const std::string::size_type end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty() || text.size() > 65535) {
    std::fill(text.begin(), text.end(), '\0');
    error = name + "must hold one line of 1 to 65535 bytes";
    return false;
  }
  secret.swap(text);
  return true;
}

bool MqttConfig::FromJson(const Json::Value& mqtt, MqttConfig& c, std::string& error) {
  c = MqttConfig();
  if (!mqtt.isObject()) {
    error = "mqtt: must be an object";
    return false;
  }
  if (!Known(mqtt, kKeys, "mqtt.", error)) return false;
  const Json::Value& tls = mqtt["tls"];
  if (!tls.isNull()) {
    if (!tls.isObject()) {
      error = "mqtt.tls: must be an object {\"ca\": FILE, \"cert\": FILE, \"key\": FILE}";
      return false;
    }
    if (!Known(tls, kTlsKeys, "mqtt.tls.", error)) return false;
    c.tls = true;
    c.port = 8883;
    if (!Text(tls["ca"], "tls.ca", c.ca_file, error) || !Text(tls["cert"], "tls.cert", c.cert_file, error) ||
        !Text(tls["key"], "tls.key", c.key_file, error))
      return false;
    // The broker is always verified: without a CA there is nothing to verify it against.
    if (c.ca_file.empty()) {
      error = "mqtt.tls.ca: the CA file that signed the broker's certificate is missing";
      return false;
    }
    if (c.cert_file.empty() != c.key_file.empty()) {
      error = "mqtt.tls: \"cert\" and \"key\" go together";
      return false;
    }
    if (!Readable(c.ca_file, "tls.ca", error)) return false;
    if (!c.cert_file.empty() && (!Readable(c.cert_file, "tls.cert", error) || !Readable(c.key_file, "tls.key", error)))
      return false;
  }
  std::string username_file;
  std::string password_file;
  if (!Text(mqtt["host"], "host", c.host, error) || !Whole(mqtt["port"], "port", 1, 65535, c.port, error) ||
      !Text(mqtt["clientId"], "clientId", c.client_id, error) ||
      !Text(mqtt["topicPrefix"], "topicPrefix", c.topic_prefix, error) ||
      !Whole(mqtt["qos"], "qos", 0, 2, c.qos, error) || !Text(mqtt["username"], "username", c.username, error) ||
      !Text(mqtt["usernameFile"], "usernameFile", username_file, error) ||
      !Text(mqtt["passwordFile"], "passwordFile", password_file, error) ||
      !Whole(mqtt["queueMax"], "queueMax", 1, 10000000, c.queue_max, error) ||
      !Flag(mqtt["commands"], "commands", c.commands, error) ||
      !Flag(mqtt["discovery"], "discovery", c.discovery, error) ||
      !Text(mqtt["discoveryPrefix"], "discoveryPrefix", c.discovery_prefix, error) ||
      !Whole(mqtt["countersIntervalS"], "countersIntervalS", 1, 86400, c.counters_interval_s, error) ||
      !Whole(mqtt["keepAliveS"], "keepAliveS", 5, 65535, c.keep_alive_s, error))
    return false;
  if (!ValidPrefix(c.topic_prefix)) {
    error = "mqtt.topicPrefix: must be a topic without '+', '#', empty levels or a '/' at either end";
    return false;
  }
  if (!ValidPrefix(c.discovery_prefix)) {
    error = "mqtt.discoveryPrefix: must be a topic without '+', '#', empty levels or a '/' at either end";
    return false;
  }
  if (!c.username.empty() && !username_file.empty()) {
    error = "mqtt: give \"username\" or \"usernameFile\", not both";
    return false;
  }
  if (!username_file.empty() && !ReadSecret(username_file, c.username, error)) {
    error = "mqtt.usernameFile: " + error;
    return false;
  }
  if (!password_file.empty()) {
    if (c.username.empty()) {
      error = "mqtt.passwordFile: a password needs a user name (\"username\" or \"usernameFile\")";
      return false;
    }
    if (!ReadSecret(password_file, c.password, error)) {
      error = "mqtt.passwordFile: " + error;
      return false;
    }
  }
  if (c.client_id.empty()) c.client_id = "qlt507d-" + HostName();
  return true;
}
