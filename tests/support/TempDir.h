#ifndef QLT507D_TESTS_SUPPORT_TEMPDIR_H
#define QLT507D_TESTS_SUPPORT_TEMPDIR_H

#include <sys/types.h>

#include <string>

// A private folder for one test's files, under $TMPDIR (or /tmp), removed with all it holds.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qlt507d-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a file in it.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to the file `name` with `mode` and returns its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// A file's bytes; empty when there is no such file.
std::string ReadFile(const std::string& path);

#endif
