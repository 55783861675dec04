#pragma once

// The simulator's messages on stderr, each line prefixed with the program's name. `-q` silences
// the informational ones; errors always show.
class Console {
 public:
  static void SetQuiet(bool quiet);
  static void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
};
