/*
 * Builds the MQTT settings from their JSON object and refuses them with one message at the first
 * stage that fails. Defaults come first, then the TLS files, the plain fields, the rules between
 * fields, and last the secrets read from files. Later stages rely on earlier ones: TLS changes the
 * default port before "port" is read, and the password check needs the user name already settled.
 * After a refusal the settings may be partly filled and are not meant for use.
 */
#include "mqtt/MqttConfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "JsonFields.h"
#include "base/SecretFile.h"

namespace {

// Readable by this program, so that a missing or unreadable file is named at start-up and not
// at the first connection.
bool Readable(const std::string& path, const std::string& name, std::string& error) {
  // R_OK tests reading only, and the file's content is not looked at here. errno is used at once,
  // before another call can change it.
  if (access(path.c_str(), R_OK) == 0) return true;
  error = "mqtt." + name + ": " + path + ": " + std::strerror(errno);
  return false;
}

std::string HostName() {
  // The zeroed buffer and the size less one leave a final '\0' even where gethostname cuts a long
  // name without ending it.
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  return name;
}

}  // namespace

bool MqttConfig::ValidPrefix(const std::string& prefix) {
  // The empty test comes first because front() and back() need at least one character. "a/b"
  // passes; "/a", "a/" and "a//b" do not.
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string::npos) return false;
  return prefix.find_first_of("+#") == std::string::npos && prefix.find('\0') == std::string::npos;
}

bool MqttConfig::FromJson(const Json::Value& mqtt, MqttConfig& c, std::string& error) {
  // Starts from the defaults, so nothing from an earlier use of the same object survives for a key
  // that is absent.
  c = MqttConfig();
  if (!mqtt.isObject()) {
    error = "mqtt: must be an object";
    return false;
  }
  JsonFields fields(mqtt, JsonFields::Naming::kPathColon, "mqtt");
  if (!fields.Known({"host", "port", "clientId", "topicPrefix", "qos", "tls", "usernameFile", "passwordFile",
                     "username", "queueMax", "commands", "discovery", "discoveryPrefix", "countersIntervalS",
                     "keepAliveS"})) {
    error = fields.Error();
    return false;
  }
  // A missing key reads as null here, so "tls": null means the same as no "tls" at all. An empty
  // object does turn TLS on, and is then refused for its missing CA.
  const Json::Value& tls = mqtt["tls"];
  if (!tls.isNull()) {
    if (!tls.isObject()) {
      error = "mqtt.tls: must be an object {\"ca\": FILE, \"cert\": FILE, \"key\": FILE}";
      return false;
    }
    c.tls = true;
    // Set before "port" is read below, so that a port given in the configuration replaces it.
    c.port = 8883;
    JsonFields files(tls, JsonFields::Naming::kPathColon, "mqtt.tls");
    files.Known({"ca", "cert", "key"});
    files.Text("ca", c.ca_file, true);
    files.Text("cert", c.cert_file, true);
    files.Text("key", c.key_file, true);
    // The broker is always verified: without a CA there is nothing to verify it against.
    if (files.ok() && c.ca_file.empty())
      files.Refuse("ca", "the CA file that signed the broker's certificate is missing");
    if (!files.ok()) {
      error = files.Error();
      return false;
    }
    // The two differ in emptiness exactly when one is given without the other. Both absent is
    // allowed: the client then shows no certificate of its own.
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
  fields.Text("host", c.host, true);
  fields.Whole("port", 1, 65535, c.port);
  fields.Text("clientId", c.client_id, true);
  fields.Text("topicPrefix", c.topic_prefix, true);
  fields.Whole("qos", 0, 2, c.qos);
  fields.Text("username", c.username, true);
  fields.Text("usernameFile", username_file, true);
  fields.Text("passwordFile", password_file, true);
  fields.Whole("queueMax", 1, 10000000, c.queue_max);
  fields.Flag("commands", c.commands);
  fields.Flag("discovery", c.discovery);
  fields.Text("discoveryPrefix", c.discovery_prefix, true);
  fields.Whole("countersIntervalS", 1, 86400, c.counters_interval_s);
  fields.Whole("keepAliveS", 5, 65535, c.keep_alive_s);
  if (!fields.ok()) {
    error = fields.Error();
    return false;
  }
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
  // The first line of a file that only its owner may read or write.
  SecretRule secret;
  secret.group_too = true;
  secret.max_bytes = 65535;
  secret.first_line = true;
  // Read before the password, whose check below needs c.username whether it came from the JSON or
  // from this file.
  if (!username_file.empty() && !ReadSecretLine(username_file, username_file + ": ", secret, c.username, error)) {
    error = "mqtt.usernameFile: " + error;
    return false;
  }
  if (!password_file.empty()) {
    if (c.username.empty()) {
      error = "mqtt.passwordFile: a password needs a user name (\"username\" or \"usernameFile\")";
      return false;
    }
    if (!ReadSecretLine(password_file, password_file + ": ", secret, c.password, error)) {
      error = "mqtt.passwordFile: " + error;
      return false;
    }
  }
  // Filled last, so a given id stays as it is. On a host called "pump" the default is
  // "qlt507d-pump", and "qlt507d-host" when the name cannot be had.
  if (c.client_id.empty()) c.client_id = "qlt507d-" + HostName();
  return true;
}
