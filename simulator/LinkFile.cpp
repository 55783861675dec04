#include "LinkFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace {

std::string ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// "/dev/pts/N": what a simulator's link points at, whether that simulator still runs or not.
bool IsPtyPath(const std::string& target) {
  static const std::string kPts = "/dev/pts/";
  if (target.compare(0, kPts.size(), kPts) != 0 || target.size() == kPts.size()) return false;
  for (std::size_t i = kPts.size(); i < target.size(); ++i)
    if (target[i] < '0' || target[i] > '9') return false;
  return true;
}

}  // namespace

std::string LinkFile::Occupant(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : std::string("cannot be checked: ") + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) {
    std::string target = ReadLink(path);
    return IsPtyPath(target) ? std::string() : "a symbolic link to " + target + ", not to a pty";
  }
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a regular file";
  return "not a symbolic link";
}

LinkFile::LinkFile(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
  std::string there = Occupant(path_);
  if (!there.empty())
    throw Refused("--link " + path_ + ": " + there +
                  "; only a missing path or a link to a "
                  "pty (/dev/pts/N) is replaced");
  // rename() over the old link is atomic: a client never finds the path missing.
  std::string temporary = path_ + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target_.c_str(), temporary.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "symlink " + temporary);
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "rename to " + path_);
  }
}

LinkFile::~LinkFile() {
  // A newer simulator may have taken the link over; leave it to that one.
  if (ReadLink(path_) == target_) ::unlink(path_.c_str());
}
