// Fuzz target: the value-table lexer and parser over arbitrary bytes, read twice: through the normal
// window and through a tiny one (the first byte's size), which moves every value across window ends
// and off the byte shortcut. Both reads must agree: the same error text, or frames with the same
// names and values. Never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engines/vt/parser.h"
#include "frame/value_text.h"

namespace {

// The frame's names and value texts, or the error text.
std::vector<std::string> read(std::string_view text, size_t window) {
  gw::ReportHandle report("vt");
  auto parsed = gw::vt::parse_value_table(text, "fuzz.vt", report, window);
  if (!parsed.ok()) return {"error: " + parsed.error().message()};
  auto frame = gw::vt::vt_build_frame(std::move(parsed->columns), parsed->rows);
  if (!frame.ok()) return {"error: " + frame.error().message()};
  std::vector<std::string> out;
  for (size_t c = 0; c < frame->num_columns(); ++c) {
    const auto& col = *frame->column(c);
    if (col.size() != frame->num_rows()) __builtin_trap();
    out.push_back(frame->name(c) + ":" + std::string(gw::dtype_name(col.dtype())));
    for (size_t r = 0; r < col.size(); ++r) out.push_back(col.is_null(r) ? "<null>" : gw::value_text(col, r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t window = 1 + data[0] % 24;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (read(text, gw::vt::kLexerWindow) != read(text, window)) __builtin_trap();
  return 0;
}
