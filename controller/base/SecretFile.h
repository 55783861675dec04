#ifndef QOR_CONTROLLER_SECRETFILE_H
#define QOR_CONTROLLER_SECRETFILE_H

#include <cstddef>
#include <string>

// What a file that holds a secret (a token, a user name, a password) must be: who besides its
// owner may not read or write it, and what its one line may hold.
struct SecretRule {
  bool group_too = false;      // its group may not either; else only others may not
  size_t max_bytes = 4096;     // the line's longest, its line end not counted
  bool visible_ascii = false;  // only the characters '!' to '~'; else any byte but a line end
  bool first_line = false;     // what follows the first line is not read; else only line ends may
};

// The line of a secret file: a regular file that the rule's others may neither read nor write,
// holding one line of 1 to max_bytes bytes, its line end ("\n" or "\r\n") not part of it. An
// error starts with `name` ("token file F: ") and never holds the secret; what was read of it
// is wiped when the file is refused.
bool ReadSecretLine(const std::string& path, const std::string& name, const SecretRule& rule, std::string& line,
                    std::string& error);

#endif
