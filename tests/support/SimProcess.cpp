/*
 * Starts the simulator through Spawn with its stdout on a pipe, and takes the first line from that
 * pipe both as the sign that it is ready and as the path a client opens. Its request log and
 * stderr go to files in a private directory, which are read afresh at each query. stop and
 * waitForExit share pid_, running_ and status_: whichever reaps the child clears running_ and
 * stores the status for later calls. Once running_ is false no signal is sent, since the system
 * may have given the process id to another program.
 */
#include "SimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Spawn.h"
#include "TempDir.h"

namespace {

const char kPrefix[] = "qlt507d-sim: listening on ";

std::string makeDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qlt507d-sim.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

// The first line the child writes, or "" if it closes its stdout (or says nothing) first.
std::string readFirstLine(int fd, std::chrono::seconds patience) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + patience;
  // One deadline covers the whole line, so a child that trickles out bytes cannot extend the wait.
  // Reading a byte at a time leaves whatever follows the newline in the pipe.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal to the test cuts poll short; going round again works out the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // At end of file an unfinished line is dropped, so a caller never takes half a path for a
    // whole one.
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

std::string SimProcess::program() { return QLT507D_SIM_PROGRAM; }

SimProcess::SimProcess(const std::vector<std::string>& arguments)
    : directory_(makeDirectory()), logPath_(directory_ + "/requests.log"), errorPath_(directory_ + "/stderr.txt") {
  std::vector<std::string> argv{program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("--log");
  argv.push_back(logPath_);
  int pipeFds[2];
  // O_CLOEXEC keeps the child from inheriting the two pipe descriptors as such. The copy that
  // Spawn makes onto stdout does not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
  SpawnOptions options;
  options.argv = argv;
  options.out_fd = pipeFds[1];
  options.err_path = errorPath_;
  try {
    pid_ = Spawn(options);
  } catch (...) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw;
  }
  ::close(pipeFds[1]);
  // The parent's write end has to be closed by now: while it is open the pipe gives no end of
  // file, and a child that dies at once would cost the full 10 seconds below.
  output_ = pipeFds[0];
  running_ = true;

  std::string line = readFirstLine(output_, std::chrono::seconds(10));
  // The minus 1 leaves out the string's closing null, which makes the prefix 26 characters. From
  // "qlt507d-sim: listening on /dev/pts/4" the path is "/dev/pts/4"; the empty line of a timeout
  // fails here too.
  if (line.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
    // A constructor that throws gets no destructor call, so the child and files are dealt with
    // here. The order matters: stop first so that stderr is complete, then read it, then delete
    // it.
    int status = stop();
    std::string why = errorText();
    removeFiles();
    throw std::runtime_error("qlt507d-sim did not start (status " + std::to_string(status) + ", first line '" + line +
                             "'): " + why);
  }
  path_ = line.substr(sizeof kPrefix - 1);
}

SimProcess::~SimProcess() {
  // The child must be gone before its files are, or it could still be writing to them.
  stop();
  removeFiles();
}

void SimProcess::removeFiles() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
  // rmdir takes only an empty directory, so both files have to go first.
  for (const auto& file : {logPath_, errorPath_}) ::unlink(file.c_str());
  ::rmdir(directory_.c_str());
}

std::vector<std::string> SimProcess::logLines() const {
  std::vector<std::string> lines;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<SimProcess::Entry> SimProcess::entries() const {
  std::vector<Entry> list;
  for (const auto& line : logLines()) list.push_back(parseLine(line));
  return list;
}

// Reads a sequence number and then key=value fields in whatever order they come. "7 unit=1 fn=3
// addr=0 count=2 outcome=ok words=10,20" gives sequence 7, function 3 and words {10, 20}, with
// lateUs left at -1.
SimProcess::Entry SimProcess::parseLine(const std::string& line) {
  auto bad = [&line]() { return std::invalid_argument("not a simulator log line: '" + line + "'"); };
  auto number = [&](const std::string& text) {
    std::size_t used = 0;
    long value = 0;
    try {
      // stol throws invalid_argument or out_of_range, both logic_errors, and stops quietly at the
      // first character that is no digit. The check of used turns away text such as "12x".
      value = std::stol(text, &used);
    } catch (const std::logic_error&) {
      throw bad();
    }
    if (used != text.size()) throw bad();
    return value;
  };
  auto list = [&](const std::string& text) {
    std::vector<std::uint16_t> words;
    std::istringstream in(text);
    // An empty item, as in "10,,20", reaches number and is refused; an empty text gives an empty
    // list.
    for (std::string item; std::getline(in, item, ',');) words.push_back(static_cast<std::uint16_t>(number(item)));
    return words;
  };

  std::istringstream in(line);
  std::string field;
  Entry e;
  if (!(in >> field)) throw bad();
  e.sequence = number(field);
  int seen = 0;
  while (in >> field) {
    auto eq = field.find('=');
    if (eq == std::string::npos) throw bad();
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    const std::pair<const char*, int*> numbers[] = {
        {"unit", &e.unit}, {"fn", &e.function}, {"addr", &e.address}, {"count", &e.count}};
    bool known = false;
    for (const auto& n : numbers) {
      if (key == n.first) {
        *n.second = static_cast<int>(number(value));
        ++seen;
        known = true;
      }
    }
    if (key == "outcome") {
      e.outcome = value;
      ++seen;
    } else if (key == "words") {
      e.words = list(value);
    } else if (key == "values") {
      e.values = list(value);
    } else if (key == "late_us") {
      e.lateUs = number(value);
      // -1 stands for a line without this field, so a negative value in the log would be
      // ambiguous.
      if (e.lateUs < 0) throw bad();
    } else if (!known) {
      throw bad();
    }
  }
  // unit, fn, addr, count and outcome make up the five. words, values and late_us are not counted,
  // so a line may lack them.
  if (seen != 5) throw bad();
  return e;
}

std::string SimProcess::errorText() const { return ReadFile(errorPath_); }

void SimProcess::mute() {
  if (running_ && !muted_) ::kill(pid_, SIGUSR1);
  muted_ = true;
}

void SimProcess::unmute() {
  if (running_) ::kill(pid_, SIGUSR2);
  muted_ = false;
}

int SimProcess::waitForExit(std::chrono::milliseconds patience) {
  if (!running_) return status_;
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    // The child is checked before the clock, so even a patience of zero notices one that has
    // already ended. After a timeout running_ stays true and stop still works.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      running_ = false;
      status_ = ExitStatus(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int SimProcess::stop() {
  if (!running_) return status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    // SIGKILL cannot be caught, so the waitpid after it may block without a time limit; a child
    // that ends this way gives 128 + 9 = 137.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  running_ = false;
  status_ = ExitStatus(status);
  return status_;
}
