// Workbook engine load benchmark. Generates a rows x cols workbook with a shared string table (numbers,
// texts, dates; the way spreadsheet programs save) and measures, each in a fresh child process:
//   cells: opening the workbook and collecting sheet 0 into the engine's cell store;
//   load:  the whole CalamineEngine::load_file_into_cache (open, cells, header placement, frame, types).
// Rates use the loading thread's CPU time (best of --repeat runs), wall time beside it; peak RSS per child.
//
// --format picks the workbook format (xlsx, xlsb, ods, or all three side by side); the XLSB and ODS
// files hold the same cells as the XLSX one.
//
//   workbook_load_bench [--rows N] [--cols N] [--dir DIR] [--repeat N] [--format xlsx|xlsb|ods|all]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/workbook_source.h"
#include "logging/report.h"
#include "bench_measure.h"
#include "sheet_generator.h"

namespace {

using bench::Clock;
using bench::peak_rss_mib;
using bench::seconds_since;
using bench::thread_cpu_seconds;

// Runs fn in a forked copy of this process and returns its result as an exit code. ru_maxrss never
// falls during a process's life, so a measurement sharing a process with an earlier one would
// report the larger peak of the two.
template <typename Fn>
int in_child(Fn fn) {
  // Text still buffered here would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(stdout);
    // _exit skips the stdio cleanup that a normal exit runs, which is why stdout is flushed by
    // hand just before it.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and is reported as 1, so a crash counts as a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Reads the whole file up front so that disk time stays out of the timed loops. A file that cannot
// be opened gives an empty buffer, not an error.
gw::SharedBytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return bytes;
}

int measure_cells(const std::string& path, gw::wb::WorkbookFormat format, int repeat, uint64_t expected_cells) {
  gw::SharedBytes data = read_file(path);
  // Peak taken with just the file bytes loaded; the difference from the final peak shows what
  // parsing adds.
  const long rss_file = peak_rss_mib();
  // Start values larger than a real run, so the first pass replaces them.
  double best = 1e9, best_wall = 1e9;
  size_t cells = 0, bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    auto t = Clock::now();
    const double c0 = thread_cpu_seconds();
    // The input receives the shared buffer as well as the pointer and size into it. It is built
    // inside the timed region, as are the open and the sheet read.
    auto input = std::make_shared<gw::zip::MemoryInput>(data, data->data(), data->size());
    auto source = gw::wb::open_workbook(format, input);
    if (!source.ok()) {
      std::fprintf(stderr, "%s\n", source.error().message().c_str());
      return 1;
    }
    gw::wb::SheetCellsBuilder builder(*source);
    if (auto st = (*source)->read_sheet(0, builder); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    // finish() consumes the builder, so it runs on an rvalue and the builder is not used
    // afterwards. Its cost counts towards the cell time.
    gw::wb::SheetCells store = std::move(builder).finish();
    // CPU and wall minima are kept separately, so the two printed times may come from different
    // runs.
    best = std::min(best, thread_cpu_seconds() - c0);
    best_wall = std::min(best_wall, seconds_since(t));
    cells = store.cell_count();
    bytes = store.memory_bytes();
  }
  // The rate divides by CPU seconds: 1,000,000 cells in 0.5 s prints as 2.00 M cells/s. The cell
  // count is printed beside rows x cols for comparison by eye; a difference does not change the
  // exit code.
  std::printf("cells  %6.3fs CPU (%6.3fs wall)  %6.2f M cells/s  store %7.1f MiB (%.1f bytes/cell)  cells %zu/%llu  "
              "peak RSS %ld MiB (file alone %ld)\n",
              best, best_wall, cells / best / 1e6, bytes / 1048576.0, static_cast<double>(bytes) / cells, cells,
              static_cast<unsigned long long>(expected_cells), peak_rss_mib(), rss_file);
  return 0;
}

int measure_load(const std::string& path, int repeat) {
  gw::SharedBytes data = read_file(path);
  const long rss_file = peak_rss_mib();
  double best = 1e9, best_wall = 1e9;
  size_t rows = 0, cols = 0, frame_bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    // Engine, cache and report are rebuilt for each run and outside the timed region, so a run
    // cannot pick up a sheet cached by the one before.
    gw::CalamineEngine engine(nullptr);
    gw::SharedCacheHandle cache;
    gw::ReportHandle report("file_load");
    auto t = Clock::now();
    const double c0 = thread_cpu_seconds();
    gw::Status st = engine.load_file_into_cache(data, path, cache, report);
    // Both clocks are read before the status check and the frame lookup, which keeps those out of
    // the result.
    const double cpu = thread_cpu_seconds() - c0;
    best_wall = std::min(best_wall, seconds_since(t));
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    best = std::min(best, cpu);
    // Entry 0 is the frame of the sheet just loaded. It is held in a local because f is a plain
    // pointer taken from it.
    auto cached = cache.read_recovering()->get(0);
    const gw::DataFrame* f = cached->as_frame();
    rows = f->num_rows();
    cols = f->num_columns();
    frame_bytes = f->memory_bytes();
  }
  // The numerator is the frame's rows x columns, nulls included, whereas measure_cells divides the
  // store's cell count. The two rates can therefore differ in more than time.
  std::printf("load   %6.3fs CPU (%6.3fs wall)  %6.2f M cells/s  frame %zu x %zu, %7.1f MiB  peak RSS %ld MiB "
              "(file alone %ld)\n",
              best, best_wall, rows * cols / best / 1e6, rows, cols, frame_bytes / 1048576.0, peak_rss_mib(), rss_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gw::bench::SheetShape shape;
  std::string dir = "/tmp";
  std::string which = "xlsx";
  int repeat = 3;
  // Arguments are read as flag and value pairs. An unknown flag is skipped together with its
  // value, and a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rows")) shape.rows = static_cast<uint32_t>(std::atol(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--cols")) shape.cols = static_cast<uint32_t>(std::atol(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    else if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--format")) which = argv[i + 1];
  }
  gw::set_report_verbosity(2);
  // Ties a format's file extension, which is also its --format name, to the reader's enum value
  // and the generator that writes it.
  struct Format {
    const char* ext;
    gw::wb::WorkbookFormat format;
    std::string (*write)(const std::string&, const gw::bench::SheetShape&);
  };
  const Format formats[] = {{"xlsx", gw::wb::WorkbookFormat::Xlsx, gw::bench::write_with_shared_strings},
                            {"xlsb", gw::wb::WorkbookFormat::Xlsb, gw::bench::write_xlsb},
                            {"ods", gw::wb::WorkbookFormat::Ods, gw::bench::write_ods}};
  int rc = 0;
  for (const Format& f : formats) {
    if (which != "all" && which != f.ext) continue;
    // The shape is part of the name, as in gw_wb_bench_50000x20.xlsx, so later runs reuse the
    // file. After a change to the generator, old files must be deleted by hand.
    const std::string path =
        dir + "/gw_wb_bench_" + std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + "." + f.ext;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
      std::string err = f.write(path, shape);
      if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
      // The first stat saw no file or an empty one; the size printed below needs a second look.
      stat(path.c_str(), &st);
    }
    std::printf("workbook %s: %u rows x %u cols, %.1f MiB\n", path.c_str(), shape.rows, shape.cols,
                st.st_size / 1048576.0);
    // Widened before multiplying: 100,000 rows x 50,000 columns is 5,000,000,000, which does not
    // fit in 32 bits.
    const uint64_t expected = static_cast<uint64_t>(shape.rows) * shape.cols;
    // Results are OR-ed, so one failed measurement makes the exit code nonzero while the remaining
    // ones still run.
    rc |= in_child([&] { return measure_cells(path, f.format, repeat, expected); });
    rc |= in_child([&] { return measure_load(path, repeat); });
  }
  return rc;
}
