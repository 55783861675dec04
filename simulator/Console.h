#pragma once

// The simulator's messages on stderr, each line prefixed with the program's name. `-q` silences
// the informational ones; errors always show.
class Console {
 public:
  static void setQuiet(bool quiet);
  static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
