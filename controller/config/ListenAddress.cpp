/*
 * Splits the text of --listen into a numeric host and a port, notes whether the host is loopback,
 * and decides whether that address may be served without a token. Parse fills `address` only once
 * each check has passed; Allowed then reads its `loopback`.
 */
#include "config/ListenAddress.h"

#include <arpa/inet.h>

#include <cstring>

bool ListenAddress::Parse(const std::string& text, ListenAddress& address, std::string& error) {
  const std::string name = "--listen '" + text + "': ";
  // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]" and
  // "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = name + "expected HOST:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  long port = -1;
  // At most five digits, so stol cannot overflow; 70000 gets through here and fails the range
  // check.
  if (!digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos)
    port = std::stol(digits);
  if (port < 0 || port > 65535) {
    error = name + "the port must be 0 to 65535";
    return false;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4;
  in6_addr v6;
  bool loopback = false;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  } else {
    error = name + "HOST must be a numeric address or localhost";
    return false;
  }
  address.text = text;
  address.host = host;
  address.port = static_cast<int>(port);
  address.loopback = loopback;
  return true;
}

bool ListenAddress::Allowed(const ListenAddress& address, bool has_token, std::string& error) {
  if (address.loopback || has_token) return true;
  error = "--listen " + address.text + " is not a loopback address: give --token-file";
  return false;
}
