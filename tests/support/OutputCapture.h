#ifndef QLT507D_TESTS_OUTPUTCAPTURE_H
#define QLT507D_TESTS_OUTPUTCAPTURE_H

#include <functional>
#include <string>

#include <gtest/gtest.h>

// What a call writes to standard output, through std::cout and puts alike.
inline std::string StdoutOf(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  try {
    call();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

#endif
