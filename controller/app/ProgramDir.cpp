/*
 * Finds the running program's folder through a link in /proc and looks for companion files
 * relative to it, falling back to "." when the link cannot be read.
 */
#include "app/ProgramDir.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is kept for it.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  *slash = '\0';
  return path;
}

std::string BesideProgram(std::initializer_list<const char*> candidates) {
  const std::string dir = ProgramDir();
  for (const char* candidate : candidates) {
    const std::string path = dir + "/" + candidate;
    char resolved[PATH_MAX];
    // realpath fails for a path that does not exist, so it also serves as the existence test.
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return dir + "/" + *candidates.begin();
}
