/*
 * Finds files linked into the program by their full name. The public functions share one list of
 * pointers to the linked table's entries, built and sorted on first use; file look-ups and folder
 * checks are binary searches over it, so they depend on its order. Returned views point into the
 * linked data, so callers get no copy.
 */
#include "web/embedded.h"

#include <algorithm>
#include <cstdint>

// Laid out by the generated assembly of cmake/EmbedAssets.cmake.
struct GwEmbeddedAsset {
  const char* name;
  const unsigned char* data;
  uint64_t size;
};
extern "C" const GwEmbeddedAsset gw_embedded_assets[];
extern "C" const uint64_t gw_embedded_assets_count;

namespace gw::web {

namespace {

// The generated table is sorted by root folder, then name; sort once by full name for look-ups.
const std::vector<const GwEmbeddedAsset*>& sorted_table() {
  // A function-local static is initialised once even when threads race to the first call;
  // afterwards the list is only read, so no lock is needed.
  static const std::vector<const GwEmbeddedAsset*> table = [] {
    std::vector<const GwEmbeddedAsset*> t;
    t.reserve(gw_embedded_assets_count);
    for (uint64_t i = 0; i < gw_embedded_assets_count; ++i) t.push_back(&gw_embedded_assets[i]);
    std::sort(t.begin(), t.end(), [](auto* a, auto* b) { return std::string_view(a->name) < std::string_view(b->name); });
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::string_view> embedded_file(std::string_view name) {
  const auto& t = sorted_table();
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const GwEmbeddedAsset* a, std::string_view n) { return std::string_view(a->name) < n; });
  if (it == t.end() || std::string_view((*it)->name) != name) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>((*it)->data), static_cast<size_t>((*it)->size));
}

bool embedded_dir_exists(std::string_view dir) {
  std::string prefix(dir);
  // The slash keeps siblings apart: "assets/doc" becomes "assets/doc/", which "assets/docs-site/x"
  // does not start with.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  const auto& t = sorted_table();
  // Names with the prefix sort at or after it and stand together, so testing the first candidate
  // settles the answer.
  auto it = std::lower_bound(t.begin(), t.end(), std::string_view(prefix),
                             [](const GwEmbeddedAsset* a, std::string_view n) { return std::string_view(a->name) < n; });
  return it != t.end() && std::string_view((*it)->name).substr(0, prefix.size()) == prefix;
}

std::vector<std::string_view> embedded_names() {
  std::vector<std::string_view> out;
  for (auto* a : sorted_table()) out.emplace_back(a->name);
  return out;
}

}  // namespace gw::web
