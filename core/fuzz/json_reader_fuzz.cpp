// Fuzz target: the JSON reader over arbitrary bytes. The first byte picks the form (whole document or
// JSON Lines) and a small inference window; the rest is the file. Any input must give a table or an
// error, never a crash, a hang or unbounded memory; a table's columns all have its height.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  gw::json::JsonReadOptions o;
  o.form = (flags & 1) ? gw::json::JsonForm::Lines : gw::json::JsonForm::Document;
  o.infer_rows = (flags & 2) ? 1 : 100;
  o.max_keys = 4096;
  auto table = gw::json::read_json(text, o);
  if (table.ok()) {
    const auto& f = table->frame;
    for (const auto& c : f.columns()) {
      if (c->size() != f.num_rows()) __builtin_trap();
    }
  }
  return 0;
}
