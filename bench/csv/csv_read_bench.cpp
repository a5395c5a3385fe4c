// CSV read benchmark: throughput of the tokenizer scan and of the whole read (inference and column
// building) on generated data of a few shapes, single-threaded. Usage: csv_read_bench [MB] [--smoke]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engines/csv/csv_reader.h"
#include "engines/csv/tokenizer.h"

namespace {

// Builds two CSV texts in memory from fixed seeds, an unquoted comma-separated one and a quoted
// semicolon-separated one, and times two passes over each. The first drives the tokenizer alone;
// the second is the full read_csv, so the gap between the two speeds is what the read does beyond
// scanning. The first letter of the label selects the separator, so label and data must match.
std::string numeric_csv(size_t bytes) {
  std::mt19937_64 rng(42);
  std::string s = "id,amount,qty,price,flag,code\n";
  char buf[160];
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    // A row takes at most 55 bytes, even with a 20-digit id, so `n` stays below the buffer size
    // and is a valid length for the append.
    int n = std::snprintf(buf, sizeof buf, "%llu,%llu.%02llu,%llu,%llu.%02llu,%s,%06llu\n",
                          static_cast<unsigned long long>(i), static_cast<unsigned long long>(rng() % 1000000),
                          static_cast<unsigned long long>(rng() % 100), static_cast<unsigned long long>(rng() % 50),
                          static_cast<unsigned long long>(rng() % 10000), static_cast<unsigned long long>(rng() % 100),
                          (rng() & 1) ? "true" : "false", static_cast<unsigned long long>(rng() % 1000000));
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::string text_csv(size_t bytes) {
  static const char* kNames[] = {"Иванов Иван", "ООО \"Ромашка\"", "Smith, John", "Петрова А.В.", "Acme Corp"};
  static const char* kCities[] = {"Москва", "Санкт-Петербург", "Новосибирск", "London", "Казань"};
  std::mt19937_64 rng(7);
  std::string s = "name;city;comment;date\n";
  for (uint64_t i = 0; s.size() < bytes; ++i) {
    const char* name = kNames[rng() % 5];
    s += '"';
    for (const char* p = name; *p; ++p) {
      // A quote inside a quoted field is doubled: Acme "X" would be written as "Acme ""X""".
      if (*p == '"') s += '"';
      s += *p;
    }
    s += "\";";
    s += kCities[rng() % 5];
    s += ";Платёж по договору № ";
    s += std::to_string(rng() % 100000);
    s += " от ";
    s += std::to_string(1 + rng() % 28) + "." + std::to_string(1 + rng() % 12) + ".2024;2024-03-05\n";
  }
  return s;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename F>
double best_of(int runs, F&& f) {
  // Starts above any real time, so the first run replaces it. The minimum is kept because
  // interference from the system only adds time.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    double t0 = now_s();
    f();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

void run(const char* label, const std::string& data, int runs) {
  // Millions of bytes, while main sizes the data in units of 2^20: the default 256 prints as about
  // 268.4 MB.
  const double mb = static_cast<double>(data.size()) / 1e6;
  size_t fields = 0;
  double scan = best_of(runs, [&] {
    gw::csv::Tokenizer tk(data, label[0] == 't' ? ';' : ',', size_t{1} << 20);
    gw::csv::RecordBatch b;
    // Reset in each run; otherwise three runs would report three times the fields.
    fields = 0;
    while (!tk.done()) {
      b.clear();
      // A scan that stops early would give a meaningless speed, so an error ends the program.
      if (!tk.next_batch(&b, 4096, size_t{1} << 17).ok()) std::abort();
      fields += b.fields.size();
    }
  });
  size_t rows = 0;
  double read = best_of(runs, [&] {
    gw::csv::CsvReadOptions o;
    o.separator = label[0] == 't' ? ';' : ',';
    auto t = gw::csv::read_csv(data, o);
    if (!t.ok()) {
      std::fprintf(stderr, "read failed: %s\n", t.error().message().c_str());
      std::abort();
    }
    rows = t->frame.num_rows();
  });
  std::printf("%-8s %8.1f MB  %10zu fields  scan %7.0f MB/s  read %7.0f MB/s  (%zu rows)\n", label, mb, fields,
              mb / scan, mb / read, rows);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 256;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      mb = 4;
      runs = 1;
    } else {
      // Later arguments win: "--smoke 8" runs once on 8 MB, while "8 --smoke" goes back to 4.
      mb = static_cast<size_t>(std::atol(argv[i]));
    }
  }
  // The generated text is a temporary that is freed when this statement ends, so the two data sets
  // are never held together.
  run("numeric", numeric_csv(mb << 20), runs);
  run("text", text_csv(mb << 20), runs);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. The figure covers the whole process, generated data included.
  std::printf("peak RSS %.0f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
