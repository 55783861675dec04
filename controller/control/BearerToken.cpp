/*
 * Reads the endpoint's token from its file and compares a given token with it.
 */
#include "control/BearerToken.h"

#include "base/SecretFile.h"

namespace BearerToken {

bool Read(const std::string& path, std::string& token, std::string& error) {
  SecretRule rule;
  rule.max_bytes = 4096;
  rule.visible_ascii = true;
  return ReadSecretLine(path, "token file " + path + ": ", rule, token, error);
}

bool Same(const std::string& given, const std::string& expected) {
  // Also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // Unequal lengths alone must fail: "abab" against "ab" leaves no differing byte in the wrapped
  // loop.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
  return diff == 0;
}

}  // namespace BearerToken
