#pragma once

#include <stdexcept>
#include <string>

// The --link symlink: made (or atomically replaced) at start, so a client configured with the
// link's path finds a restarted simulator; removed at the end if it still points to our target.
// Only a missing path or a symlink to a pseudo-terminal (/dev/pts/N, a running or a crashed
// simulator's) is replaced: anything else at the path belongs to someone else.
class LinkFile {
 public:
  // What is at the path, and why it is not replaced.
  class Refused : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Throws Refused, or std::system_error when the link cannot be made.
  LinkFile(std::string path, std::string target);
  ~LinkFile();
  LinkFile(const LinkFile&) = delete;
  LinkFile& operator=(const LinkFile&) = delete;

  // Empty when `path` may be replaced; otherwise what is there.
  static std::string Occupant(const std::string& path);

 private:
  std::string path_;
  std::string target_;
};
