#include "base/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool ReadSecretFile(const std::string& path, const std::string& name, bool group_too, size_t max_bytes,
                    std::string& text, std::string& error) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = name + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = name + "not a regular file";
    return false;
  }
  const mode_t others = group_too ? (S_IRWXG | S_IRWXO) : (S_IROTH | S_IWOTH);
  if ((st.st_mode & others) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = name + "others may read or write it (mode " + mode + "): chmod " + (group_too ? "go= " : "o-rw ") + path;
    return false;
  }
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > max_bytes) break;
  }
  close(fd);
  return true;
}
