// Transformer benchmark: the whole staged transformation (number cleaning, date parsing, type
// application, renaming, SQL filter, truncation, error consolidation) of a generated sheet shaped like
// an accounting export, on the calling thread plus the row-block threads the stages start for large
// columns. Usage: transform_bench [rows] [--smoke]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "frame/builder.h"
#include "logging/report.h"
#include "preprocessing/transformer/transformer.h"

namespace {

// Seconds on a monotonic clock, so changes to the system time cannot distort a measurement.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// text_bytes adds up the UTF-8 bytes of all cell texts and is the base of the MB/s figure.
struct Sheet {
  gw::DataFrame frame;
  size_t text_bytes = 0;
};

Sheet make_sheet(size_t rows) {
  static const char* kNames[] = {"Иванов Иван", "ООО \"Ромашка\"", "Smith, John", "Петрова А.В.", "Acme Corp"};
  // The fixed seed makes repeated runs of one build work on the same sheet. Adding or moving a
  // draw changes every value after it.
  std::mt19937_64 rng(42);
  gw::StringColumnBuilder amount(rows), date(rows), qty(rows), name(rows), comment(rows);
  Sheet s;
  char buf[64];
  for (size_t i = 0; i < rows; ++i) {
    const unsigned long long whole = rng() % 5000000;
    // From 1000 up, a no-break space splits off the last three digits, and %03 keeps their zeros:
    // 5007 with 5 hundredths becomes 5, the space, then 007,05. The space takes two bytes in
    // UTF-8, and n counts bytes.
    int n = whole >= 1000 ? std::snprintf(buf, sizeof buf, "%llu\u00A0%03llu,%02llu", whole / 1000, whole % 1000,
                                          static_cast<unsigned long long>(rng() % 100))
                          : std::snprintf(buf, sizeof buf, "%llu,%02llu", whole, static_cast<unsigned long long>(rng() % 100));
    amount.append(std::string_view(buf, static_cast<size_t>(n)));
    s.text_bytes += static_cast<size_t>(n);
    // Dates repeat (a few hundred distinct days), as in real exports.
    n = std::snprintf(buf, sizeof buf, "%02llu.%02llu.2024", static_cast<unsigned long long>(1 + rng() % 28),
                      static_cast<unsigned long long>(1 + rng() % 12));
    date.append(std::string_view(buf, static_cast<size_t>(n)));
    s.text_bytes += static_cast<size_t>(n);
    n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(rng() % 1000));
    qty.append(std::string_view(buf, static_cast<size_t>(n)));
    s.text_bytes += static_cast<size_t>(n);
    const char* nm = kNames[rng() % 5];
    name.append(nm);
    s.text_bytes += std::strlen(nm);
    std::string c = "Платёж по договору № ";
    c += std::to_string(rng() % 100000);
    comment.append(c);
    s.text_bytes += c.size();
  }
  // Every builder received one value per row, so the columns have equal lengths. Their order here
  // is the one the kinds in main must follow.
  auto f = gw::DataFrame::make({"Сумма", "Дата", "Количество", "Контрагент", "Комментарий"},
                               {amount.finish(), date.finish(), qty.finish(), name.finish(), comment.finish()});
  s.frame = std::move(f).value();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 1000000;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      rows = std::strtoull(argv[i], nullptr, 10);
    }
  }
  // Applied after the loop, so --smoke overrides a row count wherever it stands on the command
  // line.
  if (smoke) rows = 20000;
  // Built once, outside the clock, and const, so every run transforms the same input.
  const Sheet sheet = make_sheet(rows);
  // The filter names the first column amount, the name that anchor_columns ties to its synonym,
  // not the header used in make_sheet. Renaming one of them means changing the other.
  auto transformer = gw::Transformer::create(R"({"transform":{
      "map_column_types_by_name":{"Количество":"int"},
      "anchor_columns":{"names":[{"name":"amount","synonyms":["сумма"]},{"name":"date","synonyms":["дата"]}]},
      "filter":"amount > 1000 AND контрагент LIKE 'О%'",
      "max_string_length":40}})");
  if (!transformer.ok()) {
    std::fprintf(stderr, "%s\n", transformer.error().message().c_str());
    return 1;
  }
  // One kind per column, in make_sheet's order. The quantity is passed as String here, while the
  // config above asks for int by the column's name.
  const std::vector<gw::ColumnKind> kinds{gw::ColumnKind::Number, gw::ColumnKind::Date, gw::ColumnKind::String,
                                          gw::ColumnKind::String, gw::ColumnKind::String};
  const gw::RuleHints number_hints{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const gw::RuleHints date_hints{std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt};
  double best = 1e300;
  size_t out_rows = 0;
  std::vector<gw::StageMetric> stages;
  const int runs = smoke ? 1 : 3;
  for (int r = 0; r < runs; ++r) {
    // A new report for each run, so its snapshot holds the stages of that run alone.
    gw::ReportHandle report("bench");
    const double t0 = now_s();
    auto out = gw::transform_with_type_hints(*transformer, sheet.frame, kinds, &number_hints, &date_hints, report);
    // Taken before the result is checked and the snapshot copied, so neither counts towards the
    // time.
    const double dt = now_s() - t0;
    if (!out.ok()) {
      std::fprintf(stderr, "transform failed: %s\n", out.error().message().c_str());
      return 1;
    }
    out_rows = out->num_rows();
    // The stages are saved together with the best time, so the printed breakdown belongs to the
    // same run as the printed total.
    if (dt < best) {
      best = dt;
      stages = report.snapshot().stages;
    }
  }
  // Both speeds are measured on the input, not on the rows left by the filter: 1000000 rows in 0.5
  // s print as 2.00 M rows/s.
  std::printf("transform: %zu rows x 5 cols (%.1f MB of text) -> %zu rows in %.3f s: %.2f M rows/s, %.1f MB/s\n", rows,
              static_cast<double>(sheet.text_bytes) / 1e6, out_rows, best, static_cast<double>(rows) / best / 1e6,
              static_cast<double>(sheet.text_bytes) / best / 1e6);
  for (const gw::StageMetric& m : stages) std::printf("  %-36s %9.1f ms\n", m.name.c_str(), m.duration_ms);
  return 0;
}
