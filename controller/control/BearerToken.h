#ifndef QOR_CONTROLLER_CONTROL_BEARERTOKEN_H
#define QOR_CONTROLLER_CONTROL_BEARERTOKEN_H

#include <string>

// The control endpoint's token (--token-file), which every request must carry as
// "Authorization: Bearer <token>". The token is never written anywhere.
namespace BearerToken {

// The token file: read once, not readable or writable by others, one line of visible
// characters.
bool Read(const std::string& path, std::string& token, std::string& error);
// Compares in a time that depends only on `given`'s length.
bool Same(const std::string& given, const std::string& expected);

}  // namespace BearerToken

#endif
