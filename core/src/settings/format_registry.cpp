// The input-format table and the name / extension look-ups over it.
#include "settings/format_registry.h"

#include <array>

#include "logging/json_text.h"

namespace gw {
namespace {

// A workbook or tabular format: a plain record of its names and extensions.
class TableFormat final : public InputFormat {
 public:
  constexpr TableFormat(std::string_view name, std::span<const std::string_view> aliases,
                        std::span<const std::string_view> extensions, std::string_view engine)
      : name_(name), aliases_(aliases), extensions_(extensions), engine_(engine) {}
  std::string_view name() const override { return name_; }
  std::span<const std::string_view> aliases() const override { return aliases_; }
  std::span<const std::string_view> extensions() const override { return extensions_; }
  std::string_view default_engine() const override { return engine_; }

 private:
  std::string_view name_;
  std::span<const std::string_view> aliases_;
  std::span<const std::string_view> extensions_;
  std::string_view engine_;
};

// 1C value-table text.
class ValueTableFormat final : public InputFormat {
 public:
  std::string_view name() const override { return "1c_vt"; }
  std::span<const std::string_view> aliases() const override { return kAliases; }
  std::span<const std::string_view> extensions() const override { return kExtensions; }
  std::string_view default_engine() const override { return "vt"; }

 private:
  static constexpr std::string_view kAliases[] = {"1c_value_table", "vt", "1cvt"};
  static constexpr std::string_view kExtensions[] = {"1c_vt", "vt", "1cvt"};
};

constexpr std::span<const std::string_view> kNone{};
constexpr std::string_view kXlsx[] = {"xlsx"};
constexpr std::string_view kXlsm[] = {"xlsm"};
constexpr std::string_view kXlsb[] = {"xlsb"};
constexpr std::string_view kXls[] = {"xls"};
constexpr std::string_view kOds[] = {"ods"};
constexpr std::string_view kCsv[] = {"csv", "txt"};
constexpr std::string_view kJson[] = {"json"};
constexpr std::string_view kJsonlAliases[] = {"ndjson"};
constexpr std::string_view kJsonl[] = {"jsonl", "ndjson"};
constexpr std::string_view kParquet[] = {"parquet"};
constexpr std::string_view kIpcAliases[] = {"arrow", "feather"};
constexpr std::string_view kIpc[] = {"ipc", "arrow", "feather"};
constexpr std::string_view kAvro[] = {"avro"};

const TableFormat kFormatXlsx("xlsx", kNone, kXlsx, "calamine");
const TableFormat kFormatXlsm("xlsm", kNone, kXlsm, "calamine");
const TableFormat kFormatXlsb("xlsb", kNone, kXlsb, "calamine");
const TableFormat kFormatXls("xls", kNone, kXls, "calamine");
const TableFormat kFormatOds("ods", kNone, kOds, "calamine");
const TableFormat kFormatCsv("csv", kNone, kCsv, "polars");
const TableFormat kFormatJson("json", kNone, kJson, "polars");
const TableFormat kFormatJsonl("jsonl", kJsonlAliases, kJsonl, "polars");
const TableFormat kFormatParquet("parquet", kNone, kParquet, "polars");
const TableFormat kFormatIpc("ipc", kIpcAliases, kIpc, "polars");
const TableFormat kFormatAvro("avro", kNone, kAvro, "polars");
const ValueTableFormat kFormatVt;

// Registry order decides which entry wins.
const std::array<const InputFormat*, 12> kInputFormats = {
    &kFormatXlsx, &kFormatXlsm, &kFormatXlsb, &kFormatXls,     &kFormatOds, &kFormatCsv,
    &kFormatJson, &kFormatJsonl, &kFormatParquet, &kFormatIpc, &kFormatAvro, &kFormatVt};

// Decodes one UTF-8 sequence at `i`; returns its length (0 when invalid) and the code point.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool matches_name(const InputFormat& f, std::string_view text) {
  if (fmtreg::ascii_iequals(f.name(), text)) return true;
  for (std::string_view alias : f.aliases()) {
    if (fmtreg::ascii_iequals(alias, text)) return true;
  }
  return false;
}

}  // namespace

namespace fmtreg {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forwards.
  size_t begin = 0;
  char32_t cp;
  while (begin < text.size()) {
    size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t n = decode_utf8(text, start, cp);
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace fmtreg

std::vector<const InputFormat*> input_formats() {
  std::vector<const InputFormat*> out;
  for (const InputFormat* f : kInputFormats) {
    if (!f->is_disabled()) out.push_back(f);
  }
  return out;
}

std::vector<std::string_view> input_format_names() {
  std::vector<std::string_view> out;
  for (const InputFormat* f : input_formats()) out.push_back(f->name());
  return out;
}

std::optional<std::string_view> find_input_format(std::string_view text) {
  std::string key = fmtreg::ascii_lower(fmtreg::trim_unicode_space(text));
  for (const InputFormat* f : input_formats()) {
    if (matches_name(*f, key)) return f->name();
  }
  return std::nullopt;
}

const InputFormat* input_format_by_name(std::string_view text) {
  auto name = find_input_format(text);
  if (!name) return nullptr;
  for (const InputFormat* f : input_formats()) {
    if (f->name() == *name) return f;
  }
  return nullptr;
}

std::optional<std::string_view> input_format_for_extension(std::string_view extension) {
  std::string_view ext = fmtreg::trim_unicode_space(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return std::nullopt;
  std::string key = fmtreg::ascii_lower(ext);
  for (const InputFormat* f : input_formats()) {
    for (std::string_view e : f->extensions()) {
      if (fmtreg::ascii_iequals(e, key)) return f->name();
    }
  }
  return std::nullopt;
}

std::string extension_lowercase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);  // "dir/a.csv/" names a.csv
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "." || file == "..") return {};
  size_t dot = file.rfind('.');
  // No dot, or the name's only dot leads it (".profile"): no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = file.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return fmtreg::ascii_lower(ext);
}

}  // namespace gw
