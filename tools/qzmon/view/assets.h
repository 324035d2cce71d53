// The page's files, embedded in the binary at build time (embed.cmake):
// nothing is read from disk while serving.
#ifndef QZVIEW_ASSETS_H
#define QZVIEW_ASSETS_H

#include <cstddef>
#include <string>

namespace qzview {

struct Asset {
  const char* name;  // file name in page/, e.g. "app.js"
  const char* content_type;
  const unsigned char* data;
  std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

// The asset of exactly that name, or null.
const Asset* find_asset(const std::string& name);

}  // namespace qzview

#endif  // QZVIEW_ASSETS_H
