/*
 * Prints the failed condition and its place to stderr, then aborts.
 */
#include "FuzzCheck.h"

#include <cstdio>
#include <cstdlib>

void FuzzCheck(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}
