#ifndef QOR_WEB_WEBASSETS_H
#define QOR_WEB_WEBASSETS_H

#include <cstddef>
#include <string>

// The page's files as the host serves them, built into the program from web/ and the charting
// library that package-lock.json pins: nothing is read from disk or fetched when a page loads.
class WebAssets {
 public:
  struct Asset {
    const char* path;           // the request path: "/" for the page, "/page/NAME" for the rest
    const unsigned char* data;  // the file's bytes as they are in the source tree or the package
    std::size_t size;
    const char* type;  // Content-Type
    const char* etag;  // a strong ETag, quoted: the first 128 bits of the bytes' SHA-256
  };

  // The asset served at `path` (without a query), or null.
  static const Asset* Find(const std::string& path);
  // Every asset, in the order the build lists them.
  static const Asset* begin();
  static const Asset* end();
};

#endif
