// Plugin steps benchmark, single-threaded: the expression kernels (arithmetic, comparisons) and a
// filter + assign + sort + aggregate pipeline over a generated table of `rows` rows. The table is a
// pure function of the row number, so bench/plugins/duckdb_peer.mjs builds the same one in DuckDB.
// Usage: plugins_bench [rows] [--smoke]. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/builder.h"
#include "logging/report.h"
#include "plugins/expr_eval.h"
#include "plugins/expr_parser.h"
#include "plugins/sort_group.h"
#include "plugins/steps.h"

namespace {

// Seconds on a monotonic clock; only differences between two calls mean anything.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// id, a = (id*7919) % 100003 - 50000, b = ((id*104729) % 10007) / 100, g = 'g' || (id*31) % 1000.
gw::DataFrame make_table(size_t rows) {
  gw::Int64ColumnBuilder id(gw::DType::Int64, rows), a(gw::DType::Int64, rows);
  gw::Float64ColumnBuilder b(gw::DType::Float64, rows);
  // Five bytes a row is enough: the text is g plus at most three digits.
  gw::StringColumnBuilder g(rows, rows * 5);
  char buf[16];
  for (size_t i = 0; i < rows; ++i) {
    const auto v = static_cast<int64_t>(i);
    id.append(v);
    // Ranges from -50000 to 50002. Row 13 gives 102947 % 100003 - 50000 = -47056.
    a.append((v * 7919) % 100003 - 50000);
    // Ranges from 0 to 100.06. Row 1 gives 104729 % 10007 = 4659, so 46.59.
    b.append(static_cast<double>((v * 104729) % 10007) / 100.0);
    // 31 and 1000 have no common factor, so any 1000 consecutive rows hit each of the 1000 groups
    // once.
    const int n = std::snprintf(buf, sizeof buf, "g%lld", static_cast<long long>((v * 31) % 1000));
    g.append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return gw::DataFrame::make({"id", "a", "b", "g"}, {id.finish(), a.finish(), b.finish(), g.finish()}).value();
}

// Best of `reps` timings of f().
template <typename F>
double best_of(int reps, F f) {
  // A start value above any real timing, so the first run replaces it. f runs reps times and must
  // therefore be repeatable.
  double best = 1e100;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now_s();
    f();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

// Wraps a JSON array of steps into a config with one plugin and parses it. The caller supplies the
// square brackets. A config that does not parse ends the program with status 1, since there would
// be nothing to time.
std::vector<gw::plugins::PluginSpec> specs(const std::string& steps) {
  const gw::plugins::Json j = gw::plugins::Json::parse(R"([{"name":"transform","steps":)" + steps + "}]");
  auto s = gw::plugins::parse_plugins_config(&j);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 10'000'000;
  int reps = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      rows = 100'000;
      reps = 1;
    } else {
      // Arguments apply in order and the last one wins: "--smoke 500" runs 500 rows once, while
      // "500 --smoke" runs 100000.
      rows = std::strtoull(argv[i], nullptr, 10);
    }
  }
  const gw::DataFrame t = make_table(rows);
  const gw::ReportHandle section("plugins");
  bool failed = false;

  // Kernels: values produced by one operator = rows; a formula with k operators processes k*rows.
  auto kernel = [&](const char* text, int ops, bool filter) {
    // Compiled once, outside the clock, so the timing covers evaluation only.
    auto c = gw::plugins::compile_step_expression(text);
    const double s = best_of(reps, [&] {
      if (filter) {
        failed |= !gw::plugins::evaluate_filter(*c.value().root, t).ok();
      } else {
        failed |= !gw::plugins::evaluate_rows(*c.value().root, t).ok();
      }
    });
    // Milliseconds, then millions of values per second: 10000000 rows with 2 operators in 0.05 s
    // give 50 and 400.
    return std::pair<double, double>(s * 1000, static_cast<double>(rows) * ops / s / 1e6);
  };
  const auto add = kernel("a + id", 1, false);
  const auto arith = kernel("a * 2 + b", 2, false);
  const auto cmp = kernel("a > -20000", 1, false);
  // Counts as three operators: two comparisons and the "and" joining them.
  const auto pred = kernel("a > -20000 and b < 80", 3, true);

  // Each step is a bare JSON object without brackets, so it can run alone or be joined with commas
  // into the full pipeline below.
  const std::string filter = R"({"filter":{"where":"a > -20000 and b < 80"}})";
  const std::string assign = R"({"transform":{"assign":[{"as":"c","expr":"a * 2 + b"}]}})";
  const std::string sort = R"({"sort":{"by":["c"]}})";
  const std::string agg = R"({"aggregate":{"by":["g"],"agg":["sum(c) as s","count(*) as n","avg(a) as m"]}})";
  gw::DataFrame after_assign, after_sort;
  // Parses the steps before the clock starts and returns the best time in milliseconds. When out
  // is given, it ends up with the frame of the last successful repetition; a null out drops the
  // result. A failure only sets the shared flag, so the remaining measurements still run.
  auto step = [&](const std::string& steps, const gw::DataFrame& in, gw::DataFrame* out) {
    const auto sp = specs("[" + steps + "]");
    return best_of(reps, [&] {
             auto r = gw::plugins::apply_plugins(in, sp, section);
             failed |= !r.ok();
             if (r.ok() && out) *out = std::move(r).value();
           }) * 1000;
  };
  gw::DataFrame after_filter;
  // Each step reads the frame left by the one before, so this order is fixed: assign creates
  // column c, which sort and aggregate then use. Every timing thus sees the same kind of input as
  // it would inside the pipeline.
  const double filter_ms = step(filter, t, &after_filter);
  const double assign_ms = step(assign, after_filter, &after_assign);
  const double sort_ms = step(sort, after_assign, &after_sort);
  // The ordering alone (radix passes over the key), without gathering the rows.
  const double order_ms = best_of(reps, [&] { failed |= !gw::plugins::sort_order({after_assign.column("c")}, false).ok(); }) * 1000;
  gw::DataFrame grouped;
  const double agg_ms = step(agg, after_sort, &grouped);
  // The same four steps in a single apply_plugins call from the unfiltered table, to set against
  // the sum of the separate timings.
  const double total_ms = step(filter + "," + assign + "," + sort + "," + agg, t, nullptr);

  std::printf(
      "{\"rows\": %zu, \"kept_rows\": %zu, \"groups\": %zu,\n"
      " \"kernel_add_ms\": %.1f, \"kernel_add_mvals\": %.0f,\n"
      " \"kernel_arith_ms\": %.1f, \"kernel_arith_mvals\": %.0f,\n"
      " \"kernel_compare_ms\": %.1f, \"kernel_compare_mvals\": %.0f,\n"
      " \"kernel_filter_ms\": %.1f, \"kernel_filter_mvals\": %.0f,\n"
      " \"step_filter_ms\": %.1f, \"step_assign_ms\": %.1f, \"step_sort_ms\": %.1f, \"step_aggregate_ms\": %.1f,\n"
      " \"sort_order_only_ms\": %.1f,"
      " \"pipeline_ms\": %.1f, \"failed\": %s}\n",
      rows, after_filter.num_rows(), grouped.num_rows(), add.first, add.second, arith.first, arith.second, cmp.first,
      cmp.second, pred.first, pred.second, filter_ms, assign_ms, sort_ms, agg_ms, order_ms, total_ms, failed ? "true" : "false");
  // The JSON is printed even after a failure, so a script should check the exit status or the
  // failed field.
  return failed ? 1 : 0;
}
