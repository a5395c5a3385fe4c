// Row-by-row XLSX read. Generates a rows x cols workbook with a shared string table (numbers, texts,
// dates) and measures, each in a fresh child process: the row reader handing rows to a counting sink
// (memory: the row in flight), the streaming engine reading straight from the row reader, the row
// list of the sheet read by the streaming engine, and the
// workbook engine's load of the same file into the cache. Prints cells/s (thread CPU time, best of
// --repeat) and peak RSS.
//
//   stream_rows_bench [--rows N] [--cols N] [--dir DIR] [--repeat N] | --smoke
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_measure.h"
#include "engines/sheet_cache.h"
#include "engines/stream/streaming_engine.h"
#include "engines/stream/xlsx_row_reader.h"
#include "engines/workbook/calamine_engine.h"
#include "sheet_generator.h"

namespace {

struct CountingRows final : gw::stream::RowSink {
  bool on_row(uint32_t, std::span<const gw::CellValue> cells) override {
    ++rows;
    for (const auto& c : cells) cells_seen += !c.is_empty();
    return true;
  }
  uint64_t rows = 0, cells_seen = 0;
};

std::shared_ptr<const std::vector<uint8_t>> read_all(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  auto out = std::make_shared<std::vector<uint8_t>>();
  if (f == nullptr) return out;
  uint8_t buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// One measurement in this process; prints "<mode> cpu_s cells peak_mib".
int measure(const std::string& mode, const std::string& path) {
  const double cpu0 = bench::thread_cpu_seconds();
  uint64_t cells = 0;
  if (mode == "rows") {
    auto reader = gw::stream::XlsxRowReader::open_file(path);
    if (!reader.ok()) return std::fprintf(stderr, "%s\n", reader.error().message().c_str()), 1;
    CountingRows sink;
    if (auto st = (*reader)->read_rows(0, sink); !st.ok()) return 1;
    cells = sink.cells_seen;
  } else if (mode == "list+engine") {
    auto reader = gw::stream::XlsxRowReader::open_file(path);
    if (!reader.ok()) return 1;
    auto rows = gw::stream::read_row_list(**reader, 0);
    if (!rows.ok()) return std::fprintf(stderr, "%s\n", rows.error().message().c_str()), 1;
    gw::StreamingWorkbookEngine engine(nullptr);
    gw::ReportHandle report("sheet_0");
    auto read = engine.read_sheet_from_cached_data(
        gw::CachedData::row_list(std::make_shared<const gw::RowList>(std::move(rows).value())), 0, std::nullopt,
        std::nullopt, report);
    if (!read.ok()) return std::fprintf(stderr, "%s\n", read.error().message().c_str()), 1;
    cells = read->frame.num_rows() * read->frame.num_columns();
  } else if (mode == "direct") {
    auto reader = gw::stream::XlsxRowReader::open_file(path);
    if (!reader.ok()) return 1;
    gw::StreamingWorkbookEngine engine(nullptr);
    gw::ReportHandle report("sheet_0");
    auto read = engine.read_sheet_rows(**reader, 0, std::nullopt, std::nullopt, report);
    if (!read.ok()) return std::fprintf(stderr, "%s\n", read.error().message().c_str()), 1;
    cells = read->frame.num_rows() * read->frame.num_columns();
  } else {
    gw::CalamineEngine engine(nullptr);
    gw::SharedCacheHandle cache;
    gw::ReportHandle report("file_load");
    if (auto st = engine.load_file_into_cache(read_all(path), path, cache, report); !st.ok()) return 1;
    auto guard = cache.read();
    if (guard.ok()) {
      if (auto cached = (*guard)->get(0); cached && cached->as_frame()) {
        cells = cached->as_frame()->num_rows() * cached->as_frame()->num_columns();
      }
    }
  }
  std::printf("%s %.4f %llu %ld\n", mode.c_str(), bench::thread_cpu_seconds() - cpu0,
              static_cast<unsigned long long>(cells), bench::peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gw::bench::SheetShape shape{50000, 20};
  std::string dir = "/tmp";
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--smoke")) {
      shape.rows = 5000;
      repeat = 1;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) shape.rows = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--cols")) shape.cols = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  const std::string path = dir + "/stream_rows_bench.xlsx";
  if (std::string err = gw::bench::write_with_shared_strings(path, shape); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("# %u rows x %u cols = %llu cells; mode cpu_s cells peak_rss_mib\n", shape.rows, shape.cols,
              static_cast<unsigned long long>(uint64_t{shape.rows} * shape.cols));
  std::fflush(stdout);
  bool failed = false;
  for (const char* mode : {"rows", "direct", "list+engine", "workbook"}) {
    for (int k = 0; k < repeat; ++k) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int rc = measure(mode, path);
        std::fflush(stdout);
        _exit(rc);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: the measurement failed\n", mode);
        failed = true;
      }
    }
  }
  std::remove(path.c_str());
  return failed ? 1 : 0;
}
