// Fuzz target: the JSON reader over arbitrary bytes. The first byte picks the form (whole document or
// JSON Lines), a small inference window and, for a document, whether it is also read a run of
// elements at a time; the rest is the file. Any input must give a table or an error, never a crash, a
// hang or unbounded memory; a table's columns all have its height; and a document read in runs gives
// what the whole document gives: the same success or message, names, types and row count.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/json/json_reader.h"
#include "frame/concat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  gw::json::JsonReadOptions o;
  o.form = (flags & 1) ? gw::json::JsonForm::Lines : gw::json::JsonForm::Document;
  o.infer_rows = (flags & 2) ? 1 : 100;
  o.max_keys = 4096;
  o.threads = 2;
  const bool in_runs = o.form == gw::json::JsonForm::Document && (flags & 4) != 0;
  if (in_runs) o.chunk_min_bytes = 64 * ((flags >> 3) % 4 + 1);  // runs of 1 to 4 bytes: an element each
  auto table = gw::json::read_json(text, o);
  if (table.ok()) {
    const auto& f = table->frame;
    for (const auto& c : f.columns()) {
      if (c->size() != f.num_rows()) __builtin_trap();
    }
  }
  if (in_runs) {
    o.chunk_min_bytes = SIZE_MAX;
    auto whole = gw::json::read_json(text, o);
    if (whole.ok() != table.ok()) __builtin_trap();
    if (!whole.ok()) {
      if (whole.error().message() != table.error().message()) __builtin_trap();
      return 0;
    }
    const auto& a = whole->frame;
    const auto& b = table->frame;
    if (a.names() != b.names() || a.num_rows() != b.num_rows()) __builtin_trap();
    for (size_t j = 0; j < a.num_columns(); ++j) {
      if (!gw::same_shape(*a.column(j), *b.column(j))) __builtin_trap();
    }
  }
  return 0;
}
