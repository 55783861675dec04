// The page as the host carries it: every file of the build's list, byte for byte, with its
// type and ETag, and every file the page itself asks for among them.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WebAssets.h"

namespace {

struct Entry {
  std::string path;
  std::string file;
};

std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Entry> Manifest() {
  std::vector<Entry> entries;
  std::istringstream lines(ReadFile(QLT507D_WEB_MANIFEST));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) entries.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return entries;
}

std::string Sha256(const std::string& file) {
  std::string out;
  if (FILE* p = popen(("sha256sum '" + file + "'").c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out.substr(0, 64);
}

std::string Bytes(const WebAssets::Asset& a) { return std::string(reinterpret_cast<const char*>(a.data), a.size); }

TEST(WebAssets, EveryListedFileByteForByte) {
  const std::vector<Entry> manifest = Manifest();
  ASSERT_GE(manifest.size(), 4u) << QLT507D_WEB_MANIFEST;
  EXPECT_EQ(manifest.size(), static_cast<size_t>(WebAssets::end() - WebAssets::begin()));
  for (const Entry& e : manifest) {
    SCOPED_TRACE(e.path);
    const WebAssets::Asset* a = WebAssets::Find(e.path);
    ASSERT_NE(nullptr, a);
    const std::string file = ReadFile(e.file);
    ASSERT_FALSE(file.empty()) << e.file;
    EXPECT_EQ(file.size(), a->size);
    EXPECT_TRUE(file == Bytes(*a)) << "the embedded bytes differ from " << e.file;
    // Strong and quoted, the first 128 bits of the SHA-256: a changed file gets another.
    EXPECT_EQ("\"" + Sha256(e.file).substr(0, 32) + "\"", a->etag);
  }
}

TEST(WebAssets, TypesByPath) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"/", "text/html; charset=utf-8"}, Case{"/page/app.js", "text/javascript; charset=utf-8"},
                        Case{"/page/style.css", "text/css; charset=utf-8"},
                        Case{"/page/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
                        Case{"/page/uPlot.LICENSE.txt", "text/plain; charset=utf-8"}}) {
    const WebAssets::Asset* a = WebAssets::Find(c.path);
    ASSERT_NE(nullptr, a) << c.path;
    EXPECT_STREQ(c.type, a->type) << c.path;
  }
}

TEST(WebAssets, UnknownPathsFindNothing) {
  for (const char* path : {"", "/page", "/page/", "/index.html", "/page/app.js?x=1", "/page/../page/app.js",
                           "/PAGE/app.js", "/page/app.js/"})
    EXPECT_EQ(nullptr, WebAssets::Find(path)) << path;
}

// What the page loads (its links, scripts and the modules' imports) is all in the table, so a
// module left out of the build's list shows here and not as a blank page.
TEST(WebAssets, EverythingThePageLoadsIsEmbedded) {
  std::set<std::string> wanted;
  const std::regex link("(?:href|src)=\"(page/[^\"]+)\"");
  const std::string html = Bytes(*WebAssets::Find("/"));
  for (std::sregex_iterator m(html.begin(), html.end(), link), end; m != end; ++m) wanted.insert("/" + (*m)[1].str());
  EXPECT_TRUE(wanted.count("/page/app.js")) << html;
  const std::regex import("from '\\./([A-Za-z0-9_.-]+)'");
  for (const WebAssets::Asset* a = WebAssets::begin(); a != WebAssets::end(); ++a) {
    const std::string path = a->path;
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".js") != 0 || path.find("uPlot") != std::string::npos)
      continue;
    const std::string text = Bytes(*a);
    for (std::sregex_iterator m(text.begin(), text.end(), import), end; m != end; ++m)
      wanted.insert("/page/" + (*m)[1].str());
  }
  EXPECT_GE(wanted.size(), 8u);
  for (const std::string& path : wanted) EXPECT_NE(nullptr, WebAssets::Find(path)) << path << " is not embedded";
}

}  // namespace
