// JSON Pointer look-ups, per-sheet section merging and the input format of a run.
#include "settings/job_config.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "settings/format_registry.h"

namespace gw {
namespace {

// Decodes one reference token ("~1" → "/", "~0" → "~"); false on a bad escape.
bool unescape_token(std::string_view raw, std::string& out) {
  // json_at passes the same buffer for each token, so text left from the previous step has to go
  // first.
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) return false;
    // Stepping past the escaped character keeps it from being read twice: "~01" yields "~" and
    // then a plain "1", giving "~1" and not "/".
    char next = raw[++i];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return false;
    }
  }
  return true;
}

// An array index token: "0" or digits without a leading zero.
std::optional<size_t> array_index(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  size_t value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars stops at the first non-digit, so "2x" parses as 2 but leaves the pointer short of
  // the end and is refused. "-" and values too large for size_t come back as an error code.
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return value;
}

// The result points into `obj` itself. Ordered JSON keeps its members in a vector, so adding or
// removing a member can leave the pointer dangling.
const Json* find_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool in_skip_list(std::string_view key, SkipList skip) {
  return std::find(skip.begin(), skip.end(), key) != skip.end();
}

// The overlay is looked up only inside an object base, so from here merge_section gets an overlay
// only together with a base. With {"read":{"a":1,"b":2,"sheets_options":{"2":{"a":5}}}}, sheet 2
// reads a=5 and b=2, while sheet 3 gets a plain copy of the section.
Json section_for_sheet(const Json* config, std::string_view section, uint64_t sheet_index, SkipList skip) {
  const Json* base = nullptr;
  const Json* overlay = nullptr;
  if (config != nullptr && config->is_object()) {
    base = find_member(*config, section);
    if (base != nullptr && base->is_object()) {
      const Json* options = find_member(*base, "sheets_options");
      if (options != nullptr && options->is_object()) overlay = find_member(*options, std::to_string(sheet_index));
    }
  }
  return merge_section(base, overlay, skip);
}

}  // namespace

// Each turn of the loop cuts one token and takes one step down. For "/a/0" the first turn takes
// "a" and moves `pos` to 3; the second finds no further slash, takes "0" and returns. A trailing
// slash, as in "/a/", adds a last step with the empty token.
const Json* json_at(const Json& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* cur = &root;
  std::string token;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!unescape_token(raw, token)) return nullptr;
    if (cur->is_object()) {
      cur = find_member(*cur, token);
    } else if (cur->is_array()) {
      auto idx = array_index(token);
      if (!idx || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
    // This must come before the next turn, which dereferences `cur`.
    if (cur == nullptr) return nullptr;
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

const Json* json_at(const Json* root, std::string_view pointer) {
  return root == nullptr ? nullptr : json_at(*root, pointer);
}

std::optional<std::string> json_string_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> json_bool_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<uint64_t> json_u64_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  if (v == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer also accepts unsigned values, and
  // those above the int64_t maximum would not survive the signed read.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> json_f64_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const Json* json_array_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const Json* json_object_at(const Json* root, std::string_view pointer) {
  const Json* v = json_at(root, pointer);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* json_member(const Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  return find_member(*obj, key);
}

Json deep_merge(Json base, Json overlay, SkipList skip) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  for (auto& [key, value] : overlay.items()) {
    // The recursive call below passes no skip list, so a skipped key such as "engine" is still
    // merged when it sits inside a nested object.
    if (in_skip_list(key, skip)) continue;
    auto it = base.find(key);
    if (it == base.end()) {
      base[key] = std::move(value);  // appended after the base's members
    } else if (it->is_object() && value.is_object()) {
      *it = deep_merge(std::move(*it), std::move(value));
    } else {
      *it = std::move(value);  // replaced in place, keeping the base member's position
    }
  }
  return base;
}

// The results are copies, so the configuration stays unchanged. The skip list filters the
// overlay's members, not the base's.
Json merge_section(const Json* base, const Json* overlay, SkipList skip) {
  if (base != nullptr && overlay != nullptr) return deep_merge(*base, *overlay, skip);
  if (base != nullptr) return *base;
  if (overlay != nullptr) return *overlay;
  return Json::object();
}

Json read_section_for_sheet(const Json* config, uint64_t sheet_index) {
  return section_for_sheet(config, "read", sheet_index, kReadSkipList);
}

Json transform_section_for_sheet(const Json* config, uint64_t sheet_index) {
  return section_for_sheet(config, "transform", sheet_index, kTransformSkipList);
}

// Unlike the read and transform lists, the write list leaves out "format", so a sheet's entry can
// choose its own output format.
Json write_section_for_sheet(const Json* config, uint64_t sheet_index) {
  return section_for_sheet(config, "write", sheet_index, kWriteSkipList);
}

// An unknown configured name is not an error but falls through to the extension: an unrecognised
// name with "data.TXT" gives "txt" and so "csv".
std::string resolve_input_format(const std::optional<std::string>& configured, std::string_view input_path) {
  if (configured) {
    if (auto name = find_input_format(*configured)) return std::string(*name);
  }
  std::string ext = extension_lowercase(input_path);
  if (!ext.empty()) {
    if (auto name = input_format_for_extension(ext)) return std::string(*name);
  }
  return "xlsx";
}

}  // namespace gw
