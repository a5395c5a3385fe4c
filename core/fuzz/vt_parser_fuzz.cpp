// Fuzz target: the value-table lexer and parser over arbitrary bytes, read twice: through the normal
// window and through a tiny one (the first byte's size), which moves every value across window ends
// and off the byte shortcut. Both reads must agree: the same error text (up to a one-character text
// shown as a marker in one and as a quoted string in the other, which is how a marker split by the
// window's end comes out; the text shown for a wrong "Pattern" token is not compared, as a marker
// of most letters shows none), or frames with the same names and values. Never a crash, a hang or
// unbounded memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engines/vt/parser.h"
#include "frame/value_text.h"

namespace {

// Marker('x') written as Str("x").
std::string markers_as_strings(std::string s) {
  for (size_t at = s.find("Marker('"); at != std::string::npos; at = s.find("Marker('", at)) {
    const size_t end = s.find("')", at + 8);
    if (end == std::string::npos) break;
    std::string inner = s.substr(at + 8, end - at - 8);
    if (inner == "\\'") inner = "'";
    const std::string str = "Str(\"" + inner + "\")";
    s.replace(at, end + 2 - at, str);
    at += str.size();
  }
  return s;
}

// The frame's names and value texts, or the error text.
std::vector<std::string> read(std::string_view text, size_t window) {
  gw::ReportHandle report("vt");
  auto parsed = gw::vt::parse_value_table(text, "fuzz.vt", report, window);
  if (!parsed.ok()) {
    std::string m = markers_as_strings(parsed.error().message());
    const size_t pattern = m.find("ожидался блок \"Pattern\", получено `");
    if (pattern != std::string::npos) m.resize(pattern);
    return {"error: " + m};
  }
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
  const auto whole = read(text, gw::vt::kLexerWindow);
  const auto small = read(text, window);
  if (whole != small) {
    // GW_FUZZ_EXPLAIN=1 shows the two reads of a failing input.
    if (std::getenv("GW_FUZZ_EXPLAIN") != nullptr) {
      for (const auto* side : {&whole, &small}) {
        std::fprintf(stderr, "--- window %zu\n", side == &whole ? gw::vt::kLexerWindow : window);
        for (const auto& s : *side) std::fprintf(stderr, "  %s\n", s.c_str());
      }
    }
    __builtin_trap();
  }
  return 0;
}
