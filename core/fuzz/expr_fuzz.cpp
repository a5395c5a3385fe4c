// Fuzz target: the plugin expression language. The input is one formula; when it compiles it is
// evaluated per row, as a filter and per group over a small fixed frame holding every kind of column
// and the awkward values (nulls, the integer extremes, NaN, infinities, empty and non-ASCII texts).
// Any formula must give a result or an error, never a crash, undefined behaviour or a hang.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "frame/builder.h"
#include "plugins/expr_eval.h"
#include "plugins/expr_parser.h"
#include "plugins/sort_group.h"

namespace {

const gw::DataFrame& frame() {
  static const gw::DataFrame f = [] {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    auto made = gw::DataFrame::make(
        {"a", "b", "s", "t", "d", "n", "i8", "u"},
        {gw::make_int64_column({kMin, -1, 0, std::nullopt, kMax, 7}),
         gw::make_float64_column({nan, inf, -inf, -0.0, std::nullopt, 2.5}),
         gw::make_string_column({"", "x", "Ж", std::nullopt, "2024-01-31", "x"}),
         gw::make_bool_column({true, false, std::nullopt, true, false, true}),
         gw::make_date_column({0, -719162, 2932896, std::nullopt, 19723, 1}),
         gw::Column::nulls(gw::DType::Null, 6),
         gw::make_fixed_column<int8_t, int64_t>(gw::DType::Int8, {-128, 127, 0, std::nullopt, 1, -1}),
         gw::make_fixed_column<uint64_t, uint64_t>(gw::DType::UInt64, {0, ~uint64_t{0}, 1, std::nullopt, uint64_t{1} << 63, 5})});
    return std::move(made).value();
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = gw::plugins::compile_step_expression(text);
  if (!compiled.ok()) return 0;
  const gw::DataFrame& f = frame();
  const gw::plugins::Node& root = *compiled.value().root;
  auto rows = gw::plugins::evaluate_rows(root, f);
  if (rows.ok() && rows.value()->size() != f.num_rows()) __builtin_trap();
  auto kept = gw::plugins::evaluate_filter(root, f);
  if (kept.ok() && kept.value().size() > f.num_rows()) __builtin_trap();
  auto groups = gw::plugins::group_rows({f.column("s")}, f.num_rows());
  if (!groups.ok()) __builtin_trap();
  auto per_group = gw::plugins::evaluate_groups(root, f, groups.value());
  if (per_group.ok() && per_group.value()->size() != groups.value().count()) __builtin_trap();
  return 0;
}
