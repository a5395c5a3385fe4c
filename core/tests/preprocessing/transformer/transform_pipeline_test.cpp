// The whole staged transformation of one sheet: stage order and timers, the closing figures, the
// diagnostics on empty columns, errors folded into "parsing_errors", truncation, and failures.
#include "settings/core_settings.h"
#include "tf_test_util.h"
#include "util/run_context.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::has_log_containing;
using testing_tf::logs;
using testing_tf::make_transformer;
using testing_tf::stage_names;
using testing_tf::stat;
using testing_tf::texts;

// Runs one sheet through the entry point that takes type hints, with a config that gives cleaning,
// typing, renaming, filtering, truncation and error folding something to do.
TEST(TransformPipeline, EveryStageInOrderOnARealisticSheet) {
  // The keys follow the stage order. Types are applied before renaming, so the type map uses the
  // sheet's own name "Кол-во"; the filter runs after renaming, so it says "amount".
  const Transformer t = make_transformer(R"({"transform":{
      "map_column_types_by_name":{"Кол-во":"int"},
      "map_column_name_by_name":{"Сумма":"amount"},
      "filter":"amount > 0 OR amount IS NULL",
      "max_string_length":6,
      "max_lost_values_percent":50}})");
  // Each of the first three columns has one value that does not convert. That is one in four, 25
  // %, which stays under the 50 allowed by max_lost_values_percent.
  const DataFrame sheet = frame_of(
      {"Сумма", "Дата", "Кол-во", "Комментарий"},
      {make_string_column({"1 234,50", "-5", "abc", "7"}),
       make_string_column({"05.03.2024", "06.03.2024", "07.03.2024", "31.02.2024"}),
       make_string_column({"1", "2", "x", "4"}), make_string_column({"первый ряд", "b", "c", "d"})});
  ReportHandle report("sheet");
  // Kinds go by column position. "Кол-во" is declared as text, so its integers come from the type
  // map and not from number cleaning.
  const std::vector<ColumnKind> kinds{ColumnKind::Number, ColumnKind::Date, ColumnKind::String, ColumnKind::String};
  // A hint is given for the first column alone and no date hints are passed, so the format of
  // "Дата" has to be found from the sample.
  const RuleHints number_hints{0, std::nullopt, std::nullopt, std::nullopt};
  auto out = transform_with_type_hints(t, sheet, kinds, &number_hints, nullptr, report);
  ASSERT_TRUE(out.ok()) << out.error().message();

  // The list is compared as a whole, so a stage that is added, dropped or moved fails here.
  // "Total" comes last because it closes after all the others.
  EXPECT_EQ(stage_names(report),
            (std::vector<std::string>{"Transform:Sample collection", "Transform:Float cleaning",
                                      "Transform:Date detection", "Transform:Type application",
                                      "Transform:Rename columns", "Transform:SQL filter",
                                      "Transform:String truncation", "Transform:Logical plan execution",
                                      "Transform:Error consolidation", "Transform:Total"}));
  // Row 2 (-5) is filtered out; "abc" stays as a null amount with its error.
  EXPECT_EQ(out->names(), (std::vector<std::string>{"amount", "Дата", "Кол_во", "Комментарий", "parsing_errors"}));
  // The row with "abc" survives through the "amount IS NULL" half of the filter; a comparison of
  // NULL with 0 is not true in SQL and would have dropped the row together with its error.
  EXPECT_EQ(texts(*out, "amount"), (std::vector<std::string>{"1234.5", "<null>", "7"}));
  EXPECT_EQ(texts(*out, "Дата"), (std::vector<std::string>{"2024-03-05", "2024-03-07", "<null>"}));
  EXPECT_EQ(texts(*out, "Кол_во"), (std::vector<std::string>{"1", "<null>", "4"}));
  // "первый ряд" is cut to six characters, which take 12 bytes in UTF-8; a limit counted in bytes
  // would leave "пер".
  EXPECT_EQ(texts(*out, "Комментарий"), (std::vector<std::string>{"первый", "c", "d"}));
  // Truncation runs before consolidation, so the error columns are cut as well: "31.02.2024"
  // arrives as "31.02.". The keys are the names after renaming, "amount" and "Кол_во".
  EXPECT_EQ(texts(*out, "parsing_errors"),
            (std::vector<std::string>{"<null>", "{'amount': 'abc',  'Кол_во': 'x'}", "{'Дата': '31.02.'}"}));

  EXPECT_TRUE(has_log(report, LogLevel::Info, "Starting transformation with type hints from engine"));
  // The kinds are logged as numbers in column order: Number is 2, Date is 3 and String is 1.
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "Column types from engine: [2, 3, 1, 1]"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "Core transform started with type hints"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "✅ Lazy SQL filter applied: amount > 0 OR amount IS NULL"));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "Final string truncation to 6 chars"));
  // The counts are taken over the rows left by the filter, one error in each of three columns. The
  // blank at the end belongs to the message.
  EXPECT_TRUE(has_log(report, LogLevel::Warn,
                      "Consolidated 3 parsing errors from 3 columns: [\"amount:1\", \"Дата:1\", \"Кол_во:1\"] "));
  // The elapsed time differs on each run, so just the fixed beginning is compared. Sizes are rows
  // × columns: one row was filtered out and "parsing_errors" was added.
  EXPECT_TRUE(has_log_containing(report, LogLevel::Info, "[PERF] Transform: 4×4 → 3×5 rows in "));
  EXPECT_TRUE(has_log(report, LogLevel::Info, "Transformation with type hints completed"));
  EXPECT_TRUE(stat(report, "transform_rows_per_sec").has_value());
  EXPECT_TRUE(stat(report, "transform_time_ms").has_value());
  EXPECT_EQ(stat(report, "filter_applied_successfully"), 1.0);
}

// Two sheets for the diagnostics: one without any rows or kinds, and one where exactly three
// columns in ten are empty.
TEST(TransformPipeline, EmptySheetAndEmptyColumnDiagnostics) {
  const Transformer t = make_transformer("{}");
  ReportHandle report("sheet");
  const DataFrame empty = frame_of({"a", "b", "c"}, {make_string_column({}), make_string_column({}), make_string_column({})});
  auto out = transform_with_kinds(t, empty, report, {});
  ASSERT_TRUE(out.ok());
  // Missing kinds are reported as a warning; the run still succeeds.
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "Column count mismatch: DataFrame has 3 columns, engine provided 0 types"));
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "Found 3 completely empty columns in sample"));
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "CRITICAL: 100.0% of columns are EMPTY!"));
  // With no rows, neither the performance line nor the rows-per-second figure is written.
  EXPECT_FALSE(has_log_containing(report, LogLevel::Info, "[PERF]"));
  EXPECT_FALSE(stat(report, "transform_rows_per_sec").has_value());

  // Exactly 30 % empty: the count, but no CRITICAL line.
  std::vector<std::string> names;
  std::vector<ColumnPtr> cols;
  for (int i = 0; i < 10; ++i) {
    names.push_back(std::string("c").append(std::to_string(i)));
    // A column that holds nothing but nulls counts as empty, just like the columns without rows
    // above.
    cols.push_back(i < 3 ? make_string_column({std::nullopt}) : make_string_column({"v"}));
  }
  ReportHandle r2("sheet");
  // Ten kinds for ten columns, so no count mismatch gets into this report. 3 of 10 is 30.0 %,
  // which shows that the limit itself does not yet set off the CRITICAL line.
  ASSERT_TRUE(transform_with_kinds(t, frame_of(names, cols), r2, std::vector<ColumnKind>(10, ColumnKind::String)).ok());
  EXPECT_TRUE(has_log(r2, LogLevel::Warn, "Found 3 completely empty columns in sample"));
  EXPECT_FALSE(has_log_containing(r2, LogLevel::Warn, "CRITICAL"));
}

// The column does hold "1", but emptiness is judged on the sample. With a sample of no rows the
// column is reported as empty, and the transformation still succeeds.
TEST(TransformPipeline, SampleSizeZeroBehavesLikeNoRows) {
  const Transformer t = make_transformer(R"({"transform":{"sample_size":0}})");
  ReportHandle report("sheet");
  const DataFrame f = frame_of({"a"}, {make_string_column({"1"})});
  ASSERT_TRUE(transform_with_kinds(t, f, report, {ColumnKind::String}).ok());
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "Found 1 completely empty columns in sample"));
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "CRITICAL: 100.0% of columns are EMPTY!"));
}

TEST(TransformPipeline, FailureReachesCallerWithTheChain) {
  settings::set_core_config_for_testing("");
  // The filter replaces each of the 2^20 letters with the whole text of 2^20 letters. The result
  // would be 2^40 bytes, so the SQL engine refuses it while running the query, although the
  // expression itself is valid.
  const Transformer t = make_transformer(R"({"transform":{"filter":"length(replace(s, 'a', s)) > 0"}})");
  ReportHandle report("sheet");
  const DataFrame f = frame_of({"s"}, {make_string_column({std::string(1 << 20, 'a')})});
  auto out = transform_with_kinds(t, f, report, {ColumnKind::String});
  ASSERT_FALSE(out.ok());
  // Each layer puts its own context in front of the engine's text: first the pipeline, then the
  // final collect. Comparing the full message pins the order of the chain.
  EXPECT_EQ(out.error().message(),
            "Transformation pipeline failed: Core execution error during final collect: string or blob too big");
  // The stages that ran recorded their timers; the ones after the failure never started.
  const auto stages = stage_names(report);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Transform:SQL filter"), stages.end());
  // The total timer is recorded even though the run stopped early, so a failed run still shows its
  // duration.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "Transform:Total"), stages.end());
  EXPECT_EQ(std::find(stages.begin(), stages.end(), "Transform:String truncation"), stages.end());
}

// Cells and a column name of 2^20 characters go through number cleaning, date detection, fuzzy
// matching of names and truncation. Auto-detection and an anchor are switched on so that those
// matchers meet the long texts too.
TEST(TransformPipeline, MegabyteCellsAndNames) {
  const Transformer t = make_transformer(R"({"transform":{"auto_detect":true,
      "anchor_columns":{"names":["amount"]},"max_string_length":10}})");
  const std::string digits(1 << 20, '7');
  const std::string long_name(1 << 20, 'Z');
  const DataFrame f = frame_of({"n", "d", long_name},
                               {make_string_column({digits, "5"}),
                                make_string_column({"05.03.2024 " + std::string(1 << 20, 'x'), "06.03.2024"}),
                                make_string_column({std::string(1 << 20, 'y'), "b"})});
  ReportHandle report("sheet");
  auto out = transform_with_kinds(t, f, report, {ColumnKind::Number, ColumnKind::Date, ColumnKind::String});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // A million-digit "number" keeps its text; the date inside a long text is still found; the long name
  // is cleaned to 100 characters.
  EXPECT_EQ(out->column("n")->dtype(), DType::String);
  EXPECT_EQ(texts(*out, "d"), (std::vector<std::string>{"2024-03-05", "2024-03-06"}));
  EXPECT_EQ(out->name(2), std::string(100, 'Z'));
  // The column stayed text, so the limit of 10 characters applies to it and leaves ten digits.
  EXPECT_EQ(texts(*out, "n")[0], std::string(10, '7'));
}

TEST(ErrorConsolidation, FoldsRowsAndRemovesErrorColumns) {
  ReportHandle report("sheet");
  // "parsing_errors" ends like an error column but holds data here. "date_errors" has no "date"
  // column beside it and must be folded all the same.
  const DataFrame f = frame_of({"amount", "parsing_errors", "amount_errors", "date_errors"},
                               {make_float64_column({std::nullopt, 1.0, 2.0}), make_string_column({"old", "old", "old"}),
                                make_string_column({"abc", std::nullopt, std::nullopt}),
                                make_string_column({"x", std::nullopt, "y"})});
  const DataFrame out = tf::consolidate_errors(report, f);
  // The data column of that name keeps its data under a free name; the error column comes last.
  EXPECT_EQ(out.names(), (std::vector<std::string>{"amount", "parsing_errors_1", "parsing_errors"}));
  EXPECT_EQ(texts(out, "parsing_errors_1"), (std::vector<std::string>{"old", "old", "old"}));
  // Each row lists its failures under the column name without "_errors", in column order and with
  // two blanks after the comma. A row without failures is null, not an empty pair of braces.
  EXPECT_EQ(texts(out, "parsing_errors"),
            (std::vector<std::string>{"{'amount': 'abc',  'date': 'x'}", "<null>", "{'date': 'y'}"}));
  EXPECT_TRUE(has_log(report, LogLevel::Warn,
                      "Column 'parsing_errors' renamed to 'parsing_errors_1': the name belongs to the consolidated "
                      "error column"));
  // Null cells are not counted: one error for "amount" and two for "date" make three.
  EXPECT_TRUE(has_log(report, LogLevel::Warn, "Consolidated 3 parsing errors from 2 columns: [\"amount:1\", \"date:2\"] "));
  EXPECT_TRUE(has_log(report, LogLevel::Debug, "Column 'date': 2 parsing errors "));

  ReportHandle r2("sheet");
  // An error column full of nulls is removed, and no "parsing_errors" column is added in its
  // place.
  const DataFrame clean = frame_of({"a", "a_errors"}, {make_string_column({"1"}), make_string_column({std::nullopt})});
  EXPECT_EQ(tf::consolidate_errors(r2, clean).names(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(has_log(r2, LogLevel::Debug, "No actual parsing errors found, removing error columns "));

  ReportHandle r3("sheet");
  EXPECT_EQ(tf::consolidate_errors(r3, frame_of({"a"}, {make_string_column({"1"})})).names(),
            (std::vector<std::string>{"a"}));
  EXPECT_TRUE(has_log(r3, LogLevel::Debug, "No error columns found "));
}

TEST(ErrorConsolidation, DataColumnNamedLikeTheErrorColumnIsKept) {
  // A column renamed to "parsing_errors" while another column has conversion errors; "parsing_errors_1"
  // is taken too, so the data moves to the next free name.
  const Transformer t = make_transformer(
      R"({"transform":{"map_column_types_by_name":{"b":"int"},"map_column_name_by_name":{"a":"parsing_errors"}}})");
  // Renaming turns "a" into "parsing_errors", and "q" in "b" does not convert to int, so
  // consolidation needs the name that "a" has just taken.
  const DataFrame sheet = frame_of({"a", "b", "parsing_errors_1"}, {make_string_column({"x", "y"}),
                                                                    make_string_column({"1", "q"}),
                                                                    make_string_column({"k", "l"})});
  ReportHandle report("sheet");
  auto out = transform_with_kinds(t, sheet, report, {ColumnKind::String, ColumnKind::String, ColumnKind::String});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The moved data column keeps its place at the front; just its name changes. The consolidated
  // column is added at the end.
  EXPECT_EQ(out->names(), (std::vector<std::string>{"parsing_errors_2", "b", "parsing_errors_1", "parsing_errors"}));
  EXPECT_EQ(texts(*out, "parsing_errors_2"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(texts(*out, "parsing_errors_1"), (std::vector<std::string>{"k", "l"}));
  EXPECT_EQ(texts(*out, "parsing_errors"), (std::vector<std::string>{"<null>", "{'b': 'q'}"}));
  EXPECT_TRUE(has_log_containing(report, LogLevel::Warn, "renamed to 'parsing_errors_2'"));
}

TEST(StringTruncation, ByCharactersNotBytes) {
  // The three limits cover a normal cut, zero and a wrong type. Zero is a real limit that empties
  // every text, while "5" in quotes is not taken as a number and leaves the texts alone. Nulls
  // stay null in each case.
  struct Case {
    const char* config;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"transform":{"max_string_length":5}})", {"Приве", "ab", "<null>", "€€€€€"}},
      {R"({"transform":{"max_string_length":0}})", {"", "", "<null>", ""}},
      {R"({"transform":{"max_string_length":"5"}})", {"Привет, мир", "ab", "<null>", "€€€€€€"}},
  };
  // "Приве" takes 10 bytes and "€€€€€" takes 15, so a cut at five bytes would give different texts
  // and could split a character.
  const DataFrame f = frame_of({"s", "n"}, {make_string_column({"Привет, мир", "ab", std::nullopt, "€€€€€€"}),
                                            make_float64_column({1.0, 2.0, 3.0, 4.0})});
  for (const auto& c : cases) {
    testing_tf::StageRun run{make_transformer(c.config)};
    auto out = tf::truncate_strings_stage(run.context(f), f);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(texts(*out, "s"), c.expected) << c.config;
  }
  // No text columns: no message.
  testing_tf::StageRun run{make_transformer(R"({"transform":{"max_string_length":5}})")};
  const DataFrame numbers = frame_of({"n"}, {make_float64_column({1.0})});
  ASSERT_TRUE(tf::truncate_strings_stage(run.context(numbers), numbers).ok());
  EXPECT_TRUE(logs(run.report, LogLevel::Info).empty());
}

// A large column is looked at in row blocks on several threads: one long value in the last block is
// still found and cut, and a column of values that are long in bytes but not in characters is kept as
// it is (the same column, not a copy).
TEST(StringTruncation, LargeColumnsByBlocks) {
  const size_t rows = 200000;
  std::vector<std::optional<std::string>> cut(rows, std::string("Ёлка"));
  std::vector<std::optional<std::string>> kept(rows, std::string("Ёлки-палки"));  // 10 characters, 19 bytes
  // The long value sits in the second to last row and the null near the start, so the change and
  // the row that must stay null are far apart.
  cut[rows - 2] = "Новогодняя ёлка";
  cut[7] = std::nullopt;
  const DataFrame f = frame_of({"cut", "kept"}, {make_string_column(cut), make_string_column(kept)});
  testing_tf::StageRun run{make_transformer(R"({"transform":{"max_string_length":10}})")};
  auto out = tf::truncate_strings_stage(run.context(f), f);
  ASSERT_TRUE(out.ok());
  const ColumnPtr c = out->column("cut");
  EXPECT_EQ(c->string_at(rows - 2), "Новогодняя");
  // The row after the cut one must keep its value, which would show a shift in the rebuilt column.
  EXPECT_EQ(c->string_at(rows - 1), "Ёлка");
  EXPECT_TRUE(c->is_null(7));
  // Compares the pointers, not the contents: a column with nothing to cut must be passed on
  // without being rebuilt.
  EXPECT_EQ(out->column("kept").get(), f.column("kept").get());
}

// A stage that builds columns (a cast to text here) charges them to the run's work budget; past the
// budget the transformation stops with the budget's text.
TEST(TransformPipeline, BuiltColumnsCountAgainstTheRunsWorkBudget) {
  const Transformer t = make_transformer(R"({"transform":{"map_column_types_by_name":{"n":"string"}}})");
  std::vector<std::optional<int64_t>> values;
  // The values grow to 59999 * 7919 = 475132081, so most of them become texts of nine digits.
  for (int64_t i = 0; i < 60000; ++i) values.push_back(i * 7919);
  const DataFrame f = frame_of({"n"}, {make_int64_column(values)});
  {
    // The first run has default limits and its own block, so its RunScope ends before the second
    // one begins.
    auto ctx = std::make_shared<RunContext>(RunLimits{});
    RunScope run(ctx);
    ReportHandle report("sheet");
    auto out = transform_with_kinds(t, f, report, {ColumnKind::Number});
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->column("n")->dtype(), DType::String);
    // The work charged must cover at least the text column the cast built; other stages may add to
    // it.
    EXPECT_GE(ctx->work_used(), out->column("n")->memory_bytes());
  }
  RunLimits tight;
  // 256 KiB is 262144 bytes. The 47372 values with nine digits already need 426348 bytes as text,
  // so the cast cannot fit.
  tight.work_bytes = 256 * 1024;
  RunScope run(std::make_shared<RunContext>(tight));
  ReportHandle report("sheet");
  // Passing the budget arrives as an exception and not as a failed result, so a normal return has
  // to be marked as a failure by hand.
  try {
    (void)transform_with_kinds(t, f, report, {ColumnKind::Number});
    ADD_FAILURE() << "the transformation passed its budget";
  } catch (const RunLimitExceeded& e) {
    EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace gw
