// Every step kind over a small sheet: results, the stable sort with nulls last, groups in order of
// first appearance, the transform operations in their fixed order, the step errors with their exact
// wrapped texts, and the INFO lines of a plugin run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/builder.h"
#include "plugins/steps.h"
#include "support/column_texts.h"
#include "util/run_context.h"

namespace gw::plugins {
namespace {

using Texts = std::vector<std::string>;
const std::string N = "<null>";

// The rows hold the edge cases the tests need: c has no amount, d has neither city nor price, and
// b and e agree in everything but name, so only their incoming order separates them in a sort.
DataFrame sheet() {
  auto f = DataFrame::make({"name", "city", "amount", "price"},
                           {make_string_column({"a", "b", "c", "d", "e", "f"}),
                            make_string_column({"M", "S", "M", std::nullopt, "S", "M"}),
                            make_int64_column({10, 20, std::nullopt, 40, 20, 5}),
                            make_float64_column({1.5, 2.0, 3.0, std::nullopt, 2.0, 0.5})});
  return std::move(f).value();
}

// On success frame is set and error stays empty; on failure it is the other way round. logs is
// filled in both cases unless the configuration itself is refused.
struct StepRun {
  bool ok = false;
  std::string error;
  DataFrame frame;
  std::vector<std::string> logs;
};

// One plugin "transform" with the given steps (a JSON array text) over `frame`.
StepRun run_steps(const std::string& steps, DataFrame frame = sheet()) {
  const Json j = Json::parse(R"([{"name":"transform","steps":)" + steps + "}]");
  auto specs = parse_plugins_config(&j);
  StepRun r;
  if (!specs.ok()) {
    // A parser error can start with the same "plugin 'transform' step 1: " as an error of a
    // running step. The CONFIG mark keeps them apart, so a test expecting one fails on the other.
    r.error = "CONFIG " + specs.error().message();
    return r;
  }
  ReportHandle section("plugins");
  auto out = apply_plugins(std::move(frame), specs.value(), section);
  // Copied before the result is checked, so a run that stops on an error still shows how far it
  // came.
  for (const auto& e : section.snapshot().logs) r.logs.push_back(e.msg);
  if (!out.ok()) {
    r.error = out.error().message();
    return r;
  }
  r.ok = true;
  r.frame = std::move(out).value();
  return r;
}

// A missing column becomes a one-item list with its name, so the comparison fails readably instead
// of dereferencing null.
Texts col(const StepRun& r, const std::string& name) {
  const ColumnPtr c = r.frame.column(name);
  if (!c) return {"<no column " + name + ">"};
  return test::texts(*c);
}

TEST(PluginSteps, FilterSelectLimit) {
  StepRun r = run_steps(R"([{"filter":{"where":"amount > 10 or price < 1"}}])");
  ASSERT_TRUE(r.ok) << r.error;
  // Row d has a null price, yet 40 > 10 alone makes its condition true. Row c has a null amount
  // and a price of 3.0, so neither side is true and it is dropped.
  EXPECT_EQ(col(r, "name"), (Texts{"b", "d", "e", "f"}));

  r = run_steps(R"([{"select":{"columns":["price","name"]}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frame.names(), (std::vector<std::string>{"price", "name"}));

  r = run_steps(R"([{"limit":{"n":2}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(col(r, "name"), (Texts{"a", "b"}));
  // A count far beyond any row count (and beyond 32 bits) keeps every row.
  r = run_steps(R"([{"limit":{"n":4294967296}}])");
  ASSERT_TRUE(r.ok) << r.error;
  // Cut to 32 bits, 4294967296 would be 0, so this also catches a count narrowed on its way.
  EXPECT_EQ(r.frame.num_rows(), 6u);
}

TEST(PluginSteps, SortIsStableWithNullsLast) {
  StepRun r = run_steps(R"([{"sort":{"by":["city","amount"]}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(col(r, "name"), (Texts{"f", "a", "c", "b", "e", "d"}));
  r = run_steps(R"([{"sort":{"by":["city","amount"],"desc":true}}])");
  ASSERT_TRUE(r.ok) << r.error;
  // Descending turns round only the values: S leads and M runs 10, 5, but c with its null amount
  // still ends its group and d the frame. b stays before e, which simply reversing the ascending
  // result would break.
  EXPECT_EQ(col(r, "name"), (Texts{"b", "e", "a", "f", "c", "d"}));
  // desc other than the JSON true sorts ascending.
  r = run_steps(R"([{"sort":{"by":["price"],"desc":"yes"}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(col(r, "name"), (Texts{"f", "a", "b", "e", "c", "d"}));
}

TEST(PluginSteps, SortLargeColumnMatchesStableSort) {
  // Enough rows for the radix path; equal keys must keep their incoming order in both directions.
  std::vector<std::optional<double>> keys;
  std::vector<std::optional<int64_t>> ids;
  for (int64_t i = 0; i < 20000; ++i) {
    // Every seventh key is null and the rest spread over 101 values from -50.5 to 49.5, so both
    // signs and long runs of ties occur. For i = 1, 7919 % 101 is 41 and the key is -9.5.
    keys.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(static_cast<double>((i * 7919) % 101) - 50.5));
    ids.push_back(i);
  }
  auto f = DataFrame::make({"k", "id"}, {make_float64_column(keys), make_int64_column(ids)});
  for (bool desc : {false, true}) {
    StepRun r = run_steps(std::string(R"([{"sort":{"by":["k"],"desc":)") + (desc ? "true" : "false") + "}}]", f.value());
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<size_t> expected(keys.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](size_t a, size_t b) {
      // Two nulls count as equal and a null never comes before a value, whatever the direction.
      // Descending swaps the operands instead of negating the result, because a negation would
      // make equal keys less than each other and break the strict ordering std::stable_sort needs.
      if (!keys[a] || !keys[b]) return keys[a].has_value() && !keys[b].has_value();
      return desc ? *keys[b] < *keys[a] : *keys[a] < *keys[b];
    });
    const ColumnPtr got = r.frame.column("id");
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(static_cast<size_t>(got->int_at(i)), expected[i]) << "position " << i << " desc " << desc;
    }
  }
}

// A filter compares date-times as microsecond wall times of their zone, and the rows it keeps (and a
// sort's order) carry the column's own unit and zone on.
TEST(PluginSteps, DateTimesKeepTheirUnitAndZoneThroughFilterAndSort) {
  Int64ColumnBuilder b(DType::Datetime);
  b.append(1'706'693'400'123'456'789LL);  // 09:30 UTC, 12:30 at +03:00
  b.append(1'706'688'000'000'000'001LL);  // 08:00 UTC, 11:00 at +03:00
  b.append(1'706'695'200'000'000'000LL);  // 10:00 UTC, 13:00 at +03:00
  auto f = DataFrame::make({"name", "ts"}, {make_string_column({"a", "b", "c"}),
                                            b.finish()->with_datetime({DatetimeUnit::Nanos, "+03:00"})});
  ASSERT_TRUE(f.ok());
  StepRun r = run_steps(R"([{"filter":{"where":"ts > \"2024-01-31 12:00:00\""}},{"sort":{"by":["ts"],"desc":true}}])",
                        std::move(f).value());
  ASSERT_TRUE(r.ok) << r.error << "\n" << testing::PrintToString(r.logs);
  // The bound of 12:00 is passed by the wall times 12:30 and 13:00 but not by 11:00. Compared in
  // UTC, 09:30 and 10:00 would fail too and no row would be left.
  EXPECT_EQ(col(r, "name"), (Texts{"c", "a"}));
  EXPECT_EQ(r.frame.column("ts")->datetime(), (DatetimeMeta{DatetimeUnit::Nanos, "+03:00"}));
  // The digits 789 lie below a microsecond, so they show that the coarser comparison leaves the
  // stored values whole.
  EXPECT_EQ(col(r, "ts"), (Texts{"2024-01-31T13:00:00+03:00", "2024-01-31T12:30:00.123456789+03:00"}));
}

TEST(PluginSteps, AggregateGroupsInOrderOfFirstAppearance) {
  StepRun r = run_steps(
      R"([{"aggregate":{"by":["city"],"agg":["sum(amount) as total","count(*) as rows","avg(price) ","max(name)  as  last_name "]}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frame.names(), (std::vector<std::string>{"city", "total", "rows", "price", "last_name"}));
  // Rows with a null city form their own group, third because d comes after both M and S. sum
  // skips nulls, so M totals 10 + 5, while count(*) still counts row c.
  EXPECT_EQ(col(r, "city"), (Texts{"M", "S", N}));
  EXPECT_EQ(col(r, "total"), (Texts{"15", "40", "40"}));
  EXPECT_EQ(col(r, "rows"), (Texts{"3", "2", "1"}));
  // M averages 1.5, 3.0 and 0.5, which is 5 / 3. The last group has no price at all, so its
  // average is null, not 0.
  EXPECT_EQ(col(r, "price"), (Texts{"1.6666666666666667", "2", N}));
  EXPECT_EQ(col(r, "last_name"), (Texts{"f", "e", "d"}));

  // Two keys; an unaliased aggregate whose name meets a key's gets a suffix.
  r = run_steps(R"([{"aggregate":{"by":["city","amount"],"agg":["count(amount) "]}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frame.names(), (std::vector<std::string>{"city", "amount", "amount_1"}));
  // Only b and e share both keys, so six rows give five groups. A null amount is a key value of
  // its own, and count(amount) gives 0 there.
  EXPECT_EQ(col(r, "amount"), (Texts{"10", "20", N, "40", "5"}));
  EXPECT_EQ(col(r, "amount_1"), (Texts{"1", "2", "0", "1", "1"}));
}

TEST(PluginSteps, TransformOperationsRunInFixedOrder) {
  // assign always runs before drop, whatever the member order.
  for (const char* step : {R"({"transform":{"assign":[{"as":"total","expr":"amount * price"}],"drop":["total"]}})",
                           R"({"transform":{"drop":["total"],"assign":[{"as":"total","expr":"amount * price"}]}})"}) {
    StepRun r = run_steps(std::string("[") + step + "]");
    // If drop ran first, total would not exist yet and the step would fail with a missing column.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.frame.names(), (std::vector<std::string>{"name", "city", "amount", "price"}));
  }
  // Replacing a column keeps its place; later items see earlier ones; rename then cast by the new name;
  // fill last.
  StepRun r = run_steps(R"([{"transform":{
      "fill":[{"col":"qty","value":0}],
      "cast":[{"col":"qty","to":"f64"}],
      "rename":{"amount":"qty","name":"name"},
      "drop":["city"],
      "assign":[{"as":"amount","expr":"amount * 2"},{"as":"t","expr":"amount + 1"}]}}])");
  // The amounts double to 20, 40, null, 80, 40, 10 and t adds 1 to those. Then city goes, amount
  // becomes qty, qty becomes f64 and its null becomes 0. t keeps its null, as fill names only qty.
  // Renaming name to itself is allowed, unlike renaming to another existing column.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.frame.names(), (std::vector<std::string>{"name", "qty", "price", "t"}));
  EXPECT_EQ(r.frame.column("qty")->dtype(), DType::Float64);
  EXPECT_EQ(col(r, "qty"), (Texts{"20", "40", "0", "80", "40", "10"}));
  EXPECT_EQ(col(r, "t"), (Texts{"21", "41", N, "81", "41", "11"}));
}

TEST(PluginSteps, StepErrors) {
  const std::string p1 = "plugin 'transform' step 1: ";
  // "execute failed:" stands before type mismatches and a bare column beside an aggregate; unknown
  // columns and syntax errors come without it. Positions count from 0: "amount +" has 8
  // characters, so position 8 is its end and the token is None. In "sum(amount) AS total" position
  // 12 is the AS, which in capitals does not introduce an alias.
  const struct {
    const char* steps;
    std::string error;
  } cases[] = {
      {R"([{"filter":{"where":"nope > 1 and amount > 1"}}])", p1 + "column 'nope' not found (referenced in 'nope > 1 and amount > 1')"},
      {R"([{"filter":{"where":""}}])", p1 + "empty expression"},
      {R"([{"filter":{"where":"amount +"}}])", p1 + "unexpected token at position 8: None"},
      {R"([{"filter":{"where":"amount + 1"}}])", p1 + "execute failed: filter condition must be boolean, got i64"},
      {R"([{"filter":{"where":"name + 1 > 0"}}])", p1 + "execute failed: cannot apply '+' to str and i64"},
      {R"([{"sort":{"by":["amount","Amount"]}}])", p1 + "column 'Amount' not found (referenced in 'sort.by')"},
      {R"([{"select":{"columns":["x"]}}])", p1 + "column 'x' not found (referenced in 'select.columns')"},
      {R"([{"aggregate":{"by":["q"],"agg":["count(*) as n"]}}])", p1 + "column 'q' not found (referenced in 'aggregate.by')"},
      {R"([{"aggregate":{"by":["city"],"agg":["sum(amount) AS total"]}}])", p1 + "unexpected token at position 12: 'AS total'"},
      {R"([{"aggregate":{"by":["city"],"agg":["amount as x"]}}])",
       p1 + "agg spec 'amount as x' must be an aggregation function (sum, avg, min, max, median, count, first, last)"},
      {R"([{"aggregate":{"by":["city"],"agg":[" as x"]}}])",
       p1 + "agg spec ' as x' must be an aggregation function (sum, avg, min, max, median, count, first, last)"},
      {R"([{"aggregate":{"by":["city"],"agg":["summary(amount) as x"]}}])",
       p1 + "agg spec 'summary(amount) as x' must be an aggregation function (sum, avg, min, max, median, count, first, last)"},
      {R"([{"aggregate":{"by":["city"],"agg":["sum(zz) as t"]}}])", p1 + "column 'zz' not found (referenced in 'sum(zz) as t')"},
      {R"([{"aggregate":{"by":["city"],"agg":["sum(amount) + price as t"]}}])",
       p1 + "execute failed: column 'price' must be inside an aggregation function"},
      {R"([{"transform":{"rename":{"name":"city"}}}])", p1 + "rename: target column 'city' already exists"},
      {R"([{"transform":{"rename":{"amount":"qty"},"cast":[{"col":"amount","to":"f64"}]}}])",
       p1 + "column 'amount' not found (referenced in 'cast')"},
      {R"([{"transform":{"drop":["gone"]}}])", p1 + "column 'gone' not found (referenced in 'drop')"},
      {R"([{"transform":{"rename":{"gone":"x"}}}])", p1 + "column 'gone' not found (referenced in 'rename')"},
      {R"([{"transform":{"fill":[{"col":"gone","value":1}]}}])", p1 + "column 'gone' not found (referenced in 'fill')"},
      {R"([{"transform":{"fill":[{"col":"amount","value":[1,2]}]}}])", p1 + "unsupported fill value (got [1,2])"},
      {R"([{"transform":{"fill":[{"col":"amount","value":{"a":"b"}}]}}])", p1 + "unsupported fill value (got {\"a\":\"b\"})"},
      {R"([{"transform":{"fill":[{"col":"name","value":5}]}}])",
       p1 + "execute failed: fill value of type i64 does not match column type str"},
      {R"([{"transform":{"assign":[{"as":"t","expr":"SUM(amount) "}]}}])",
       p1 + "unknown function 'SUM' (allowed: concat, sum, avg, min, max, median, first, last, count, abs, coalesce, cast)"},
      {R"([{"limit":{"n":1}},{"filter":{"where":"city = 1"}}])",
       "plugin 'transform' step 2: execute failed: cannot compare str with i64 using '='"},
  };
  for (const auto& c : cases) {
    // None of the expected texts has the CONFIG mark, so these steps must get through the parser
    // and fail only when run.
    const StepRun r = run_steps(c.steps);
    EXPECT_FALSE(r.ok) << c.steps;
    EXPECT_EQ(r.error, c.error) << c.steps;
  }
  // agg alias over 128 bytes.
  const StepRun r = run_steps(R"([{"aggregate":{"by":["city"],"agg":["sum(amount) as )" + std::string(129, 'z') + "\"]}}]");
  EXPECT_EQ(r.error, p1 + "agg alias too long (129 > 128)");
}

TEST(PluginSteps, LogLinesAndStopOnError) {
  StepRun r = run_steps(R"([{"filter":{"where":"amount >= 10"}},{"transform":{"drop":["price"]}},{"limit":{"n":2}}])");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.logs, (std::vector<std::string>{"plugin 'transform': starting (3 steps)",
                                              "plugin 'transform' step 1 [filter]: ok",
                                              "plugin 'transform' step 2 [transform]: ok",
                                              "plugin 'transform' step 3 [limit]: ok",
                                              "plugin 'transform': done, 2 rows x 3 cols"}));
  r = run_steps(R"([{"sort":{"by":["name"]}},{"select":{"columns":["nope"]}},{"limit":{"n":2}}])");
  EXPECT_EQ(r.error, "plugin 'transform' step 2: column 'nope' not found (referenced in 'select.columns')");
  // The failing step writes no line of its own, and neither the third step nor the closing "done"
  // line follows.
  EXPECT_EQ(r.logs, (std::vector<std::string>{"plugin 'transform': starting (3 steps)",
                                              "plugin 'transform' step 1 [sort]: ok"}));
}

TEST(PluginSteps, PluginsRunInOrderAndEmptyListKeepsFrame) {
  const DataFrame in = sheet();
  ReportHandle section("plugins");
  auto same = apply_plugins(in, {}, section);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.value().column(0), in.column(0));  // the very same column, not a copy
  const Json j = Json::parse(R"([{"name":"transform","steps":[{"sort":{"by":["amount"],"desc":true}}]},
                                 {"name":"transform","steps":[{"limit":{"n":1}}]}])");
  auto specs = parse_plugins_config(&j);
  auto out = apply_plugins(in, specs.value(), section);
  ASSERT_TRUE(out.ok());
  // The second plugin works on the first one's result: 40 puts d on top. With limit first, a would
  // remain.
  EXPECT_EQ(test::texts(*out.value().column("name")), (Texts{"d"}));
}

// The columns a step builds count against the run's work budget; columns a step hands through
// (select, rename) cost nothing.
TEST(PluginSteps, BuiltColumnsCountAgainstTheRunsWorkBudget) {
  // The texts hold about 1.4 million bytes, well over the tight budget of 524288 set below. The
  // 40000 keys alone, at 8 bytes each, would still fit.
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<int64_t>> keys;
  for (int64_t i = 0; i < 40000; ++i) {
    texts.push_back("a text of some length for row " + std::to_string(i));
    keys.push_back((i * 7919) % 1000);
  }
  auto f = DataFrame::make({"t", "k"}, {make_string_column(texts), make_int64_column(keys)});
  ASSERT_TRUE(f.ok());
  const std::string sort = R"([{"sort":{"by":["k"]}}])";
  const std::string select = R"([{"select":{"columns":["t"]}},{"transform":{"rename":{"t":"u"}}}])";
  {
    auto ctx = std::make_shared<RunContext>(RunLimits{});
    // Work is charged to the context whose scope is open, so the scope must stand before run_steps
    // is called.
    RunScope run(ctx);
    StepRun r = run_steps(sort, f.value());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(ctx->work_used(), r.frame.memory_bytes());
  }
  RunLimits tight;
  tight.work_bytes = 512 * 1024;
  {
    auto ctx = std::make_shared<RunContext>(tight);
    RunScope run(ctx);
    StepRun r = run_steps(select, f.value());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ctx->work_used(), 0u);
  }
  RunScope run(std::make_shared<RunContext>(tight));
  // An overrun arrives as an exception, not as an error in the returned result, and passes
  // straight through run_steps. The line after the call is reached only if nothing was thrown.
  try {
    (void)run_steps(sort, f.value());
    ADD_FAILURE() << "the sort passed its budget";
  } catch (const RunLimitExceeded& e) {
    EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << e.what();
  }
}


// A text an expression builds is charged once, as the column the step keeps: a result of N bytes
// costs N (and the column's offsets), not 2N. Dictionary-encoded inputs gathered by a sort cost only
// their indices, their dictionary being held already.
TEST(PluginSteps, ExpressionResultsAreChargedOnce) {
  std::vector<std::optional<std::string>> texts(1000, std::string(1000, 'x'));
  auto f = DataFrame::make({"t"}, {make_string_column(texts)});
  ASSERT_TRUE(f.ok());
  auto ctx = std::make_shared<RunContext>(RunLimits{});
  RunScope run(ctx);
  // The J delimiter is needed because the expression ends in a parenthesis followed by a quote,
  // which would close a plain raw string.
  StepRun r = run_steps(R"J([{"transform":{"assign":[{"as":"u","expr":"concat(t, t)"}]}}])J", f.value());
  ASSERT_TRUE(r.ok) << r.error;
  const uint64_t n = 1000 * 2000;  // bytes of the results
  EXPECT_GE(ctx->work_used(), n);
  // The allowance is 8008 bytes for the offsets plus 4096 for small extras, 2012104 in all.
  // Charging the texts twice would come to at least 4000000.
  EXPECT_LE(ctx->work_used(), n + 1001 * sizeof(uint64_t) + 4096);

  const ColumnPtr dict = make_string_column({std::string(1 << 20, 'd'), "e"});
  // Four zero bytes per row make an index of 0, so all 1000 rows share the one entry of 1 MiB.
  std::vector<uint8_t> idx(1000 * 4, 0);
  std::vector<std::optional<int64_t>> keys;
  for (int64_t i = 0; i < 1000; ++i) keys.push_back(i % 7);
  auto g = DataFrame::make({"d", "k"}, {Column::dictionary_strings(1000, nullptr, std::make_shared<const Buffer>(Buffer{idx}), dict),
                                        make_int64_column(keys)});
  ASSERT_TRUE(g.ok());
  auto sorted_ctx = std::make_shared<RunContext>(RunLimits{});
  // The earlier scope is still open here; this inner one takes over, so the sort is charged to
  // sorted_ctx.
  RunScope sorted_run(sorted_ctx);
  StepRun s = run_steps(R"([{"sort":{"by":["k"],"desc":true}}])", g.value());
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_GT(sorted_ctx->work_used(), 0u);  // the sort built new columns
  // New indices take about 4000 bytes and new keys 8000, well under 65536. Copying the dictionary
  // would cost over 1048576, and writing the texts out in full about a thousand times that.
  EXPECT_LT(sorted_ctx->work_used(), uint64_t{64} << 10);
  EXPECT_TRUE(s.frame.column("d")->is_dictionary());
  EXPECT_EQ(s.frame.column("d")->string_at(999).size(), size_t{1} << 20);
}

}  // namespace
}  // namespace gw::plugins
