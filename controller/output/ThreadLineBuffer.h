#ifndef QOR_CONTROLLER_THREADLINEBUFFER_H
#define QOR_CONTROLLER_THREADLINEBUFFER_H

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

// Takes the place of a stream's buffer (std::cout's: the plug-in writes its lines there, a
// piece at a time) and keeps each thread's text apart until it ends a line or flushes, then
// writes it to `out` in one call. The lines' threads then never cut into each other's lines,
// nor into the blocks the output writes to the same FILE. One at a time in a program.
class ThreadLineBuffer : public std::streambuf {
 public:
  ThreadLineBuffer(std::ostream& stream, std::FILE* out);
  ~ThreadLineBuffer() override;
  ThreadLineBuffer(const ThreadLineBuffer&) = delete;
  ThreadLineBuffer& operator=(const ThreadLineBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  static std::string& Pending();
  // Writes the pending text up to and with its last line feed; all of it when `all`.
  void Emit(bool all);

  std::ostream& stream_;
  std::streambuf* const previous_;
  std::FILE* const out_;
};

#endif
