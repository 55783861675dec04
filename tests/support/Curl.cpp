/*
 * Runs curl to its end with its output caught in files of a temporary folder, then builds the
 * reply from them.
 */
#include "Curl.h"

#include <sys/wait.h>

#include <sstream>

#include "Spawn.h"
#include "TempDir.h"

CurlReply Curl(const std::vector<std::string>& args) {
  const TempDir dir("qlt507d-curl");
  const std::string body = dir.Path("body"), out = dir.Path("out"), err = dir.Path("err");

  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", body, "-w", "%{http_code} %{content_type}"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.argv = argv;
  options.out_path = out;
  options.err_path = err;
  const pid_t pid = Spawn(options);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }

  CurlReply reply;
  std::istringstream written(ReadFile(out));
  written >> reply.status;
  // The type may hold spaces, as in "text/html; charset=utf-8", so the rest of the line is taken,
  // not one word.
  std::getline(written >> std::ws, reply.content_type);
  reply.body = ReadFile(body);
  reply.error = ReadFile(err);
  return reply;
}
