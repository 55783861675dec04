#include "HostProcess.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string HostProcess::Program() { return QLT507D_HOST_PROGRAM; }
std::string HostProcess::Plugin() { return QLT507D_PLUGIN; }

HostProcess::HostProcess(const std::vector<std::string>& arguments, const std::string& directory)
    : out_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out"),
      err_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err") {
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  child_.Start(argv, directory, -1, out_path_, err_path_);
}

HostProcess::~HostProcess() {}

bool HostProcess::Running() { return child_.Running(); }

int HostProcess::Wait() {
  return child_.Wait([this] { return Err(); });
}

bool HostProcess::WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    if (condition()) return true;
    // A program that ended cannot make the condition come true any more: one last look.
    if (!Running()) return condition();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostProcess::Signal(int signal) { child_.Signal(signal); }

std::string HostProcess::Out() const { return ReadFile(out_path_); }
std::string HostProcess::Err() const { return ReadFile(err_path_); }

std::vector<Json::Value> HostProcess::JsonLines() const {
  std::vector<Json::Value> lines;
  std::istringstream in(Out());
  Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    // A line still being written has no newline yet and is not returned by getline... unless
    // it is the last: only lines that end in a newline count.
    if (in.eof()) break;
    Json::Value value;
    std::string errors;
    std::istringstream one(line);
    if (!Json::parseFromStream(builder, one, &value, &errors) || !value.isObject()) {
      ADD_FAILURE() << "not a JSON line on stdout: " << line;
      continue;
    }
    lines.push_back(value);
  }
  return lines;
}

std::vector<Json::Value> HostProcess::Lines(const std::string& type) const {
  std::vector<Json::Value> lines;
  for (const Json::Value& line : JsonLines())
    if (line["type"].asString() == type) lines.push_back(line);
  return lines;
}

HostRun HostRun::Of(const std::vector<std::string>& arguments, const std::string& directory, bool json) {
  HostProcess host(arguments, directory);
  HostRun run;
  run.status = host.Wait();
  run.out = host.Out();
  run.err = host.Err();
  if (json) run.lines = host.JsonLines();
  return run;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}
