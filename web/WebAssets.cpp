/*
 * Finds an embedded file by walking the generated table and comparing whole paths, case included;
 * the first match wins, otherwise null.
 */
#include "WebAssets.h"

// Made by EmbedAssets.cmake at build time.
extern const WebAssets::Asset kWebAssets[];
extern const std::size_t kWebAssetCount;

const WebAssets::Asset* WebAssets::Find(const std::string& path) {
  for (const Asset* a = begin(); a != end(); ++a)
    if (path == a->path) return a;
  return nullptr;
}

const WebAssets::Asset* WebAssets::begin() { return kWebAssets; }

const WebAssets::Asset* WebAssets::end() { return kWebAssets + kWebAssetCount; }
