// Fuzz target: arbitrary bytes as a BIFF5/BIFF8 workbook stream (globals, shared strings with
// CONTINUE records, sheets at the offsets the stream declares). Nothing may crash or hang, and the
// decoded string table stays within a bound set by the input's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engines/xls/xls_workbook.h"
#include "null_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool fallback : {true, false}) {
    auto stream = gw::xls::StreamBytes::owned(std::vector<uint8_t>(data, data + size));
    auto wb = gw::xls::XlsWorkbook::from_stream(std::move(stream), {fallback});
    if (!wb.ok()) continue;
    // A UTF-16 unit becomes at most 3 bytes of UTF-8, a Latin-1 byte at most 2.
    if ((*wb)->globals().sst.size() > size) abort();
    for (size_t i = 0; i < (*wb)->sheets().size() && i < 16; ++i) {
      NullSink sink;
      (void)(*wb)->read_sheet(i, sink);
    }
  }
  return 0;
}
