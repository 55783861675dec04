#ifndef QLT507D_FUZZ_COUTSILENCER_H
#define QLT507D_FUZZ_COUTSILENCER_H

#include <streambuf>

// Sends std::cout to nowhere while it lives: the devices print a line or more per call, which
// would drown a fuzzing run. The stream's own buffer and state come back at the end.
class CoutSilencer {
 public:
  CoutSilencer();
  ~CoutSilencer();
  CoutSilencer(const CoutSilencer&) = delete;
  CoutSilencer& operator=(const CoutSilencer&) = delete;

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };

  NullBuffer null_;
  std::streambuf* saved_;
};

#endif
