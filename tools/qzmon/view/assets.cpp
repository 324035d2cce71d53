/*
 * Finds an embedded page file by exact name, searching linearly.
 */
#include "assets.h"

namespace qzview {

const Asset* find_asset(const std::string& name) {
  for (std::size_t k = 0; k < kAssetCount; ++k)
    if (name == kAssets[k].name) return &kAssets[k];
  return nullptr;
}

}  // namespace qzview
