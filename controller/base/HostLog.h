#ifndef QOR_CONTROLLER_HOSTLOG_H
#define QOR_CONTROLLER_HOSTLOG_H

#include <string>

// The host's own messages: one line each on stderr, "qlt507d-host: " and the text, shown
// when their level is at or above the chosen one (--log-level, default info). Safe to call
// from any thread; a line is written whole.
class HostLog {
 public:
  enum Level { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

  // "error", "warning", "info", "debug".
  static bool ParseLevel(const std::string& name, Level& level);
  static void SetLevel(Level level);
  static bool Shows(Level level);
  static void Write(Level level, const std::string& text);
};

#endif
