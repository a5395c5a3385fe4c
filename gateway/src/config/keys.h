// The one table of the gateway's settings: every key the program reads, with its type, built-in
// default, bound environment variables and meaning. The store's defaults and bindings are
// registered from it, and the configuration page of the documentation site is generated from it
// (keys_markdown), so neither can leave a key out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace gw::config {

enum class KeyType { kText, kInteger, kFloat, kBoolean, kDuration };

struct KeyInfo {
  const char* key;
  KeyType type;
  std::optional<Value> def;        // registered built-in default; none: reads empty, 0 or false
  std::vector<std::string> env;    // bound variables, the first non-empty one wins
  const char* meaning;             // for the documentation page (Russian, as the site is)
  const char* shown_default = nullptr;  // the page's default column where `def` does not say it
};

struct KeyGroup {
  const char* title;
  std::vector<KeyInfo> keys;
};

const std::vector<KeyGroup>& key_table();

// The tables of the documentation page, one per group, in Markdown.
std::string keys_markdown();

}  // namespace gw::config
