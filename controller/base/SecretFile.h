#ifndef QOR_CONTROLLER_SECRETFILE_H
#define QOR_CONTROLLER_SECRETFILE_H

#include <cstddef>
#include <string>

// A file that holds a secret (a token, a password): a regular file that others may neither
// read nor write (with `group_too`, nor its group), read whole, at most `max_bytes` of it and
// one byte more, so that a caller sees a file that is too long. The text is the caller's to
// check and to wipe. `name` starts every error ("token file F: ").
bool ReadSecretFile(const std::string& path, const std::string& name, bool group_too, size_t max_bytes,
                    std::string& text, std::string& error);

#endif
