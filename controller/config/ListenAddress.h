#ifndef QOR_CONTROLLER_CONFIG_LISTENADDRESS_H
#define QOR_CONTROLLER_CONFIG_LISTENADDRESS_H

#include <string>

// The control endpoint's TCP address, as --listen gives it: "HOST:PORT" with HOST a numeric
// address ("[::1]" for IPv6) or "localhost". An address other than loopback is served only
// with a token, so that no one on the network reaches the endpoint without one.
struct ListenAddress {
  std::string text;  // as given, for messages
  std::string host;  // numeric
  int port = 0;      // 0: one the kernel picks
  bool loopback = false;

  // False with a one-line `error` naming the option.
  static bool Parse(const std::string& text, ListenAddress& address, std::string& error);
  // The rule for serving it: loopback, or any address with a token file.
  static bool Allowed(const ListenAddress& address, bool has_token, std::string& error);
};

#endif
