// The input-format table and the name / extension look-ups over it.
#include "settings/format_registry.h"

#include <array>

#include "base/text/utf8.h"
#include "base/text/strings.h"

namespace gw {
namespace {

// A workbook or tabular format: a plain record of its names and extensions.
class TableFormat final : public InputFormat {
 public:
  // Stores views and spans without copying, so the arrays passed in must outlive the object; the
  // ones below are constants of static storage.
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
  // This is the canonical name that the look-ups return, whichever alias or extension led to it.
  std::string_view name() const override { return "1c_vt"; }
  std::span<const std::string_view> aliases() const override { return kAliases; }
  std::span<const std::string_view> extensions() const override { return kExtensions; }
  std::string_view default_engine() const override { return "vt"; }

 private:
  // Aliases are matched against a format name, extensions against a file's ending.
  // "1c_value_table" is in this list alone, so it works as a name but not as an extension.
  static constexpr std::string_view kAliases[] = {"1c_value_table", "vt", "1cvt"};
  static constexpr std::string_view kExtensions[] = {"1c_vt", "vt", "1cvt"};
};

// For formats without aliases. The name itself need not be listed, because `matches_name` compares
// it separately.
constexpr std::span<const std::string_view> kNone{};
constexpr std::string_view kXlsx[] = {"xlsx"};
constexpr std::string_view kXlsm[] = {"xlsm"};
constexpr std::string_view kXlsb[] = {"xlsb"};
constexpr std::string_view kXls[] = {"xls"};
constexpr std::string_view kOds[] = {"ods"};
// "txt" is an extension and not an alias: a file ending in .txt maps to "csv", while asking for a
// format named "txt" finds none.
constexpr std::string_view kCsv[] = {"csv", "txt"};
constexpr std::string_view kJson[] = {"json"};
// "ndjson" stands in both lists, so it is accepted as a format name and as a file ending; either
// way the answer is "jsonl".
constexpr std::string_view kJsonlAliases[] = {"ndjson"};
constexpr std::string_view kJsonl[] = {"jsonl", "ndjson"};
constexpr std::string_view kParquet[] = {"parquet"};
constexpr std::string_view kIpcAliases[] = {"arrow", "feather"};
constexpr std::string_view kIpc[] = {"ipc", "arrow", "feather"};
constexpr std::string_view kAvro[] = {"avro"};

// The registry below holds the addresses of these objects, so they need static storage. A new
// format also has to be added to that array and its size raised, or no look-up will see it.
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

bool matches_name(const InputFormat& f, std::string_view text) {
  if (str::iequals(f.name(), text)) return true;
  for (std::string_view alias : f.aliases()) {
    if (str::iequals(alias, text)) return true;
  }
  return false;
}

}  // namespace

// The look-ups below all start from this list, so a disabled format is hidden from names, aliases
// and extensions at once. The vector is built anew on every call, but its pointers refer to the
// static objects and outlast it.
std::vector<const InputFormat*> input_formats() {
  std::vector<const InputFormat*> out;
  for (const InputFormat* f : kInputFormats) {
    if (!f->is_disabled()) out.push_back(f);
  }
  return out;
}

std::vector<std::string_view> input_format_names() {
  std::vector<std::string_view> out;
  // Lists canonical names in registry order, without aliases.
  for (const InputFormat* f : input_formats()) out.push_back(f->name());
  return out;
}

std::optional<std::string_view> find_input_format(std::string_view text) {
  // Blanks around the text and its case do not matter: " NDJSON " becomes "ndjson", matches the
  // alias and returns "jsonl".
  std::string key = str::lower(trim_unicode(text));
  for (const InputFormat* f : input_formats()) {
    // Returns the format's own name, not a view of the caller's text or of the local `key`, both
    // of which may be gone when the result is used.
    if (matches_name(*f, key)) return f->name();
  }
  return std::nullopt;
}

// Aliases are resolved first, so "feather" becomes "ipc"; the plain comparison below then
// suffices, because the name comes from the registry itself.
const InputFormat* input_format_by_name(std::string_view text) {
  auto name = find_input_format(text);
  if (!name) return nullptr;
  for (const InputFormat* f : input_formats()) {
    if (f->name() == *name) return f;
  }
  return nullptr;
}

std::optional<std::string_view> input_format_for_extension(std::string_view extension) {
  std::string_view ext = trim_unicode(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // An empty text or one made of dots alone has nothing left to match and gives no format.
  if (ext.empty()) return std::nullopt;
  std::string key = str::lower(ext);
  for (const InputFormat* f : input_formats()) {
    for (std::string_view e : f->extensions()) {
      // Aliases are not consulted here. ".TXT" loses its dot, is lowered to "txt" and returns
      // "csv".
      if (str::iequals(e, key)) return f->name();
    }
  }
  return std::nullopt;
}

std::string extension_lowercase(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);  // "dir/a.csv/" names a.csv
  size_t slash = path.find_last_of('/');
  // Cutting off the directories first keeps their dots out of the search: "data.v2/report" has no
  // extension.
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "." || file == "..") return {};
  // The last dot counts, so "a.tar.gz" gives "gz".
  size_t dot = file.rfind('.');
  // No dot, or the name's only dot leads it (".profile"): no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  // The result carries no dot. A name ending in a dot, such as "report.", gives an empty text, the
  // same as no extension.
  std::string_view ext = file.substr(dot + 1);
  // Bytes that are not UTF-8 count as no extension and do not reach the lower-casing.
  if (!is_valid_utf8(ext)) return {};
  return str::lower(ext);
}

}  // namespace gw
