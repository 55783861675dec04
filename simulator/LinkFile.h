#pragma once

#include <string>

// The --link symlink: made (or atomically replaced) at start, so a client configured with the
// link's path finds a restarted simulator; removed at the end if it still points to our target.
class LinkFile {
public:
    LinkFile(std::string path, std::string target); // throws std::system_error
    ~LinkFile();
    LinkFile(const LinkFile&) = delete;
    LinkFile& operator=(const LinkFile&) = delete;

private:
    std::string path_;
    std::string target_;
};
