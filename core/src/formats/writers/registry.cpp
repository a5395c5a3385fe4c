// The table of output writers and the look-ups over it.
#include "formats/writers/registry.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "formats/writers/csv_writer.h"
#include "formats/writers/json1c_writer.h"
#include "formats/writers/json_writer.h"
#include "formats/writers/parquet_writer.h"
#include "formats/writers/vt_writer.h"
#include "formats/writers/xml1c_writer.h"
#include "formats/writers/xlsx_writer.h"
#include "formats/writers/xml_writer.h"
#include "settings/format_registry.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

// Stands in for a main writer that is not part of the build: refuses every write.
class UnavailableWriter final : public FormatWriter {
 public:
  UnavailableWriter(std::string_view name, std::span<const std::string_view> aliases)
      : name_(name), aliases_(aliases) {}
  std::string_view name() const override { return name_; }
  std::span<const std::string_view> aliases() const override { return aliases_; }
  Status write(const DataFrame&, ByteSink&, const WriteContext&) const override {
    return Error(fmt::format("Writer {} is not available in this build", name_));
  }

 private:
  std::string_view name_;
  std::span<const std::string_view> aliases_;
};

// An entry of its own name whose bytes are those of another entry.
class AliasWriter final : public FormatWriter {
 public:
  AliasWriter(std::string_view name, const FormatWriter& target) : name_(name), target_(target) {}
  std::string_view name() const override { return name_; }
  Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const override {
    return target_.write(frame, sink, context);
  }

 private:
  std::string name_;
  const FormatWriter& target_;
};

// One row of the table: the entry's name, and either its writer's maker or the main entry it aliases.
struct Slot {
  std::string_view name;
  WriterMaker maker;                          // main entries; null until the writer is part of the build
  std::string_view alias_of;                  // alias entries
  std::span<const std::string_view> aliases;  // further names the entry answers to
};

constexpr std::string_view kXlsxAliases[] = {"excel"};

// Table order is the order of every look-up. Each main writer adds its maker here.
constexpr std::array<Slot, 12> kSlots = {{
    {"1c_VT", &make_vt_writer, {}, {}},
    {"1c_value_table", nullptr, "1c_VT", {}},
    {"csv", &make_csv_writer, {}, {}},
    {"parquet", &make_parquet_writer, {}, {}},
    {"json", &make_json_writer, {}, {}},
    {"jsonb", nullptr, "json", {}},
    {"json1c", &make_json1c_writer, {}, {}},
    {"1c_json", nullptr, "json1c", {}},
    {"xml", &make_xml_writer, {}, {}},
    {"xml1c", &make_xml1c_writer, {}, {}},
    {"1c_xml", nullptr, "xml1c", {}},
    {"xlsx", &make_xlsx_writer, {}, kXlsxAliases},
}};

// A made writer must answer the slot's name and aliases; a mismatch would let a file extension come
// from outside the table, so such a writer is replaced by a refusing entry.
std::unique_ptr<FormatWriter> make_main(const Slot& slot) {
  if (slot.maker != nullptr) {
    auto w = slot.maker();
    if (w && w->name() == slot.name && std::ranges::equal(w->aliases(), slot.aliases)) return w;
  }
  return std::make_unique<UnavailableWriter>(slot.name, slot.aliases);
}

const std::vector<std::unique_ptr<FormatWriter>>& table() {
  static const std::vector<std::unique_ptr<FormatWriter>> kEntries = [] {
    std::vector<std::unique_ptr<FormatWriter>> out(kSlots.size());
    for (size_t i = 0; i < kSlots.size(); ++i) {
      if (kSlots[i].alias_of.empty()) out[i] = make_main(kSlots[i]);
    }
    for (size_t i = 0; i < kSlots.size(); ++i) {
      if (kSlots[i].alias_of.empty()) continue;
      for (size_t j = 0; j < kSlots.size(); ++j) {
        if (kSlots[j].name == kSlots[i].alias_of) out[i] = make_alias_writer(kSlots[i].name, *out[j]);
      }
    }
    return out;
  }();
  return kEntries;
}

bool matches(const FormatWriter& w, std::string_view key) {
  if (str::iequals(w.name(), key)) return true;
  for (std::string_view alias : w.aliases()) {
    if (str::iequals(alias, key)) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<FormatWriter> make_alias_writer(std::string_view name, const FormatWriter& target) {
  return std::make_unique<AliasWriter>(name, target);
}

std::vector<const FormatWriter*> list_writers() {
  std::vector<const FormatWriter*> out;
  for (const auto& w : table()) {
    if (!w->is_disabled()) out.push_back(w.get());
  }
  return out;
}

std::vector<std::string_view> writer_names() {
  std::vector<std::string_view> out;
  for (const FormatWriter* w : list_writers()) out.push_back(w->name());
  return out;
}

std::optional<std::string_view> find_writer(std::string_view text) {
  std::string key = str::lower(trim_unicode(text));
  for (const FormatWriter* w : list_writers()) {
    if (matches(*w, key)) return w->name();
  }
  return std::nullopt;
}

const FormatWriter* writer_by_name(std::string_view text) {
  auto name = find_writer(text);
  if (!name) return nullptr;
  for (const FormatWriter* w : list_writers()) {
    if (w->name() == *name) return w;
  }
  return nullptr;
}

std::optional<std::string> output_file_name(uint64_t sheet_index, std::string_view format) {
  auto name = find_writer(format);
  if (!name) return std::nullopt;
  return fmt::format("sheet_{}.{}", sheet_index, *name);
}

}  // namespace gw
