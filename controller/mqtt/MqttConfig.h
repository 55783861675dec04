#ifndef QOR_CONTROLLER_MQTTCONFIG_H
#define QOR_CONTROLLER_MQTTCONFIG_H

#include <string>

#include <json/json.h>

// The configuration's "mqtt" object:
//   {"host": "broker.example", "port": 8883, "clientId": "site-7", "topicPrefix": "site-7",
//    "qos": 1, "tls": {"ca": FILE, "cert": FILE, "key": FILE},
//    "usernameFile": FILE, "passwordFile": FILE, "queueMax": 10000, "commands": false,
//    "discovery": true, "discoveryPrefix": "homeassistant", "countersIntervalS": 60,
//    "keepAliveS": 30}
// Every key is optional. A secret is only ever read from a file that others cannot read.
struct MqttConfig {
  std::string host = "localhost";
  int port = 1883;        // 8883 with "tls"
  std::string client_id;  // default "qlt507d-<host name>"
  std::string topic_prefix = "qlt507d";
  int qos = 1;
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string username;
  std::string password;  // read from "passwordFile"; never printed
  int queue_max = 10000;
  bool commands = false;
  bool discovery = true;
  std::string discovery_prefix = "homeassistant";
  int counters_interval_s = 60;
  int keep_alive_s = 30;

  // False with one line naming the key that is wrong. Reads the files it names.
  static bool FromJson(const Json::Value& mqtt, MqttConfig& config, std::string& error);
  // A topic level as given: no wildcard, no empty level, no leading or trailing '/'.
  static bool ValidPrefix(const std::string& prefix);
};

#endif
