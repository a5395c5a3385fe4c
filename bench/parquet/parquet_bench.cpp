// Parquet benchmark: a generated frame of typical table columns (ids, amounts, small-cardinality
// codes, dates, timestamps, flags, repeated and unique texts, some nulls) is written with our writer
// in snappy and zstd, then each file is read back with our reader. Speeds are MB/s of the frame's data
// (values of fixed-width columns plus the bytes of the texts), the median of --repeat runs, by wall
// time (all cores) and per CPU-second (the process's CPU time over all its threads, which a busy
// shared machine disturbs far less than wall time). The files
// stay in --dir for the DuckDB side of run.sh.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engines/parquet/parquet_reader.h"
#include "formats/writers/parquet_writer.h"
#include "frame/builder.h"

namespace {

using namespace gw;

DataFrame make_frame(size_t rows) {
  FixedColumnBuilder<int64_t> id(DType::Int64, rows);
  FixedColumnBuilder<double> amount(DType::Float64, rows);
  FixedColumnBuilder<int32_t> code(DType::Int32, rows);
  FixedColumnBuilder<int32_t> day(DType::Date, rows);
  FixedColumnBuilder<int64_t> stamp(DType::Datetime, rows);
  FixedColumnBuilder<uint8_t> flag(DType::Boolean, rows);
  StringColumnBuilder city(rows, rows * 8);
  StringColumnBuilder note(rows, rows * 24);
  static const char* kCities[] = {"Москва", "Казань", "Новосибирск", "Екатеринбург", "Самара", "Омск", "Тверь", "Пермь"};
  uint64_t x = 88172645463325252ULL;
  for (size_t r = 0; r < rows; ++r) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    id.append(static_cast<int64_t>(r) + 1000000);
    if (r % 50 == 7) {
      amount.append_null();
    } else {
      amount.append(static_cast<double>(x % 10000000) / 100.0);
    }
    code.append(static_cast<int32_t>(x % 300));
    day.append(static_cast<int32_t>(18000 + x % 2000));
    stamp.append(static_cast<int64_t>(1600000000000000LL + static_cast<int64_t>(x % 100000000000ULL)));
    flag.append(static_cast<uint8_t>(x & 1));
    city.append(kCities[x % 8]);
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "invoice %llu/%zu", static_cast<unsigned long long>(x % 1000000007ULL), r);
    note.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return *DataFrame::make({"id", "amount", "code", "day", "stamp", "flag", "city", "note"},
                          {id.finish(), amount.finish(), code.finish(), day.finish(), stamp.finish(), flag.finish(),
                           city.finish(), note.finish()});
}

double data_bytes(const DataFrame& f) {
  double total = 0;
  for (const ColumnPtr& c : f.columns()) {
    if (c->dtype() == DType::String) {
      total += static_cast<double>(c->offsets()[c->size()] - c->offsets()[0]);
    } else {
      total += static_cast<double>(fixed_width(c->dtype())) * static_cast<double>(c->size());
    }
  }
  return total;
}

// Collects the file in one string reserved up front, so the sink costs one copy per write.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(size_t reserve) { data.reserve(reserve); }
  Status write(std::string_view bytes) override {
    data.append(bytes);
    return Status::success();
  }
  std::string data;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall and CPU seconds (all threads of the process) of one call.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
Timing timed(F&& f) {
  const double c0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_now() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 2000000;
  int repeat = 5;
  std::string dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows") rows = std::stoul(argv[i + 1]);
    if (a == "--repeat") repeat = std::stoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  const DataFrame frame = make_frame(rows);
  const double mb = data_bytes(frame) / 1e6;
  std::printf("parquet: %zu rows x %zu columns, %.1f MB of data\n", rows, frame.num_columns(), mb);
  for (const auto& [name, codec] : {std::pair{"snappy", parquet::Codec::Snappy}, std::pair{"zstd", parquet::Codec::Zstd}}) {
    ParquetWriteOptions o;
    o.codec = codec;
    std::string file;
    std::vector<double> w, r, wc, rc;
    for (int k = 0; k < repeat; ++k) {
      FileSink sink(static_cast<size_t>(mb * 1e6));
      const Timing t = timed([&] {
        if (!write_parquet(frame, sink, o).ok()) std::abort();
      });
      w.push_back(t.wall);
      wc.push_back(t.cpu);
      file = std::move(sink.data);
    }
    for (int k = 0; k < repeat; ++k) {
      const Timing t = timed([&] {
        auto back = parquet::read_parquet(file);
        if (!back.ok() || back->num_rows() != rows) {
          std::fprintf(stderr, "read failed: %s\n", back.ok() ? "row count" : back.error().message().c_str());
          std::exit(1);
        }
      });
      r.push_back(t.wall);
      rc.push_back(t.cpu);
    }
    std::ofstream(dir + "/ours_" + name + ".parquet", std::ios::binary) << file;
    std::printf("ours   %-6s file %6.1f MB | write %.3f s = %4.0f MB/s, per CPU-second %4.0f MB | read %.3f s = %4.0f MB/s, "
                "per CPU-second %4.0f MB\n",
                name, file.size() / 1e6, median(w), mb / median(w), mb / median(wc), median(r), mb / median(r),
                mb / median(rc));
  }
  std::printf("data_mb %.3f\n", mb);
  return 0;
}
