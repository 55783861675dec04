#ifndef QOR_CONTROLLER_PLUGINOUTPUT_H
#define QOR_CONTROLLER_PLUGINOUTPUT_H

#include <cstdio>
#include <string>
#include <thread>

// Where the plug-in's standard output (descriptor 1, written with std::cout and puts) goes,
// apart from the program's own output (the table or the JSON lines):
//   kConsole  as it is, on stdout among the table;
//   kStderr   on stderr, so that stdout carries the JSON lines alone;
//   kLog      log messages at debug level, "qlt507d-host: plug-in: LINE", dropped below debug.
class PluginOutput {
 public:
  enum Mode { kConsole, kStderr, kLog };

  PluginOutput() = default;
  ~PluginOutput() { Stop(); }
  PluginOutput(const PluginOutput&) = delete;
  PluginOutput& operator=(const PluginOutput&) = delete;

  // Moves descriptor 1 where `mode` says; false with the reason when it cannot.
  bool Start(Mode mode, std::string& error);
  // The program's own output: the original stdout.
  std::FILE* ProgramOut() const { return program_out_ != nullptr ? program_out_ : stdout; }
  // Hands on what the plug-in wrote so far and gives descriptor 1 back to the original stdout.
  void Stop();

 private:
  void ReadLines(int fd);

  std::FILE* program_out_ = nullptr;
  int saved_stdout_ = -1;
  std::thread reader_;
};

#endif
