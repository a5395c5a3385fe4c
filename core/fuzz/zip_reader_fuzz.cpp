// Fuzz target: arbitrary bytes as a ZIP archive and as an XLSX package. Every entry is decoded under
// small limits and every sheet scanned; nothing may crash, hang or exceed the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engines/xlsx/xlsx_reader.h"
#include "base/zip/entry_reader.h"
#include "base/zip/zip_archive.h"

namespace {

class NullSink final : public gw::xlsx::CellSink {
 public:
  bool on_cell(const gw::xlsx::Cell& c) override {
    bytes += c.text.size();
    return ++cells < 100000;
  }
  uint64_t cells = 0, bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = std::make_shared<gw::zip::MemoryInput>(nullptr, data, size);
  gw::zip::ZipLimits limits;
  limits.max_entries = 64;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;

  if (auto archive = gw::zip::ZipArchive::open(input, limits); archive.ok()) {
    const auto& entries = (*archive)->entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      auto rd = gw::zip::EntryReader::open(*archive, i);
      if (!rd.ok()) continue;
      uint8_t buf[4096];
      uint64_t total = 0;
      for (;;) {
        auto n = (*rd)->read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
      if (total > limits.max_entry_bytes) abort();
    }
    if ((*archive)->total_inflated() > limits.max_total_bytes) abort();
  }

  gw::xlsx::XlsxOptions opt;
  opt.zip = limits;
  opt.max_metadata_part_bytes = 1 << 20;
  opt.scan.max_item_bytes = 1 << 16;
  if (auto wb = gw::xlsx::XlsxWorkbook::open(input, opt); wb.ok()) {
    for (size_t i = 0; i < (*wb)->sheets().size() && i < 8; ++i) {
      NullSink sink;
      (void)(*wb)->read_sheet(i, sink);
    }
  }
  return 0;
}
