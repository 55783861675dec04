/*
 * Writes one text line per request to a log file, or does nothing when no path was given. The
 * constructor decides which by leaving the file pointer null, and Record and the destructor test
 * it.
 */
#include "RequestLog.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

void AppendList(std::string& line, const char* key, const std::uint16_t* values, std::size_t n) {
  line += ' ';
  line += key;
  line += '=';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) line += ',';
    line += std::to_string(values[i]);
  }
}

}  // namespace

RequestLog::RequestLog(const std::string& path) {
  if (path.empty()) return;
  // Mode "w" empties an existing log at each start.
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) throw std::runtime_error("cannot open the log " + path + ": " + std::strerror(errno));
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

void RequestLog::Record(long sequence, const Request& request, const char* outcome, const std::uint16_t* words,
                        long late_us) {
  if (!file_) return;
  std::string line = std::to_string(sequence) + " unit=" + std::to_string(request.unit) +
                     " fn=" + std::to_string(request.function) + " addr=" + std::to_string(request.address) +
                     " count=" + std::to_string(request.count) + " outcome=" + outcome;
  // A lateness of 0 is still written; a negative one leaves the field out.
  if (late_us >= 0) line += " late_us=" + std::to_string(late_us);
  // The length comes from the request, so words must hold at least count entries.
  if (words) AppendList(line, "words", words, static_cast<std::size_t>(request.count));
  if (request.IsWrite() && !request.values.empty())
    AppendList(line, "values", request.values.data(), request.values.size());
  line += '\n';
  std::fputs(line.c_str(), file_);
  std::fflush(file_);
}
