// Fuzz target: arbitrary bytes as a compound document and as an .xls file. Every root stream is read
// and every sheet scanned; nothing may crash, hang, or read a stream larger than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engines/xls/cfb.h"
#include "engines/xls/xls_workbook.h"
#include "null_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<gw::zip::MemoryInput>(nullptr, data, size);
  if (auto cf = gw::xls::CompoundFile::open(input); cf.ok()) {
    for (const auto& e : (*cf)->root_entries()) {
      if (e.type != 2) continue;
      auto s = (*cf)->read_stream(e);
      if (s.ok() && s->size() > size) abort();
    }
  }
  if (auto wb = gw::xls::XlsWorkbook::open(input); wb.ok()) {
    for (size_t i = 0; i < (*wb)->sheets().size() && i < 16; ++i) {
      NullSink sink;
      (void)(*wb)->read_sheet(i, sink);
    }
  }
  return 0;
}
