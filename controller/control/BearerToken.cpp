#include "control/BearerToken.h"

#include <algorithm>

#include "base/SecretFile.h"

namespace BearerToken {

bool Read(const std::string& path, std::string& token, std::string& error) {
  const std::string name = "token file " + path + ": ";
  std::string text;
  if (!ReadSecretFile(path, name, false, 4096, text, error)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  bool visible = !text.empty() && text.size() <= 4096;
  for (char c : text) visible = visible && c > ' ' && c < 0x7f;
  if (!visible) {
    std::fill(text.begin(), text.end(), '\0');
    error = name + "the token must be one line of 1 to 4096 visible ASCII characters";
    return false;
  }
  token.swap(text);
  return true;
}

bool Same(const std::string& given, const std::string& expected) {
  if (expected.empty()) return false;
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return diff == 0;
}

}  // namespace BearerToken
