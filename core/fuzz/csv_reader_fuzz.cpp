// Fuzz target: the CSV reader over arbitrary bytes. The first byte picks the options (separator,
// header, typed-mismatch handling, small batches); the rest is the file. Any input must give a table or
// an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/csv/csv_reader.h"
#include "engines/csv/dialect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr char kSeparators[] = {',', ';', '\t', '|'};
  gw::csv::CsvReadOptions o;
  o.separator = (flags & 4) ? gw::csv::detect_csv_separator(text) : kSeparators[flags & 3];
  o.has_header = (flags & 8) == 0;
  o.mismatch_as_null = (flags & 16) != 0;
  if (flags & 32) {
    o.batch_rows = 3;
    o.batch_fields = 5;
    o.infer_rows = 2;
  }
  o.max_columns = 4096;
  auto table = gw::csv::read_csv(text, o);
  if (table.ok()) {
    const auto& f = table->frame;
    // Every column has the frame's height.
    for (const auto& c : f.columns()) {
      if (c->size() != f.num_rows()) __builtin_trap();
    }
  }
  return 0;
}
