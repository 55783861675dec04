// EmbedAssets.cmake on files a page seldom has: an empty one, every byte value, a length
// that ends inside a line of the generated table.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "WebAssets.h"

namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QLT507D_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Bytes(const WebAssets::Asset& a) { return std::string(reinterpret_cast<const char*>(a.data), a.size); }

TEST(EmbedAssets, OddFilesKeepTheirBytes) {
  struct Case {
    const char* path;
    const char* file;
    size_t size;
    const char* type;
  };
  for (const Case& c : {Case{"/", "page.html", 30, "text/html; charset=utf-8"},
                        Case{"/empty.txt", "empty.txt", 0, "text/plain; charset=utf-8"},
                        Case{"/bytes.txt", "all-bytes.bin", 515, "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    const WebAssets::Asset* a = WebAssets::Find(c.path);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.size, a->size);
    EXPECT_TRUE(Fixture(c.file) == Bytes(*a));
    EXPECT_STREQ(c.type, a->type);
  }
  EXPECT_EQ(3, WebAssets::end() - WebAssets::begin());
  // Two files, two tags; the empty file has one too.
  EXPECT_STRNE(WebAssets::Find("/")->etag, WebAssets::Find("/empty.txt")->etag);
  EXPECT_EQ(34u, std::string(WebAssets::Find("/empty.txt")->etag).size());
}

}  // namespace
