// The rules of a register write, the same for the command line, the endpoint and MQTT: 16-bit
// words, one value for 206 and 1 to 123 for 210, and no register past 65535.
#include <gtest/gtest.h>

#include "base/WriteRequest.h"

namespace {

TEST(WriteRequest, WordsAreZeroTo65535) {
  const struct {
    long long n;
    bool word;
  } cases[] = {{-1, false}, {0, true}, {65535, true}, {65536, false}, {4294967296LL, false}};
  for (const auto& c : cases) EXPECT_EQ(c.word, WriteRequest::IsWord(c.n)) << c.n;
}

TEST(WriteRequest, OneValueFor206AndUpTo123For210) {
  const struct {
    bool multi;
    size_t count;
    bool fits;
  } cases[] = {{false, 0, false}, {false, 1, true},  {false, 2, false}, {true, 0, false},
               {true, 1, true},   {true, 123, true}, {true, 124, false}};
  for (const auto& c : cases) {
    WriteRequest w;
    w.multi = c.multi;
    EXPECT_EQ(c.fits, w.CountFits(c.count)) << c.multi << " " << c.count;
    EXPECT_EQ(c.multi ? 210 : 206, w.Code());
  }
}

TEST(WriteRequest, EveryRegisterWrittenExists) {
  const struct {
    long long address;
    size_t count;
    bool exist;
  } cases[] = {{0, 123, true}, {65535, 1, true}, {65535, 2, false}, {65413, 123, true}, {65414, 123, false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.exist, WriteRequest::Exist(c.address, c.count)) << c.address << "+" << c.count;
}

}  // namespace
