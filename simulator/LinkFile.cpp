#include "LinkFile.h"

#include <cerrno>
#include <climits>
#include <system_error>
#include <unistd.h>

LinkFile::LinkFile(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target))
{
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

LinkFile::~LinkFile()
{
    // A newer simulator may have taken the link over; leave it to that one.
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer - 1);
    if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target_)
        ::unlink(path_.c_str());
}
