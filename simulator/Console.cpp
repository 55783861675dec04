/*
 * Formats messages for stderr through one shared Print; a flag kept for the whole process mutes
 * Info but not Error.
 */
#include "Console.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool quiet_mode = false;

void Print(const char* format, va_list args) {
  char text[512];
  // A message longer than 511 characters is cut, so it cannot overrun the buffer.
  std::vsnprintf(text, sizeof text, format, args);
  std::fprintf(stderr, "qlt507d-sim: %s\n", text);
}

}  // namespace

void Console::SetQuiet(bool quiet) { quiet_mode = quiet; }

void Console::Info(const char* format, ...) {
  if (quiet_mode) return;
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}

void Console::Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(format, args);
  va_end(args);
}
