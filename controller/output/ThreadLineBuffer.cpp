/*
 * Installs itself as the stream's buffer for its own lifetime and gathers characters in one string
 * per thread. It sets up no put area, so characters arrive through overflow or xsputn; a line feed
 * sends the complete lines and a flush sends everything.
 */
#include "output/ThreadLineBuffer.h"

ThreadLineBuffer::ThreadLineBuffer(std::ostream& stream, std::FILE* out)
    : stream_(stream), previous_(stream.rdbuf()), out_(out) {
  stream_.rdbuf(this);
}

ThreadLineBuffer::~ThreadLineBuffer() {
  // Only the calling thread's text can be reached here, so other threads need to have flushed or
  // ended their lines.
  Emit(true);
  stream_.rdbuf(previous_);
}

std::string& ThreadLineBuffer::Pending() {
  thread_local std::string pending;
  return pending;
}

void ThreadLineBuffer::Emit(bool all) {
  std::string& pending = Pending();
  // Without `all`, an unfinished tail stays: "ab\ncd" writes three characters and keeps "cd".
  const std::string::size_type end = all ? pending.size() : pending.rfind('\n');
  if (end == std::string::npos || (all && end == 0)) return;
  const std::string::size_type length = all ? end : end + 1;
  // One stdio call: glibc writes it under the FILE's lock, whole.
  std::fwrite(pending.data(), 1, length, out_);
  std::fflush(out_);
  pending.erase(0, length);
}

ThreadLineBuffer::int_type ThreadLineBuffer::overflow(int_type c) {
  // An eof argument carries no character; not_eof reports success, where eof would set the
  // stream's error state.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  Pending().push_back(traits_type::to_char_type(c));
  if (traits_type::to_char_type(c) == '\n') Emit(false);
  return c;
}

std::streamsize ThreadLineBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  Pending().append(s, static_cast<std::string::size_type>(n));
  if (std::string(s, static_cast<std::string::size_type>(n)).find('\n') != std::string::npos) Emit(false);
  return n;
}

int ThreadLineBuffer::sync() {
  Emit(true);
  return 0;
}
