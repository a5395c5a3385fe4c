// Evaluation over columns: null propagation, three-valued logic, integer overflow and division by zero
// as null, the typing of mixed operands, aggregates broadcast over the frame and per group, and the
// type errors that name the operator.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "frame/builder.h"
#include "frame/value_text.h"
#include "plugins/expr_eval.h"
#include "plugins/expr_parser.h"
#include "plugins/sort_group.h"
#include "settings/core_settings.h"
#include "support/column_texts.h"

namespace gw::plugins {
namespace {

using Texts = std::vector<std::string>;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

DataFrame sample() {
  const int32_t d1 = days_from_civil(2024, 1, 1), d2 = days_from_civil(2023, 12, 31), d3 = days_from_civil(2024, 3, 1);
  auto f = DataFrame::make(
      {"i", "f", "s", "b", "d", "n32", "k"},
      {make_int64_column({5, -3, std::nullopt, kMax, kMin}), make_float64_column({1.5, std::nullopt, -2.0, 0.0, 4.0}),
       make_string_column({"b", "a", std::nullopt, "Ж", ""}), make_bool_column({true, false, std::nullopt, true, false}),
       make_date_column({d1, d2, std::nullopt, d3, 0}),
       make_fixed_column<int32_t, int64_t>(DType::Int32, {1, 2, 3, std::nullopt, 5}),
       make_string_column({"x", "y", "x", std::nullopt, "y"})});
  return std::move(f).value();
}

// Rows of the expression as texts, its dtype first; "ERR message" on failure.
Texts eval(const std::string& text) {
  auto c = compile_step_expression(text);
  if (!c.ok()) return {"COMPILE " + c.error().message()};
  auto r = evaluate_rows(*c.value().root, sample());
  if (!r.ok()) return {"ERR " + r.error().message()};
  Texts out{std::string(dtype_name(r.value()->dtype()))};
  for (auto& t : test::texts(*r.value())) out.push_back(t);
  return out;
}

const std::string N = "<null>";

// concat grows a text by its arguments at every step of a plugin: one value and all values of one
// evaluation are bounded, and the error names the setting that bounds them.
TEST(ExprEval, TextResultsAreBounded) {
  const std::string kilo(1024, 'k');
  std::vector<std::optional<std::string>> texts(300, kilo);
  auto frame = DataFrame::make({"t"}, {make_string_column(texts)});
  ASSERT_TRUE(frame.ok());
  auto run = [&](const std::string& text) {
    auto c = compile_step_expression(text);
    EXPECT_TRUE(c.ok());
    auto r = evaluate_rows(*c.value().root, *frame);
    return r.ok() ? std::string("<ok>") : r.error().message();
  };
  settings::set_core_config_for_testing("[limits]\nexpression_max_value_bytes = 3072\nexpression_max_step_mb = 1\n");
  EXPECT_EQ(run("concat(t, t, t)"), "<ok>");  // 300 values of 3 KiB: under both bounds
  EXPECT_EQ(run("concat(t, t, t, t)"),
            "concat result of 4096 bytes exceeds the limit of 3072 bytes per value "
            "(core setting limits.expression_max_value_bytes)");
  // 300 values of 3 KiB in each of two concats: 1.8 MiB in one evaluation.
  EXPECT_EQ(run("concat(concat(t, t, t), \"\")"),
            "text results of the expression exceed the limit of 1 MiB per step (core setting limits.expression_max_step_mb)");
  settings::set_core_config_for_testing("");
}

TEST(ExprEval, RowExpressions) {
  const struct {
    const char* text;
    Texts expected;
  } cases[] = {
      // Integer arithmetic: overflow and division by zero give null, "/" truncates toward zero.
      {"i + 1", {"i64", "6", "-2", N, N, "-9223372036854775807"}},
      {"i - 1", {"i64", "4", "-4", N, "9223372036854775806", N}},
      {"i * 2", {"i64", "10", "-6", N, N, N}},
      {"i / 2", {"i64", "2", "-1", N, "4611686018427387903", "-4611686018427387904"}},
      {"i / 0", {"i64", N, N, N, N, N}},
      {"i / -1", {"i64", "-5", "3", N, "-9223372036854775807", N}},
      {"-i", {"i64", "-5", "3", N, "-9223372036854775807", N}},
      {"abs(i)", {"i64", "5", "3", N, "9223372036854775807", N}},
      {"n32 * 1000000000000", {"i64", "1000000000000", "2000000000000", "3000000000000", N, "5000000000000"}},
      // A float operand makes the operation a float one; float division by zero follows IEEE.
      {"n32 + f", {"f64", "2.5", N, "1", N, "9"}},
      {"f / 0", {"f64", "inf", N, "-inf", "NaN", "inf"}},
      {"7 / 2", {"i64", "3", "3", "3", "3", "3"}},
      {"7 / 2.0", {"f64", "3.5", "3.5", "3.5", "3.5", "3.5"}},
      {"abs(f)", {"f64", "1.5", N, "2", "0", "4"}},
      {"i + null", {"i64", N, N, N, N, N}},
      // Comparisons propagate nulls; texts compare by bytes; dates with dates or ISO texts.
      {"i > 0", {"bool", "true", "false", N, "true", "false"}},
      {"n32 = f", {"bool", "false", N, "false", N, "false"}},
      {"s < \"b\"", {"bool", "false", "true", N, "false", "true"}},
      {"s >= \"a\"", {"bool", "true", "true", N, "true", "false"}},
      {"b = true", {"bool", "true", "false", N, "true", "false"}},
      {"d >= \"2024-01-01\"", {"bool", "true", "false", N, "true", "false"}},
      {"d = \"not a date\"", {"bool", N, N, N, N, N}},
      {"i != null", {"bool", N, N, N, N, N}},
      // Floats compare as IEEE 754 says (f / 0 is inf, null, -inf, NaN, inf): NaN equals nothing, not
      // even itself, and is neither less nor greater than anything; only != holds.
      {"f / 0 = f / 0", {"bool", "true", N, "true", "false", "true"}},
      {"f / 0 = 7", {"bool", "false", N, "false", "false", "false"}},
      {"f / 0 != 7", {"bool", "true", N, "true", "true", "true"}},
      {"f / 0 > 0", {"bool", "true", N, "false", "false", "true"}},
      {"f / 0 <= 0", {"bool", "false", N, "true", "false", "false"}},
      {"f / 0 >= f", {"bool", "true", N, "false", "false", "true"}},
      {"f / 0 < i", {"bool", "false", N, N, "false", "false"}},
      // Three-valued logic.
      {"b and null", {"bool", N, "false", N, N, "false"}},
      {"b or null", {"bool", "true", N, N, "true", N}},
      {"not b", {"bool", "false", "true", N, "false", "true"}},
      {"b and i > 0", {"bool", "true", "false", N, "true", "false"}},
      {"b or i > 0", {"bool", "true", "false", N, "true", "false"}},
      // if: a null condition takes the else branch; branch types are unified.
      {"if (b) then 1 else 2.5", {"f64", "1", "2.5", "2.5", "1", "2.5"}},
      {"if (i > 0) then s else \"neg\"", {"str", "b", "neg", "neg", "Ж", "neg"}},
      {"if (b) then null else n32", {"i64", N, "2", "3", N, "5"}},
      // Text functions.
      {"concat(s, \"-\", i)", {"str", "b-5", "a--3", "-", "Ж-9223372036854775807", "--9223372036854775808"}},
      {"concat(null)", {"str", "", "", "", "", ""}},
      {"coalesce(f, n32, 0)", {"f64", "1.5", "2", "-2", "0", "4"}},
      {"coalesce(s, k, \"?\")", {"str", "b", "a", "x", "Ж", ""}},
      {"cast(s, \"i64\")", {"i64", N, N, N, N, N}},
      {"cast(f, \"i32\")", {"i32", "1", N, "-2", "0", "4"}},
      {"cast(\"2024-02-03\", \"Date\")", {"date", "2024-02-03", "2024-02-03", "2024-02-03", "2024-02-03", "2024-02-03"}},
      // Aggregates over the whole frame, broadcast to every row.
      {"count(*)", {"i64", "5", "5", "5", "5", "5"}},
      {"count(s)", {"i64", "4", "4", "4", "4", "4"}},
      {"sum(n32)", {"i64", "11", "11", "11", "11", "11"}},
      {"sum(i)", {"i64", "1", "1", "1", "1", "1"}},  // max + min fits again: 5 - 3 - 1
      {"sum(i * 0 + null)", {"i64", "0", "0", "0", "0", "0"}},
      {"n32 - avg(n32)", {"f64", "-1.75", "-0.75", "0.25", N, "2.25"}},
      {"median(f)", {"f64", "0.75", "0.75", "0.75", "0.75", "0.75"}},
      {"min(s)", {"str", "", "", "", "", ""}},
      {"max(s)", {"str", "Ж", "Ж", "Ж", "Ж", "Ж"}},
      {"max(d)", {"date", "2024-03-01", "2024-03-01", "2024-03-01", "2024-03-01", "2024-03-01"}},
      {"first(f)", {"f64", "1.5", "1.5", "1.5", "1.5", "1.5"}},
      {"last(k)", {"str", "y", "y", "y", "y", "y"}},
      {"count(*) = 5 and sum(n32) > 10", {"bool", "true", "true", "true", "true", "true"}},
      // Type errors name the operator and the types.
      {"s + 1", {"ERR cannot apply '+' to str and i64"}},
      {"b * 2", {"ERR cannot apply '*' to bool and i64"}},
      {"s > 1", {"ERR cannot compare str with i64 using '>'"}},
      {"d = 1", {"ERR cannot compare date with i64 using '='"}},
      {"i and b", {"ERR 'and' needs boolean operands, got i64"}},
      {"not s", {"ERR 'not' needs boolean operands, got str"}},
      {"-s", {"ERR cannot apply unary '-' to str"}},
      {"if (i) then 1 else 2", {"ERR if condition must be boolean, got i64"}},
      {"if (b) then s else i", {"ERR incompatible types str and i64"}},
      {"sum(s)", {"ERR sum needs numbers, got str"}},
      {"median(d)", {"ERR median needs numbers, got date"}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.expected) << "expr: " << c.text;
}

TEST(ExprEval, FilterKeepsOnlyTrueRows) {
  const DataFrame f = sample();
  auto rows = [&](const std::string& text) -> std::vector<size_t> {
    auto c = compile_step_expression(text);
    EXPECT_TRUE(c.ok()) << text;
    auto r = evaluate_filter(*c.value().root, f);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : std::vector<size_t>{};
  };
  EXPECT_EQ(rows("b or null"), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(rows("not (i > 0)"), (std::vector<size_t>{1, 4}));
  EXPECT_EQ(rows("true"), (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rows("null").empty());
  EXPECT_TRUE(rows("1 = 2").empty());
  auto c = compile_step_expression("i + 1");
  EXPECT_EQ(evaluate_filter(*c.value().root, f).error().message(), "filter condition must be boolean, got i64");
}

TEST(ExprEval, PerGroupAggregates) {
  const DataFrame f = sample();
  auto groups = group_rows({f.column("k")}, f.num_rows());
  ASSERT_TRUE(groups.ok());
  // Groups in order of first appearance: x (rows 0, 2), y (rows 1, 4), null (row 3).
  EXPECT_EQ(groups.value().ids, (std::vector<uint32_t>{0, 1, 0, 2, 1}));
  auto per_group = [&](const std::string& text) -> Texts {
    auto c = compile_step_expression(text);
    if (!c.ok()) return {"COMPILE " + c.error().message()};
    auto r = evaluate_groups(*c.value().root, f, groups.value());
    if (!r.ok()) return {"ERR " + r.error().message()};
    return test::texts(*r.value());
  };
  EXPECT_EQ(per_group("count(*)"), (Texts{"2", "2", "1"}));
  EXPECT_EQ(per_group("sum(n32)"), (Texts{"4", "7", "0"}));
  EXPECT_EQ(per_group("avg(f)"), (Texts{"-0.25", "4", "0"}));
  EXPECT_EQ(per_group("min(s)"), (Texts{"b", "", "Ж"}));
  EXPECT_EQ(per_group("first(s)"), (Texts{"b", "a", "Ж"}));
  EXPECT_EQ(per_group("last(f)"), (Texts{"-2", "4", "0"}));
  EXPECT_EQ(per_group("median(n32)"), (Texts{"2", "3.5", N}));
  EXPECT_EQ(per_group("count(s) * 10 + 1"), (Texts{"11", "21", "11"}));
  EXPECT_EQ(per_group("sum(i)"), (Texts{"5", N, "9223372036854775807"}));  // -3 + min overflows
  EXPECT_EQ(per_group("max(n32) - min(n32)"), (Texts{"2", "3", N}));
  // A nested aggregate reduces over the row's own group, as the outer one does.
  EXPECT_EQ(per_group("sum(n32 - avg(n32))"), (Texts{"0", "0", "0"}));
  EXPECT_EQ(per_group("max(n32 * count(*))"), (Texts{"6", "10", N}));
  EXPECT_EQ(per_group("n32 + 1"), (Texts{"ERR column 'n32' must be inside an aggregation function"}));
}

TEST(ExprEval, FillNulls) {
  const DataFrame f = sample();
  auto fill = [&](const char* col, const Value& v) -> Texts {
    auto r = fill_nulls(f.column(col), v);
    if (!r.ok()) return {"ERR " + r.error().message()};
    Texts out{std::string(dtype_name(r.value()->dtype()))};
    for (auto& t : test::texts(*r.value())) out.push_back(t);
    return out;
  };
  EXPECT_EQ(fill("n32", Value(int64_t{0})), (Texts{"i32", "1", "2", "3", "0", "5"}));
  EXPECT_EQ(fill("n32", Value(0.5)), (Texts{"f64", "1", "2", "3", "0.5", "5"}));
  EXPECT_EQ(fill("f", Value(int64_t{7})), (Texts{"f64", "1.5", "7", "-2", "0", "4"}));
  EXPECT_EQ(fill("s", Value(std::string("?"))), (Texts{"str", "b", "a", "?", "Ж", ""}));
  EXPECT_EQ(fill("d", Value(std::string("2000-01-02"))), (Texts{"date", "2024-01-01", "2023-12-31", "2000-01-02", "2024-03-01", "1970-01-01"}));
  EXPECT_EQ(fill("b", Value()), (Texts{"bool", "true", "false", N, "true", "false"}));
  EXPECT_EQ(fill("s", Value(int64_t{1})), (Texts{"ERR fill value of type i64 does not match column type str"}));
  EXPECT_EQ(fill("n32", Value(int64_t{1} << 40)), (Texts{"ERR fill value does not convert to column type i32"}));
}

TEST(ExprEval, EmptyFrame) {
  auto f = DataFrame::make({"x"}, {make_int64_column({})});
  ASSERT_TRUE(f.ok());
  for (const char* text : {"x + 1", "sum(x)", "count(*)", "if (x > 1) then 1 else 0", "concat(x)", "min(x)"}) {
    auto c = compile_step_expression(text);
    auto r = evaluate_rows(*c.value().root, f.value());
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(r.value()->size(), 0u) << text;
  }
}

}  // namespace
}  // namespace gw::plugins
