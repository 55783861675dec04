#include "Curl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Spawn.h"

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
  SpawnSpec spec;
  spec.argv = argv;
  spec.out_path = out;
  spec.err_path = err;
  const pid_t pid = Spawn(spec);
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
