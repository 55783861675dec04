#include "Console.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool quietMode = false;

void print(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::fprintf(stderr, "qlt507d-sim: %s\n", text);
}

}  // namespace

void Console::setQuiet(bool quiet) { quietMode = quiet; }

void Console::info(const char* format, ...) {
  if (quietMode) return;
  va_list args;
  va_start(args, format);
  print(format, args);
  va_end(args);
}

void Console::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print(format, args);
  va_end(args);
}
