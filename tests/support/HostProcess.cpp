/*
 * Starts the host with its output sent to two files and reads those files afresh at each question,
 * so a test can look at the output while the program still runs. Process control is left to the
 * child object. The JSON path goes from the file's text to complete lines, to parsed objects, to
 * those of one type; a one-shot run waits first and reads afterwards, when the output is final.
 */
#include "HostProcess.h"

#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"

std::string HostProcess::Program() { return QLT507D_HOST_PROGRAM; }
std::string HostProcess::Plugin() { return QLT507D_PLUGIN; }

// The object's address is part of both names, so two hosts alive at once in one folder don't write
// to the same files.
HostProcess::HostProcess(const std::vector<std::string>& arguments, const std::string& directory)
    : out_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".out"),
      err_path_(directory + "/host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err") {
  std::vector<std::string> argv{Program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  child_.Start(argv, directory, -1, out_path_, err_path_);
}

// Nothing to do here: the destructor of child_ kills a program that still runs.
HostProcess::~HostProcess() {}

bool HostProcess::Running() { return child_.Running(); }

int HostProcess::Wait() {
  return child_.Wait([this] { return Err(); });
}

bool HostProcess::WaitFor(const std::function<bool()>& condition) { return child_.WaitFor(condition); }

void HostProcess::Signal(int signal) { child_.Signal(signal); }

std::string HostProcess::Out() const { return ReadFile(out_path_); }
std::string HostProcess::Err() const { return ReadFile(err_path_); }

// The :: is needed, since the member hides the free function of the same name.
std::vector<Json::Value> HostProcess::JsonLines() const { return ::JsonLines(Out()); }

std::vector<Json::Value> HostProcess::Lines(const std::string& type) const { return OfType(JsonLines(), type); }

HostRun HostRun::Of(const std::vector<std::string>& arguments, const std::string& directory, bool json) {
  HostProcess host(arguments, directory);
  HostRun run;
  run.status = host.Wait();
  run.out = host.Out();
  run.err = host.Err();
  if (json) run.lines = host.JsonLines();
  return run;
}

std::vector<Json::Value> JsonLines(const std::string& out) {
  std::vector<Json::Value> lines;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string::size_type begin = 0;
  // A line still being written has no newline yet: only complete lines count.
  for (std::string::size_type end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    begin = end + 1;
    Json::Value value;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) || !value.isObject()) {
      // This marks the test as failed without ending it, so the lines after the bad one are still
      // parsed.
      ADD_FAILURE() << "not a JSON line on stdout: " << line;
      continue;
    }
    lines.push_back(value);
  }
  return lines;
}

std::vector<Json::Value> OfType(const std::vector<Json::Value>& lines, const std::string& type) {
  std::vector<Json::Value> of;
  for (const Json::Value& line : lines)
    if (line["type"].asString() == type) of.push_back(line);
  return of;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on behind each match, so overlapping ones count once: "aa" occurs twice in
  // "aaaa". `part` must not be empty, or the search would stay in place.
  for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}
