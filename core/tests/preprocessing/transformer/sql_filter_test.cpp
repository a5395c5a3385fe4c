// The row filter: validation texts and warnings, the complexity score, the frame's table semantics
// (case-insensitive names, case-sensitive LIKE, ISO dates, 0/1 booleans, Unicode lower()), and a table
// of hostile conditions that must be refused or bounded without returning rows they should not.
#include "preprocessing/transformer/sql_filter.h"

#include <chrono>
#include <limits>
#include <thread>

#include "settings/core_settings.h"
#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::stat;
using testing_tf::StageRun;

// Restores the default core settings after a test that changes them.
class SqlFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { settings::set_core_config_for_testing(""); }
  void TearDown() override { settings::set_core_config_for_testing(""); }
};

TEST(SqlFilterText, Table) {
  SqlFilterSettings defaults;
  defaults.blocked_tokens = SqlFilterSettings::default_blocked_tokens();
  SqlFilterSettings custom = defaults;
  custom.blocked_tokens = {"DROP"};
  SqlFilterSettings regex_on = defaults;
  regex_on.allow_regex = true;
  std::string cyr;
  for (int i = 0; i < 2048; ++i) cyr += "ж";
  struct Case {
    const SqlFilterSettings* s;
    std::string condition;
    std::optional<std::string> refusal;
  } cases[] = {
      {&defaults, std::string(2049, 'a'), "Filter expression too long: 2049 > 2048 chars"},
      {&defaults, cyr, std::nullopt},  // 2048 characters, 4096 bytes
      {&defaults, "amount > 0; drop table x", "Dangerous SQL token detected: 'DROP'"},
      {&defaults, "name = 'a;b'", "Dangerous SQL token detected: ';'"},
      {&defaults, "status = 'x' or 1=1", "Dangerous SQL token detected: 'OR 1=1'"},
      {&defaults, "status = 'x' or 1 = 1", std::nullopt},
      {&custom, "dropout > 1", "Dangerous SQL token detected: 'DROP'"},
      {&custom, "a = 1; b", std::nullopt},
      {&defaults, "regex_match(name, 'a')", "Regular expressions are disabled in filters"},
      {&regex_on, "regex_match(name, 'a')", std::nullopt},
      {&defaults, "name ~  'x'", "Regular expressions are disabled in filters"},
      {&defaults, "name LIKE '%a%b%'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_filter_text(*c.s, c.condition), c.refusal) << c.condition.substr(0, 40);
}

TEST(SqlFilterText, ColumnWarnings) {
  const std::vector<std::string> cols{"amount", "status"};
  EXPECT_EQ(column_reference_warnings("col('Amount') > 5", cols),
            (std::vector<std::string>{"Unknown column in col('Amount')"}));
  EXPECT_TRUE(column_reference_warnings("x > 1 AND Amount > 5", cols).empty());
  EXPECT_EQ(column_reference_warnings("a = 1 and foo = 2", cols),
            (std::vector<std::string>{"Possible unknown column: 'foo'"}));
  EXPECT_TRUE(column_reference_warnings("a = 1 and null is null", cols).empty());
}

TEST(SqlFilterText, ComplexityScore) {
  PlanFacts f;
  f.scans = 3;
  f.selects = 1;  // two joins
  f.plan_text = std::string(1500, 'x');
  EXPECT_EQ(plan_complexity(f, ComplexityWeights{}), 20u);
  f.plan_text = std::string(2500, 'x');
  EXPECT_EQ(plan_complexity(f, ComplexityWeights{}), 25u);
  f.functions = {"abs", "sum"};
  f.aggregates = 1;
  f.subqueries = 1;
  f.sorts = 1;
  f.groupbys = 1;
  EXPECT_EQ(plan_complexity(f, ComplexityWeights{}), 25u + 2 + 5 + 2 + 3 + 5);
}

DataFrame people() {
  return frame_of({"Сумма", "Name", "d", "ts", "flag", "rowid"},
                  {make_float64_column({10.0, 20.0, std::nullopt, 5.0}),
                   make_string_column({"ABCdef", "abcdef", "ЁЛКА", "a_c"}),
                   make_date_column({19737, 19754, 19783, std::nullopt}),  // 2024-01-15, 2024-02-01, 2024-03-01
                   make_column(DType::Datetime, {DatetimeValue{1704449400000000}, Value{}, Value{}, Value{}}),
                   make_bool_column({true, false, std::nullopt, true}), make_string_column({"x", "y", "x", "y"})});
}

std::vector<size_t> rows_of(const DataFrame& f, const std::string& condition, FrameQueryOptions opt = {}) {
  auto q = FrameQuery::open(f, condition, opt);
  EXPECT_TRUE(q.ok());
  if (!q.ok()) return {};
  const Status st = (*q)->prepare(condition);
  EXPECT_TRUE(st.ok()) << condition << ": " << (st.ok() ? "" : st.error().message());
  if (!st.ok()) return {};
  auto rows = (*q)->run();
  EXPECT_TRUE(rows.ok()) << condition << ": " << (rows.ok() ? "" : rows.error().message());
  return rows.ok() ? *rows : std::vector<size_t>{};
}

TEST(FrameQuery, TableBehavesAsFiltersExpect) {
  const DataFrame f = people();
  struct Case {
    const char* condition;
    std::vector<size_t> rows;
  } cases[] = {
      {"сумма > 6", {0, 1}},                       // Cyrillic names match in any case
      {"\"СУММА\" >= 20 OR name = 'a_c'", {1, 3}},  // quoted names too
      {"NAME LIKE 'abc%'", {1}},                   // LIKE is case-sensitive
      {"name LIKE 'a\\_c' ESCAPE '\\'", {3}},
      {"name LIKE '_ЛКА'", {2}},                   // '_' is one character, not one byte
      {"lower(name) = 'ёлка'", {2}},               // Unicode-aware lower()
      {"d >= '2024-02-01'", {1, 2}},               // dates are ISO texts
      {"d = '2024-01-15'", {0}},
      {"ts = '2024-01-05 10:10:00'", {0}},
      {"flag = true", {0, 3}},                     // booleans are 0/1
      {"NOT flag", {1}},
      {"сумма IS NULL", {2}},
      {"rowid = 'x'", {0, 2}},                     // a column named rowid is that column
      {"сумма > (SELECT avg(сумма) FROM data)", {1}},
      {"name = 'abcdef' -- trailing comment", {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_of(f, c.condition), c.rows) << c.condition;
}

TEST(FrameQuery, RegexpOnlyWhenAllowed) {
  const DataFrame f = people();
  FrameQueryOptions on;
  on.allow_regex = true;
  EXPECT_EQ(rows_of(f, "name REGEXP '^[a-z]+$'", on), (std::vector<size_t>{1}));
  auto q = FrameQuery::open(f, "name REGEXP 'a'", {});
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE((*q)->prepare("name REGEXP 'a'").ok());
}

// ---- Split runs: row blocks on several connections at once --------------------------------------------

// 3,000 rows of names, amounts (every 11th null), flags, LIKE escapes and REGEXP patterns; row 700
// and row 2,500 carry a faulty escape and a faulty pattern of different kinds.
DataFrame ledger() {
  static const char* kNames[] = {"ООО Ромашка", "Иванов", "Acme", "ИП Петров", "smith", "ОАО Ёлка", "Beta7"};
  std::vector<std::optional<std::string>> names, escapes, patterns;
  std::vector<std::optional<double>> amounts;
  std::vector<std::optional<bool>> flags;
  for (size_t i = 0; i < 3000; ++i) {
    names.emplace_back(std::string(kNames[i % 7]) + " " + std::to_string(i % 13));
    amounts.push_back(i % 11 == 0 ? std::nullopt : std::optional<double>(static_cast<double>((i * 37) % 1000)));
    flags.push_back(i % 3 == 0);
    escapes.emplace_back(i == 700 ? "" : "\\");
    patterns.emplace_back(i == 700 ? "(" : i == 2500 ? "[" : "^[A-Za-z]");
  }
  return frame_of({"name", "amount", "flag", "esc", "pat"},
                  {make_string_column(names), make_float64_column(amounts), make_bool_column(flags),
                   make_string_column(escapes), make_string_column(patterns)});
}

FrameQueryOptions blocks_of(size_t block_rows, size_t threads) {
  FrameQueryOptions o;
  o.allow_regex = true;
  o.row_blocks = {block_rows, threads};
  // These runs are about SQLite's scans; the native evaluation has tests of its own.
  o.native_filter = false;
  return o;
}

// The rows, or the error text, of one run.
std::string outcome(const DataFrame& f, const std::string& condition, const FrameQueryOptions& opt,
                    bool* row_local = nullptr) {
  auto q = FrameQuery::open(f, condition, opt);
  if (!q.ok()) return "open: " + q.error().message();
  const Status st = (*q)->prepare(condition);
  if (!st.ok()) return "prepare: " + st.error().message();
  if (row_local != nullptr) *row_local = (*q)->row_local();
  auto rows = (*q)->run();
  if (!rows.ok()) return "error: " + rows.error().message();
  std::string out = std::to_string(rows->size()) + " rows:";
  for (size_t r : *rows) out += " " + std::to_string(r);
  return out;
}

TEST(FrameQueryBlocks, SameRowsAsOneScan) {
  const DataFrame f = ledger();
  struct Case {
    const char* condition;
    bool row_local;
  } cases[] = {
      {"name LIKE 'О%' AND amount > 100", true},
      {"name REGEXP '^[A-Z][a-z]+ \\d$' OR amount IS NULL", true},
      {"name REGEXP '(?i)^ооо' AND NOT flag", true},
      {"lower(name) LIKE '%ка%' OR amount BETWEEN 10 AND 20", true},
      {"name GLOB '*7' AND (flag OR amount < 500)", true},
      {"amount > (SELECT avg(amount) FROM data)", false},  // needs every row: one scan
      {"amount IN (SELECT amount FROM data WHERE name LIKE 'A%')", false},
  };
  for (const auto& c : cases) {
    const std::string single = outcome(f, c.condition, blocks_of(64, 1));
    ASSERT_EQ(single.rfind("error", 0), std::string::npos) << c.condition << ": " << single;
    ASSERT_NE(single.rfind("0 rows", 0), 0u) << c.condition;
    ASSERT_NE(single.rfind("3000 rows", 0), 0u) << c.condition;
    for (const auto& opt : {blocks_of(64, 4), blocks_of(1000, 3), blocks_of(7, 8)}) {
      bool row_local = !c.row_local;
      EXPECT_EQ(outcome(f, c.condition, opt, &row_local), single) << c.condition;
      EXPECT_EQ(row_local, c.row_local) << c.condition;
    }
  }
}

TEST(FrameQueryBlocks, ErrorOfTheFirstFailingRowAsOneScan) {
  const DataFrame f = ledger();
  for (const char* condition : {"name REGEXP pat", "name LIKE 'A%' ESCAPE esc", "amount > 5 AND name REGEXP pat"}) {
    const std::string single = outcome(f, condition, blocks_of(64, 1));
    ASSERT_EQ(single.rfind("error: ", 0), 0u) << condition << ": " << single;
    for (int repeat = 0; repeat < 5; ++repeat) {
      EXPECT_EQ(outcome(f, condition, blocks_of(64, 4)), single) << condition;
      EXPECT_EQ(outcome(f, condition, blocks_of(5, 8)), single) << condition;
    }
  }
  // The pattern of row 700 fails, not the different one of row 2,500 that a later block meets first.
  const std::string text = outcome(f, "name REGEXP pat", blocks_of(64, 4));
  EXPECT_NE(text.find("'('"), std::string::npos) << text;
  EXPECT_EQ(text.find("'['"), std::string::npos) << text;
}

// Rows the table passes over on its own (numeric terms of the top-level AND against number literals)
// are exactly those the condition rejects: the same rows as a scan that looks at every row, for floats
// with NaN, -0.0 and nulls, integers at the edges of exact doubles, booleans and texts. Conditions
// that could raise an error on a row (ESCAPE, REGEXP, abs(), concatenation) never pass over rows.
TEST(FrameQueryBlocks, RowsPassedOverAreRowsTheConditionRejects) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::optional<double>> reals;
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<bool>> flags;
  std::vector<std::optional<std::string>> names;
  const double kReals[] = {0.0, -0.0, 1000.0, 1000.5, -3.25, nan, 9007199254740992.0, 1e300, 2.5};
  const int64_t kInts[] = {0, 1, -1, 9007199254740993, std::numeric_limits<int64_t>::max(), 1000, 7};
  for (size_t i = 0; i < 2000; ++i) {
    reals.push_back(i % 10 == 9 ? std::nullopt : std::optional<double>(kReals[i % 9]));
    ints.push_back(i % 8 == 7 ? std::nullopt : std::optional<int64_t>(kInts[i % 7]));
    flags.push_back(i % 5 == 4 ? std::nullopt : std::optional<bool>(i % 3 == 0));
    names.emplace_back(i % 4 == 0 ? "Ромашка" : i % 4 == 1 ? "Ось" : i % 4 == 2 ? "О" : "Acme");
  }
  const DataFrame f = frame_of({"amount", "n", "paid", "name"},
                               {make_float64_column(reals), make_int64_column(ints), make_bool_column(flags),
                                make_string_column(names)});
  struct Case {
    const char* condition;
    bool skips;
  } cases[] = {
      {"amount > 1000 AND paid = 1 AND name LIKE 'О%'", true},
      {"amount >= 0 AND amount <= 0", true},
      {"amount = -0.0 OR n = 1", true},  // an OR is never handed to the table, but the flag holds
      {"1000 < amount AND n > 9007199254740992", true},
      {"amount < 9007199254740993 AND n = 9223372036854775807", true},
      {"n > 1.5 AND paid = 0", true},  // a float literal against integers stays SQLite's
      {"amount > 2 AND NOT (n < 1) AND lower(name) = 'ось'", true},
      {"amount BETWEEN -5 AND 1000.5 AND paid", true},
      {"amount IN (0, 2.5) AND n >= 0", true},
      {"amount > 1000 AND name LIKE 'О%' ESCAPE '!'", false},
      {"amount > 1000 AND name REGEXP '^О'", false},
      {"amount > 1000 AND abs(n) > 1", false},
      {"amount > 1000 AND name || 'x' LIKE 'Ось%'", false},
  };
  for (const auto& c : cases) {
    for (size_t threads : {1, 4}) {
      FrameQueryOptions every_row = blocks_of(64, threads);
      every_row.native_skips = false;
      const std::string want = outcome(f, c.condition, every_row);
      ASSERT_EQ(want.rfind("error", 0), std::string::npos) << c.condition << ": " << want;
      ASSERT_NE(want.rfind("2000 rows", 0), 0u) << c.condition;
      auto q = FrameQuery::open(f, c.condition, blocks_of(64, threads));
      ASSERT_TRUE(q.ok());
      ASSERT_TRUE((*q)->prepare(c.condition).ok()) << c.condition;
      EXPECT_EQ((*q)->native_skips(), c.skips) << c.condition;
      EXPECT_EQ(outcome(f, c.condition, blocks_of(64, threads)), want) << c.condition;
    }
  }
  // A long text anywhere in the frame could grow past the LIKE pattern limit: no passing over rows.
  names[3] = std::string(30000, 'x');
  const DataFrame wide = frame_of({"amount", "name"}, {make_float64_column(reals), make_string_column(names)});
  auto q = FrameQuery::open(wide, "amount > 1000 AND name LIKE 'О%'", blocks_of(64, 1));
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE((*q)->prepare("amount > 1000 AND name LIKE 'О%'").ok());
  EXPECT_FALSE((*q)->native_skips());
}

TEST_F(SqlFilterTest, ValidationOutcomes) {
  const DataFrame f = frame_of({"amount"}, {make_float64_column({1.0, 5.0})});
  ReportHandle report("s");
  auto validate = [&](const SqlFilterSettings& s, const std::string& cond) {
    FrameQueryOptions opt;
    opt.blocked_functions = s.blocked_functions;
    auto q = FrameQuery::open(f, cond, opt);
    EXPECT_TRUE(q.ok());
    return validate_sql_filter(s, cond, f, **q, report);
  };
  SqlFilterSettings s = load_sql_filter_settings();
  EXPECT_EQ(validate(s, "amount > 1"), std::nullopt);
  EXPECT_EQ(validate(s, "amount >"), "Failed to build query plan on sample (10 rows): near \")\": syntax error");
  EXPECT_EQ(validate(s, "exp(amount) > 1"), "Dangerous function in plan: 'exp' (blocked by config)");
  SqlFilterSettings none = s;
  none.blocked_functions.clear();
  EXPECT_EQ(validate(none, "exp(amount) > 1"),
            "Failed to build query plan on sample (10 rows): function 'exp' is not allowed in filters");
  SqlFilterSettings strict = s;
  strict.max_plan_complexity = 0;
  EXPECT_EQ(validate(strict, "amount > 1"), std::nullopt);
  EXPECT_EQ(validate(strict, "abs(amount) > 1"), "Query plan too complex: score 1 > 0 (config limit)");
  SqlFilterSettings off = s;
  off.enabled = false;
  EXPECT_EQ(validate(off, "amount > 0; drop"), std::nullopt);
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "SQL filter validation disabled by config"));
}

TEST_F(SqlFilterTest, SettingsComeFromCoreSettings) {
  settings::set_core_config_for_testing(R"(
[security.sql_filter]
enabled = false
max_length = 10
blocked_tokens = "drop , union"
blocked_functions = ""
timeout_ms = 250
[security.sql_filter.complexity_weights]
join = 1
)");
  const SqlFilterSettings s = load_sql_filter_settings();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.max_length, 10u);
  EXPECT_EQ(s.blocked_tokens, (std::vector<std::string>{"DROP ", "UNION"}));
  EXPECT_TRUE(s.blocked_functions.empty());
  EXPECT_EQ(s.timeout_ms, 250u);
  EXPECT_EQ(s.weights.join, 1u);
  EXPECT_EQ(s.weights.sort, 3u);
}

enum class Outcome { Applied, Rejected, ExecutionFailed, SheetFails };

struct Hostile {
  std::string name;
  std::string condition;
  Outcome outcome;
  std::string message_part;  // in the ERROR line or the sheet's error
  size_t rows_applied = 0;   // rows left when applied
  bool validation_off = false;
  int timeout_ms = 10000;
};

TEST_F(SqlFilterTest, HostileConditionsAreRefusedOrBounded) {
  constexpr size_t kRows = 400;
  std::vector<std::optional<double>> amounts;
  std::vector<std::optional<std::string>> names;
  for (size_t i = 0; i < kRows; ++i) {
    amounts.emplace_back(static_cast<double>(i));
    std::string name = "n";
    name += std::to_string(i);
    names.emplace_back(i < 3 ? std::string(1 << 20, 'a') : name);  // three 1 MB texts
  }
  const DataFrame f = frame_of({"amount", "name"}, {make_float64_column(amounts), make_string_column(names)});

  const std::vector<Hostile> cases = {
      {"union into schema", "1=1 UNION SELECT name FROM sqlite_master", Outcome::Rejected, "'UNION SELECT'"},
      {"schema table", "amount IN (SELECT rootpage FROM sqlite_master)", Outcome::Rejected,
       "is not available to filters"},
      {"table-valued pragma", "EXISTS (SELECT 1 FROM pragma_table_info('data'))", Outcome::Rejected,
       "Failed to build query plan"},
      {"recursive cte",
       "EXISTS (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)", Outcome::Rejected,
       "Dangerous function in plan: 'recursive'"},
      {"recursive cte, validation off",
       "EXISTS (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c)",
       Outcome::ExecutionFailed, "recursive queries are not allowed", 0, true},
      {"randomblob", "length(randomblob(1000000000)) > 0", Outcome::Rejected, "'randomblob' is not allowed"},
      {"load_extension", "load_extension('/tmp/x.so') IS NULL", Outcome::Rejected, "'load_extension' is not allowed"},
      {"unterminated comment", "amount > 0 /* and the rest", Outcome::Rejected, "unterminated comment"},
      {"unterminated literal", "name = 'abc", Outcome::Rejected, "unterminated string literal"},
      {"breaking out of the condition", "amount > 0) OR (1=1", Outcome::Rejected, "unbalanced parentheses"},
      {"breaking out, validation off", "1) UNION SELECT 5 FROM (SELECT 1", Outcome::ExecutionFailed,
       "unbalanced parentheses", 0, true},
      {"second statement, validation off", "1; ATTACH DATABASE ':memory:' AS x", Outcome::ExecutionFailed, "", 0,
       true},
      {"1 MB condition", "amount > 0 AND " + std::string(1 << 20, ' ') + "1", Outcome::Rejected,
       "Filter expression too long: 1048592 > 2048 chars"},
      {"1 MB condition, validation off", "amount > 0 AND " + std::string(1 << 20, ' ') + "1", Outcome::Rejected,
       "Filter expression too long: 1048592 bytes > 65536 bytes", 0, true},
      {"parameters", "amount = ?1", Outcome::Rejected, "Failed to build query plan"},
      {"deep nesting", std::string(1000, '(') + "1" + std::string(1000, ')'), Outcome::Rejected,
       "Failed to build query plan"},
      {"NUL inside the condition", std::string("amount > 1\0 OR 2 = 2", 20), Outcome::Rejected, "NUL character"},
      {"cartesian product stopped by the time limit", "amount IN (SELECT a.amount FROM data a, data b, data c)",
       Outcome::SheetFails,
       "the filter was stopped: the time budget of 200 ms for the filters of this conversion is spent", 0, false,
       200},
      {"megabyte texts against a backtracking LIKE", "name LIKE '%a%a%a%a%a%b'", Outcome::Applied, "", 0},
      {"string growth past the length limit", "length(replace(name, 'a', name)) > 0", Outcome::SheetFails,
       "string or blob too big"},
      {"ordinary condition still works", "amount >= 390 -- last ten", Outcome::Applied, "", 10},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    std::string toml = "[security.sql_filter]\ntimeout_ms = ";
    toml += std::to_string(c.timeout_ms);
    toml += c.validation_off ? "\nenabled = false\n" : "\n";
    settings::set_core_config_for_testing(toml);
    Json config = Json::object();
    config["transform"]["filter"] = c.condition;
    StageRun run{Transformer::from_options(parse_job_options(&config).transform)};
    auto out = tf::sql_filter_stage(run.context(f), f);
    const auto errors = testing_tf::logs(run.report, LogLevel::Error);
    switch (c.outcome) {
      case Outcome::Applied:
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->num_rows(), c.rows_applied);
        EXPECT_EQ(stat(run.report, "filter_applied_successfully"), 1.0);
        EXPECT_TRUE(errors.empty());
        break;
      case Outcome::Rejected:
      case Outcome::ExecutionFailed: {
        // The sheet fails (no unfiltered rows pass for filtered ones) and the report says why.
        ASSERT_FALSE(out.ok());
        const char* prefix =
            c.outcome == Outcome::Rejected ? "SQL filter REJECTED: '" : "SQL filter EXECUTION failed: '";
        EXPECT_EQ(out.error().message().rfind(prefix, 0), 0u) << out.error().message();
        EXPECT_NE(out.error().message().find(c.message_part), std::string::npos) << out.error().message();
        EXPECT_LT(out.error().message().size(), 2000u);  // a huge condition is not copied into the error
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "⚠️ " + out.error().message());
        EXPECT_EQ(stat(run.report, c.outcome == Outcome::Rejected ? "filter_rejected_by_validation"
                                                                  : "filter_execution_error"),
                  1.0);
        EXPECT_FALSE(stat(run.report, "filter_applied_successfully").has_value());
        break;
      }
      case Outcome::SheetFails:
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message().rfind("Core execution error during final collect: ", 0), 0u)
            << out.error().message();
        EXPECT_NE(out.error().message().find(c.message_part), std::string::npos) << out.error().message();
        break;
    }
  }
}

// One Transformer is one conversion: its sheets share the filter time budget. Small sheets leave it
// nearly whole; a large one spends it, and every filter after that fails before it starts.
TEST_F(SqlFilterTest, SheetsOfAConversionShareOneTimeBudget) {
  settings::set_core_config_for_testing("[security.sql_filter]\ntimeout_ms = 300\n");
  const auto sheet = [](int rows) {
    std::vector<std::optional<double>> amounts;
    for (int i = 0; i < rows; ++i) amounts.emplace_back(static_cast<double>(i));
    return frame_of({"amount"}, {make_float64_column(amounts)});
  };
  const DataFrame small = sheet(8), large = sheet(400);
  StageRun run{testing_tf::make_transformer(
      R"({"transform":{"filter":"amount IN (SELECT a.amount FROM data a, data b, data c) AND amount > 3"}})")};
  for (int i = 0; i < 20; ++i) {
    auto out = tf::sql_filter_stage(run.context(small), small);
    ASSERT_TRUE(out.ok()) << i << ": " << out.error().message();
    EXPECT_EQ(out->num_rows(), 4u);
  }
  auto stopped = tf::sql_filter_stage(run.context(large), large);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().message().find(
                "the filter was stopped: the time budget of 300 ms for the filters of this conversion is spent"),
            std::string::npos)
      << stopped.error().message();
  for (const DataFrame* f : {&small, &large}) {
    const auto start = std::chrono::steady_clock::now();
    auto out = tf::sql_filter_stage(run.context(*f), *f);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(),
              "SQL filter not run: the time budget of 300 ms for the filters of this conversion is spent");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  }
  // Another conversion (another Transformer) has a budget of its own.
  StageRun next{testing_tf::make_transformer(R"({"transform":{"filter":"amount > 3"}})")};
  EXPECT_TRUE(tf::sql_filter_stage(next.context(small), small).ok());
}

// Sheets transformed on several threads at once draw on the same budget: together they spend it once.
TEST_F(SqlFilterTest, ParallelSheetsShareTheBudget) {
  constexpr int kThreads = 4;
  settings::set_core_config_for_testing("[security.sql_filter]\ntimeout_ms = 400\n");
  std::vector<std::optional<double>> amounts;
  for (int i = 0; i < 400; ++i) amounts.emplace_back(static_cast<double>(i));
  const DataFrame large = frame_of({"amount"}, {make_float64_column(amounts)});
  const Transformer transformer =
      testing_tf::make_transformer(R"j({"transform":{"filter":"amount IN (SELECT a.amount FROM data a, data b, data c)"}})j");
  std::vector<std::chrono::steady_clock::duration> spent(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StageRun run{transformer};  // a copy: the same conversion, as every sheet's transformation has
      const auto start = std::chrono::steady_clock::now();
      auto out = tf::sql_filter_stage(run.context(large), large);
      spent[t] = std::chrono::steady_clock::now() - start;
      errors[t] = out.ok() ? "" : out.error().message();
    });
  }
  for (auto& th : threads) th.join();
  std::chrono::steady_clock::duration total{};
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(errors[t].find("the time budget of 400 ms for the filters of this conversion is spent"), std::string::npos)
        << errors[t];
    total += spent[t];
  }
  // Each thread alone would take the whole budget (4 x 400 ms = 1600 ms); shared, their times add up to
  // about one. The bound sits halfway so a loaded machine's scheduling delays cannot fail it.
  EXPECT_LT(total, std::chrono::milliseconds(1000));
}

TEST_F(SqlFilterTest, FramesWithoutRowsOrColumns) {
  const DataFrame no_rows = frame_of({"a"}, {make_float64_column({})});
  EXPECT_TRUE(rows_of(no_rows, "a > 1").empty());
  const DataFrame nothing;
  StageRun run{testing_tf::make_transformer(R"({"transform":{"filter":"1 = 1"}})")};
  auto out = tf::sql_filter_stage(run.context(nothing), nothing);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->num_columns(), 0u);
}

TEST_F(SqlFilterTest, AbsentOrEmptyFilterDoesNothing) {
  const DataFrame f = frame_of({"a"}, {make_float64_column({1.0})});
  for (const char* config : {"{}", R"({"transform":{"filter":""}})", R"({"transform":{"filter":5}})"}) {
    StageRun run{testing_tf::make_transformer(config)};
    auto out = tf::sql_filter_stage(run.context(f), f);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->num_rows(), 1u);
    EXPECT_TRUE(run.report.snapshot().logs.empty());
    EXPECT_TRUE(run.report.snapshot().stats.empty());
  }
}

}  // namespace
}  // namespace gw
