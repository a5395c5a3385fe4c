// XLS against XLSX on the same sheet. Each workbook is measured in a fresh child process:
//   cells: opening the workbook (format found from the content) and collecting sheet 0 into the
//          engine's cell store;
//   load:  the whole CalamineEngine::load_file_into_cache (open, cells, header placement, frame, types).
// Rates use the loading thread's CPU time (best of --repeat runs), wall time beside it; peak RSS per child.
//
//   xls_load_bench --make-xlsx PATH [--rows N] [--cols N]   writes the workbook benchmark's XLSX
//   xls_load_bench [--repeat N] FILE...                     measures each file
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/sheet_cells.h"
#include "engines/workbook/workbook_source.h"
#include "logging/report.h"
#include "sheet_generator.h"

namespace {

using bench::Clock;
using bench::peak_rss_mib;
using bench::seconds_since;
using bench::thread_cpu_seconds;

// Runs one measurement in a forked child, so that its peak RSS does not include memory used by the
// measurement before it. A child that ends by a signal yields 1.
template <typename Fn>
int in_child(Fn fn) {
  // Must come before fork: the child inherits the stdio buffer and would print pending text, such
  // as the file name, a second time.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = fn();
    std::fflush(stdout);
    // Leaves without running exit handlers or flushing stdio, hence the flush above.
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Loads the file before timing starts. An unreadable path gives an empty buffer; the failure is
// left to the code that opens the workbook.
gw::SharedBytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int measure_cells(const std::string& path, int repeat) {
  gw::SharedBytes data = read_file(path);
  double best = 1e9, best_wall = 1e9;
  size_t cells = 0;
  for (int i = 0; i < repeat; ++i) {
    auto t = Clock::now();
    const double c0 = thread_cpu_seconds();
    auto input = std::make_shared<gw::zip::MemoryInput>(data, data->data(), data->size());
    // Takes no format argument, so one code path measures XLS and XLSX files, and detecting the
    // format is part of the measured time.
    auto source = gw::wb::open_workbook_auto(input);
    if (!source.ok()) {
      std::fprintf(stderr, "%s\n", source.error().message().c_str());
      return 1;
    }
    gw::wb::SheetCellsBuilder builder(*source);
    if (auto st = (*source)->read_sheet(0, builder); !st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    // Turning the builder into the final store is part of the timed work. The builder is spent
    // after this.
    gw::wb::SheetCells store = std::move(builder).finish();
    // The lowest CPU time and the lowest wall time are tracked apart and may belong to different
    // runs.
    best = std::min(best, thread_cpu_seconds() - c0);
    best_wall = std::min(best_wall, seconds_since(t));
    // Taken after the clocks are read. The same sheet is read on every pass, so the last value
    // stands for them all.
    cells = store.cell_count();
  }
  std::printf("  cells %7.3fs CPU (%7.3fs wall)  %6.2f M cells/s  (%zu cells)  peak RSS %ld MiB\n", best, best_wall,
              cells / best / 1e6, cells, peak_rss_mib());
  return 0;
}

int measure_load(const std::string& path, int repeat) {
  gw::SharedBytes data = read_file(path);
  double best = 1e9, best_wall = 1e9;
  size_t rows = 0, cols = 0;
  for (int i = 0; i < repeat; ++i) {
    // Fresh engine and cache on each pass, so that the load does its full work every time.
    gw::CalamineEngine engine(nullptr);
    gw::SharedCacheHandle cache;
    gw::ReportHandle report("file_load");
    auto t = Clock::now();
    const double c0 = thread_cpu_seconds();
    gw::Status st = engine.load_file_into_cache(data, path, cache, report);
    // Read straight after the load, before error handling and the frame lookup can add to it.
    const double cpu = thread_cpu_seconds() - c0;
    best_wall = std::min(best_wall, seconds_since(t));
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    best = std::min(best, cpu);
    const gw::DataFrame* f = cache.read_recovering()->get(0)->as_frame();
    rows = f->num_rows();
    cols = f->num_columns();
  }
  // The rate uses frame cells: 50,000 rows x 20 columns in 0.25 s of CPU time is 4.00 M cells/s.
  std::printf("  load  %7.3fs CPU (%7.3fs wall)  %6.2f M cells/s  frame %zu x %zu  peak RSS %ld MiB\n", best, best_wall,
              rows * cols / best / 1e6, rows, cols, peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The shape matters only with --make-xlsx; measured files bring their own size.
  gw::bench::SheetShape shape{50000, 20};
  std::string make;
  int repeat = 3;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    // A flag given last has no value, fails its test and falls through to the list of files, as
    // does an unknown flag.
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--rows") && has_value) shape.rows = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--cols") && has_value) shape.cols = static_cast<uint32_t>(std::atol(argv[++i]));
    else if (!std::strcmp(argv[i], "--repeat") && has_value) repeat = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--make-xlsx") && has_value) make = argv[++i];
    else files.push_back(argv[i]);
  }
  // Making a workbook is a mode of its own: the program exits afterwards and ignores files named
  // on the same command line.
  if (!make.empty()) {
    std::string err = gw::bench::write_with_shared_strings(make, shape);
    if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
    return err.empty() ? 0 : 1;
  }
  gw::set_report_verbosity(2);
  int rc = 0;
  for (const std::string& f : files) {
    std::printf("%s\n", f.c_str());
    // A file that fails does not stop the others, but it leaves the exit code nonzero.
    rc |= in_child([&] { return measure_cells(f, repeat); });
    rc |= in_child([&] { return measure_load(f, repeat); });
  }
  return rc;
}
