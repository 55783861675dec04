/*
 * Reads a one-line secret from a file in a fixed order: open it, check the open file's type and
 * mode, read a bounded amount, check the text, hand it over. A refusal at any step returns false
 * with a reason and leaves the caller's line as it was. The buffers used for reading are
 * overwritten on the way out.
 */
#include "base/SecretFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

}  // namespace

bool ReadSecretLine(const std::string& path, const std::string& name, const SecretRule& rule, std::string& line,
                    std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = name + std::strerror(errno);
    return false;
  }
  // fstat asks about the open file, not the path, so the checks hold for the file that is read
  // even if the path is changed meanwhile.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = name + "not a regular file";
    return false;
  }
  // Mode 0640 is refused with group_too (0640 & 0077 = 0040) and passes without it (0640 & 0006 =
  // 0).
  const mode_t others = rule.group_too ? (S_IRWXG | S_IRWXO) : (S_IROTH | S_IWOTH);
  if ((st.st_mode & others) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error =
        name + "others may read or write it (mode " + mode + "): chmod " + (rule.group_too ? "go= " : "o-rw ") + path;
    return false;
  }
  // The longest line, its "\r\n" and one byte more: enough to see a file that holds more.
  const size_t enough = rule.max_bytes + 3;
  std::string text;
  text.reserve(enough);  // no copy of the secret left behind by a growing buffer
  char buffer[512];
  while (text.size() < enough) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, enough - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  std::fill(buffer, buffer + sizeof buffer, '\0');
  close(fd);

  const std::string::size_type end = std::min(text.find_first_of("\r\n"), text.size());
  bool ok = end >= 1 && end <= rule.max_bytes;
  // Bytes from 0x80 on fail whether char is signed (below ' ') or unsigned (above 0x7f).
  for (size_t i = 0; ok && rule.visible_ascii && i < end; ++i) ok = text[i] > ' ' && text[i] < 0x7f;
  if (ok && !rule.first_line) ok = text.find_first_not_of("\r\n", end) == std::string::npos;
  if (!ok) {
    Wipe(text);
    error = name + "must hold one line of 1 to " + std::to_string(rule.max_bytes) +
            (rule.visible_ascii ? " visible ASCII characters" : " bytes");
    return false;
  }
  std::fill(text.begin() + static_cast<std::string::difference_type>(end), text.end(), '\0');
  text.resize(end);
  // The swap puts the caller's former line into text, so the Wipe after it clears that.
  line.swap(text);
  Wipe(text);
  return true;
}
