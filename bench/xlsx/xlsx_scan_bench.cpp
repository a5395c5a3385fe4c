// XLSX scan benchmark. Generates a rows x cols workbook (numbers, texts, dates) twice, once with
// libxlsxwriter in constant-memory mode (inline strings) and once with a shared string table, then
// measures, each in a fresh child process: opening the workbook, inflating the sheet part alone,
// and the full scan into a counting sink (cells/s, MB/s of sheet XML, peak RSS). Rates use the
// scanning thread's CPU time (best of --repeat runs); wall time is shown beside it. The scan in row
// ranges on all usable CPUs is measured on wall time.
//
//   xlsx_scan_bench [--rows N] [--cols N] [--dir DIR] [--repeat N] [--only lxw|sst|sparse]
//                   [--backends on]   (also compare ISA-L, zlib and libdeflate on the sheet part)
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engines/xlsx/xlsx_reader.h"
#include "util/cpus.h"
#include "base/zip/entry_reader.h"
#include "base/zip/zip_format.h"
#include "bench_measure.h"
#include "sheet_generator.h"

namespace {

using bench::Clock;
using bench::peak_rss_mib;
using bench::seconds_since;
using bench::thread_cpu_seconds;

class CountingSink final : public gw::xlsx::CellSink {
 public:
  bool on_cell(const gw::xlsx::Cell& c) override {
    ++cells;
    switch (c.kind) {
      case gw::xlsx::CellKind::Number:
        ++numbers;
        sum += c.number;
        break;
      case gw::xlsx::CellKind::DateTime:
        ++dates;
        sum += c.number;
        break;
      case gw::xlsx::CellKind::String:
        ++strings;
        text_bytes += c.text.size();
        break;
      default:
        ++other;
        break;
    }
    return true;
  }
  uint64_t cells = 0, numbers = 0, dates = 0, strings = 0, other = 0, text_bytes = 0;
  double sum = 0;
};

// The row-range scan: one counting sink per range, added up as the ranges come back in order.
class RangeCounter final : public gw::xlsx::RangeSinks {
 public:
  std::unique_ptr<gw::xlsx::CellSink> open_range() override { return std::make_unique<CountingSink>(); }
  bool close_range(std::unique_ptr<gw::xlsx::CellSink> sink) override {
    const auto& c = static_cast<CountingSink&>(*sink);
    cells += c.cells;
    ++ranges;
    return true;
  }
  uint64_t cells = 0, ranges = 0;
};

double process_cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

bool file_exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

template <typename Fn>
int in_child(Fn fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int measure(const std::string& path, const char* label, int repeat) {
  auto input = gw::zip::MappedFileInput::open(path);
  if (!input.ok()) {
    std::fprintf(stderr, "%s\n", input.error().message().c_str());
    return 1;
  }
  gw::xlsx::XlsxOptions opt;
  opt.zip.max_entry_bytes = 16ull << 30;
  opt.zip.max_total_bytes = 64ull << 30;
  auto t0 = Clock::now();
  auto wb = gw::xlsx::XlsxWorkbook::open(*input, opt);
  if (!wb.ok()) {
    std::fprintf(stderr, "%s\n", wb.error().message().c_str());
    return 1;
  }
  const double open_s = seconds_since(t0);

  // Inflate alone: the floor under the scan.
  auto archive = gw::zip::ZipArchive::open(*input, opt.zip);
  const std::string part = (*wb)->sheets()[0].part;
  double inflate_s = 1e9;
  uint64_t xml_bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    auto rd = gw::zip::EntryReader::open(*archive, *(*archive)->find(part));
    std::string buf(1 << 20, '\0');
    uint64_t total = 0;
    const double c0 = thread_cpu_seconds();
    for (;;) {
      auto n = (*rd)->read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    inflate_s = std::min(inflate_s, thread_cpu_seconds() - c0);
    xml_bytes = total;
  }

  double scan_s = 1e9, scan_wall = 1e9;
  CountingSink best;
  for (int i = 0; i < repeat; ++i) {
    CountingSink sink;
    auto t = Clock::now();
    const double c0 = thread_cpu_seconds();
    auto r = (*wb)->read_sheet(0, sink);
    const double s = thread_cpu_seconds() - c0;
    scan_wall = std::min(scan_wall, seconds_since(t));
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    if (s < scan_s) {
      scan_s = s;
      best = sink;
    }
  }
  // The same sheet scanned in row ranges on the threads the process may use (wall time: that is the gain).
  double ranges_wall = 1e9, ranges_cpu = 0;
  RangeCounter ranges_best;
  const bool several_cpus = gw::usable_cpus() > 1;  // on one CPU the reader never scans in ranges
  for (int i = 0; i < repeat && several_cpus; ++i) {
    RangeCounter sinks;
    auto t = Clock::now();
    const double c0 = process_cpu_seconds();
    auto r = (*wb)->read_sheet_in_ranges(0, sinks);
    const double w = seconds_since(t);
    if (!r.ok() || !r->has_value()) {
      std::fprintf(stderr, "%s: the row-range scan was %s\n", label, r.ok() ? "abandoned" : r.error().message().c_str());
      return 1;
    }
    if (w < ranges_wall) {
      ranges_wall = w;
      ranges_cpu = process_cpu_seconds() - c0;
      ranges_best = sinks;
    }
  }
  struct stat st {};
  stat(path.c_str(), &st);
  if (!several_cpus) std::printf("%-26s row ranges: not used on one CPU\n", label);
  if (several_cpus) std::printf("%-26s row ranges: %6.3fs wall (%6.3fs CPU, %llu ranges)  %6.2f M cells/s on wall time  cells %llu\n",
              label, ranges_wall, ranges_cpu, static_cast<unsigned long long>(ranges_best.ranges),
              ranges_best.cells / ranges_wall / 1e6, static_cast<unsigned long long>(ranges_best.cells));
  std::printf(
      "%-26s file %7.1f MiB  sheet XML %8.1f MiB  open %6.3fs  inflate-only %6.3fs (%5.0f MB/s)\n"
      "%-26s scan %6.3fs CPU (%6.3fs wall)  %6.2f M cells/s  %6.0f MB/s of XML  cells %llu (num %llu, date "
      "%llu, "
      "text %llu)  peak RSS %ld MiB\n",
      label, st.st_size / 1048576.0, xml_bytes / 1048576.0, open_s, inflate_s, xml_bytes / inflate_s / 1e6,
      "", scan_s, scan_wall, best.cells / scan_s / 1e6, xml_bytes / scan_s / 1e6,
      static_cast<unsigned long long>(best.cells), static_cast<unsigned long long>(best.numbers),
      static_cast<unsigned long long>(best.dates), static_cast<unsigned long long>(best.strings),
      peak_rss_mib());
  return 0;
}

// The sheet part inflated by each deflate implementation: ISA-L and zlib streaming (as the reader
// runs them, CRC included), and libdeflate in one shot into a buffer of the whole part (it cannot
// stream, so it would need memory for the whole sheet XML), with its CRC pass timed apart.
int measure_backends(const std::string& path, const char* label) {
  auto input = gw::zip::MappedFileInput::open(path);
  if (!input.ok()) return 1;
  gw::zip::ZipLimits limits;
  limits.max_entry_bytes = 16ull << 30;
  limits.max_total_bytes = 64ull << 30;
  auto archive = gw::zip::ZipArchive::open(*input, limits);
  if (!archive.ok()) return 1;
  const size_t idx = *(*archive)->find("xl/worksheets/sheet1.xml");
  const gw::zip::ZipEntry& e = (*archive)->entries()[idx];
  std::string buf(1 << 20, '\0');
  auto stream = [&](gw::zip::DeflateBackend b) {
    auto rd = gw::zip::EntryReader::open(*archive, idx, b);
    const double c0 = thread_cpu_seconds();
    for (;;) {
      auto n = (*rd)->read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      if (!n.ok() || *n == 0) break;
    }
    return thread_cpu_seconds() - c0;
  };
  const double isal = stream(gw::zip::DeflateBackend::Isal);
  const double zlib = stream(gw::zip::DeflateBackend::Zlib);
  const uint8_t* base = (*input)->contiguous_data();
  const uint8_t* lh = base + e.local_header_offset;
  const uint8_t* comp = lh + 30 + gw::zip::format::le16(lh + 26) + gw::zip::format::le16(lh + 28);
  std::vector<uint8_t> out(e.uncompressed_size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  double c0 = thread_cpu_seconds();
  size_t got = 0;
  libdeflate_deflate_decompress(d, comp, e.compressed_size, out.data(), out.size(), &got);
  const double one_shot = thread_cpu_seconds() - c0;
  c0 = thread_cpu_seconds();
  const uint32_t crc = libdeflate_crc32(0, out.data(), got);
  const double crc_s = thread_cpu_seconds() - c0;
  libdeflate_free_decompressor(d);
  const double mb = static_cast<double>(e.uncompressed_size) / 1e6;
  std::printf(
      "%-26s inflate MB/s: ISA-L stream+CRC %5.0f | zlib stream+CRC %5.0f | libdeflate one-shot %5.0f "
      "(+CRC %5.0f)%s\n",
      label, mb / isal, mb / zlib, mb / one_shot, mb / (one_shot + crc_s), crc == e.crc32 ? "" : " CRC!");
  return 0;
}

// One scan through pread instead of a mapping: the peak RSS then shows the reader's own memory,
// without the input file's pages.
int measure_rss_pread(const std::string& path, const char* label) {
  auto input = gw::zip::FileInput::open(path);
  if (!input.ok()) return 1;
  gw::xlsx::XlsxOptions opt;
  opt.zip.max_entry_bytes = 16ull << 30;
  opt.zip.max_total_bytes = 64ull << 30;
  auto wb = gw::xlsx::XlsxWorkbook::open(*input, opt);
  if (!wb.ok()) return 1;
  CountingSink sink;
  const double c0 = thread_cpu_seconds();
  auto r = (*wb)->read_sheet(0, sink);
  if (!r.ok()) return 1;
  std::printf("%-26s pread input: scan %6.3fs CPU, %llu cells, %.1f MiB of sheet XML, peak RSS %ld MiB\n",
              label, thread_cpu_seconds() - c0, static_cast<unsigned long long>(sink.cells),
              r->xml_bytes / 1048576.0, peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gw::bench::SheetShape shape;
  std::string dir = "/tmp";
  int repeat = 3;
  std::string only;
  bool backends = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows")
      shape.rows = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--cols")
      shape.cols = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--repeat")
      repeat = std::atoi(argv[i + 1]);
    else if (a == "--only")
      only = argv[i + 1];
    else if (a == "--backends")
      backends = std::string(argv[i + 1]) == "on";
  }
  const std::string tag = std::to_string(shape.rows) + "x" + std::to_string(shape.cols);
  struct Variant {
    const char* label;
    std::string path;
    std::string (*write)(const std::string&, const gw::bench::SheetShape&);
  } variants[] = {
      {"libxlsxwriter (inline)", dir + "/gw_xlsx_bench_lxw_" + tag + ".xlsx",
       gw::bench::write_with_libxlsxwriter},
      {"shared strings", dir + "/gw_xlsx_bench_sst_" + tag + ".xlsx", gw::bench::write_with_shared_strings},
      {"styled empty rows", dir + "/gw_xlsx_bench_sparse_" + std::to_string(shape.rows) + ".xlsx",
       gw::bench::write_sparse_styled},
  };
  std::printf("XLSX scan, %u rows x %u cols = %llu cells, best of %d\n", shape.rows, shape.cols,
              static_cast<unsigned long long>(shape.rows) * shape.cols, repeat);
  int rc = 0;
  for (auto& v : variants) {
    if (!only.empty() && v.path.find("_" + only + "_") == std::string::npos) continue;
    if (!file_exists(v.path)) {
      auto t = Clock::now();
      int g = in_child([&] {
        std::string err = v.write(v.path, shape);
        if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
        return err.empty() ? 0 : 1;
      });
      if (g != 0) return 1;
      std::printf("generated %s in %.1fs\n", v.path.c_str(), seconds_since(t));
    }
    rc |= in_child([&] { return measure(v.path, v.label, repeat); });
    rc |= in_child([&] { return measure_rss_pread(v.path, v.label); });
    if (backends && v.write != gw::bench::write_sparse_styled) {
      rc |= in_child([&] { return measure_backends(v.path, v.label); });
    }
  }
  return rc;
}
