#include "Curl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

CurlReply Curl(const std::vector<std::string>& args) {
  char pattern[] = "/tmp/qlt507d-curl.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = made;
  const std::string body = dir + "/body", out = dir + "/out", err = dir + "/err";

  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", body, "-w", "%{http_code} %{content_type}"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(&a[0]);
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("curl does not start");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }

  CurlReply reply;
  std::istringstream written(ReadAll(out));
  written >> reply.status;
  std::getline(written >> std::ws, reply.content_type);
  reply.body = ReadAll(body);
  reply.error = ReadAll(err);
  for (const std::string& f : {body, out, err}) unlink(f.c_str());
  rmdir(dir.c_str());
  return reply;
}
