/*
 * Makes a uniquely named folder and deletes its whole tree when the object goes, with helpers to
 * write and read back files as exact bytes.
 */
#include "TempDir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// A failed removal returns nonzero, which ends the walk and leaves the rest in place.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

// FTW_DEPTH visits contents before their folder, which must be empty to be removed. FTW_PHYS
// removes a symbolic link itself and does not follow it.
TempDir::~TempDir() { nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string TempDir::Write(const std::string& name, const std::string& text, mode_t mode) const {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << text;
  // The temporary stream has closed the file by now, so even a read-only mode can be set; chmod is
  // not subject to the umask.
  chmod(path.c_str(), mode);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
