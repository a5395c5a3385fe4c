// Writer benchmark: a generated accounting-register frame (10 columns: ids, amounts, quantities, names
// in Cyrillic, cities, comments with separators and quotes, dates, date-times, flags, codes) written on
// one thread by each text writer ("1c_VT", "json", "csv", "xml", "xml1c", "json1c") into a sink that
// only counts bytes, and by the XLSX writer into a workbook file. Prints, per writer, the best of the
// runs: seconds, MB/s of output and rows/s (cells/s for XLSX), and the thread's CPU seconds.
// Usage: writers_bench [--rows N] [--xlsx-rows N] [--repeat R] [--dir DIR] [--smoke] [--only FORMAT]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "formats/writers/output_stream.h"
#include "formats/writers/registry.h"
#include "formats/writers/xlsx_writer.h"
#include "frame/builder.h"
#include "logging/report.h"
#include "util/cpus.h"

namespace {

using namespace gw;

class CountingSink final : public ByteSink {
 public:
  // Never fails, so an error during a text run comes from the writer and not from its output.
  Status write(std::string_view bytes) override {
    bytes_ += bytes.size();
    // Touch the bytes as a real sink would copy them.
    if (!bytes.empty()) last_ ^= static_cast<unsigned char>(bytes[bytes.size() / 2]);
    return Status::success();
  }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
  unsigned char last_ = 0;
};

// Builds the same frame for a given row count on every run, because the generator has a fixed
// seed. The values depend on the order of the rng() calls: adding, removing or moving one changes
// the data after it, and timings are then no longer comparable with earlier ones.
DataFrame make_frame(size_t rows) {
  // Some names hold quotes or a comma, so the text writers have escaping to do.
  static const char* kNames[] = {"Иванов Иван Иванович", "ООО \"Ромашка\"", "Smith, John", "Петрова А.В.",
                                 "Acme Corp", "ИП Сидоров"};
  static const char* kCities[] = {"Москва", "Санкт-Петербург", "Новосибирск", "London", "Казань"};
  std::mt19937_64 rng(42);
  FixedColumnBuilder<int64_t> id(DType::Int64, rows);
  FixedColumnBuilder<double> amount(DType::Float64, rows);
  FixedColumnBuilder<int64_t> qty(DType::Int64, rows);
  StringColumnBuilder name(rows);
  StringColumnBuilder city(rows);
  StringColumnBuilder comment(rows);
  FixedColumnBuilder<int32_t> day(DType::Date, rows);
  FixedColumnBuilder<int64_t> at(DType::Datetime, rows);
  FixedColumnBuilder<uint8_t> flag(DType::Boolean, rows);
  StringColumnBuilder code(rows);
  std::string text;
  for (size_t i = 0; i < rows; ++i) {
    id.append(static_cast<int64_t>(i + 1));
    // Amounts run from 0.00 to 99,999.99 in steps of a hundredth: a draw of 1234567 becomes
    // 12345.67.
    amount.append(static_cast<double>(rng() % 10'000'000) / 100.0);
    // Rows 0, 17, 34 and so on get a null quantity, which exercises the writers' null path. No
    // random number is drawn for them.
    if (i % 17 == 0) {
      qty.append_null();
    } else {
      qty.append(static_cast<int64_t>(rng() % 500));
    }
    name.append(kNames[rng() % 6]);
    city.append(kCities[rng() % 5]);
    // The semicolon is there on purpose, as a common field separator inside a value.
    text = "Платёж по договору № " + std::to_string(rng() % 100000) + "; НДС 20%";
    comment.append(text);
    day.append(static_cast<int32_t>(19000 + rng() % 1000));
    // The random offset is a multiple of 1,000,000, so the last six digits of the stored value
    // stay zero.
    at.append(static_cast<int64_t>(1'700'000'000'000'000LL + static_cast<int64_t>(rng() % 100'000'000) * 1'000'000));
    flag.append(static_cast<uint8_t>(rng() & 1));
    // The modulo keeps the code to eight digits, which fits the buffer with its terminator.
    // Leading zeros are kept: 42 becomes 00000042.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(rng() % 100000000));
    code.append(buf);
  }
  // Names and columns are matched by position, so both lists must keep the same order and length.
  auto f = DataFrame::make({"id", "amount", "qty", "name", "city", "comment", "day", "at", "flag", "code"},
                           {id.finish(), amount.finish(), qty.finish(), name.finish(), city.finish(), comment.finish(),
                            day.finish(), at.finish(), flag.finish(), code.finish()});
  // Ends the program on failure, which is why main uses the result without a check.
  if (!f.ok()) {
    std::fprintf(stderr, "frame: %s\n", f.error().message().c_str());
    std::exit(1);
  }
  return std::move(f).value();
}

// Result of the fastest run. wall starts far above a real time so that the first run replaces it,
// and the other two fields come from that same run.
struct Measure {
  double wall = 1e300;
  double cpu = 0;
  uint64_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 1'000'000;
  size_t xlsx_rows = 300'000;
  int repeat = 3;
  std::string dir = "/tmp";
  std::string only;
  // Flags apply from left to right, so "--smoke --rows 50000" measures 50,000 rows while "--rows
  // 50000 --smoke" measures 20,000.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it. At the end of the line it gives an empty
    // string, which the number flags parse as 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--rows") rows = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--xlsx-rows") xlsx_rows = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--repeat") repeat = std::atoi(next().c_str());
    else if (a == "--dir") dir = next();
    else if (a == "--only") only = next();
    else if (a == "--smoke") rows = 20'000, xlsx_rows = 5'000, repeat = 1;
  }
  set_report_verbosity(1);  // warnings only: the report is not what is measured

  // One frame serves all the formats, so their rows/s figures compare the same data.
  const DataFrame frame = make_frame(rows);
  std::printf("frame: %zu rows x %zu columns\n", frame.num_rows(), frame.num_columns());
  std::printf("%-8s %10s %10s %10s %12s %12s\n", "format", "wall s", "cpu s", "MB out", "MB/s", "rows/s");
  for (const char* format : {"1c_VT", "json", "csv", "xml", "xml1c", "json1c"}) {
    if (!only.empty() && only != format) continue;
    const FormatWriter* w = writer_by_name(format);
    Measure m;
    for (int r = 0; r < repeat; ++r) {
      // A new report and sink for each run, so the byte count covers one run and not their sum.
      ReportHandle report("sheet_0");
      CountingSink sink;
      const auto t0 = bench::Clock::now();
      const double c0 = bench::thread_cpu_seconds();
      const Status st = w->write(frame, sink, WriteContext{report, nullptr});
      const double wall = bench::seconds_since(t0);
      const double cpu = bench::thread_cpu_seconds() - c0;
      if (!st.ok()) {
        std::fprintf(stderr, "%s: %s\n", format, st.error().message().c_str());
        return 1;
      }
      // Replaced as a whole, so that MB/s pairs the output size with the time of the run that
      // produced it.
      if (wall < m.wall) m = {wall, cpu, sink.bytes()};
    }
    // Output is counted in MB of 1,000,000 bytes, unlike the peak RSS at the end, which is in MiB.
    const double mb = static_cast<double>(m.bytes) / 1e6;
    std::printf("%-8s %10.3f %10.3f %10.1f %12.1f %12.0f\n", format, m.wall, m.cpu, mb, mb / m.wall,
                static_cast<double>(rows) / m.wall);
  }

  if (only.empty() || only == "xlsx") {
    // The slice is capped at the frame's size: with --rows 100000 the default of 300,000 XLSX rows
    // becomes 100,000.
    const DataFrame xlsx_frame = frame.slice(0, std::min(xlsx_rows, frame.num_rows()));
    const double cells = static_cast<double>(xlsx_frame.num_rows() * xlsx_frame.num_columns());
    Measure m;
    const std::string path = dir + "/writers_bench.xlsx";
    for (int r = 0; r < repeat; ++r) {
      ReportHandle report("sheet_0");
      // Creating the file is not timed, but writing and closing it are.
      auto out = FileOutputStream::create(path);
      if (!out.ok()) {
        std::fprintf(stderr, "xlsx: %s\n", out.error().message().c_str());
        return 1;
      }
      const auto t0 = bench::Clock::now();
      const double c0 = bench::thread_cpu_seconds();
      Status st = writer_by_name("xlsx")->write(xlsx_frame, **out, WriteContext{report, nullptr, dir});
      // Closes only after a successful write, so a write error is not replaced by the result of
      // close. The file must be closed before its size is read below.
      if (st.ok()) st = (*out)->close();
      const double wall = bench::seconds_since(t0);
      // Counts the calling thread alone. Work done on other threads would show in the wall time
      // but not here.
      const double cpu = bench::thread_cpu_seconds() - c0;
      if (!st.ok()) {
        std::fprintf(stderr, "xlsx: %s\n", st.error().message().c_str());
        return 1;
      }
      if (wall < m.wall) m = {wall, cpu, std::filesystem::file_size(path)};
    }
    std::filesystem::remove(path);
    std::printf("xlsx: %zu rows x %zu columns on %zu CPUs, best of %d: %.3f s wall, %.3f s cpu, %.1f MB file, "
                "%.2f M cells/s\n",
                xlsx_frame.num_rows(), xlsx_frame.num_columns(), usable_cpus(), repeat, m.wall, m.cpu,
                static_cast<double>(m.bytes) / 1e6, cells / m.wall / 1e6);
  }
  // Covers the whole process, the generated frame included, because the formats are not run in
  // separate children.
  std::printf("peak RSS %ld MiB\n", bench::peak_rss_mib());
  return 0;
}
