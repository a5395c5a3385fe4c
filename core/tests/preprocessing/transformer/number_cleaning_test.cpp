// Number cleaning: the per-cell cleaning and read, the digit-loss guard, the loss estimate, and the
// stage's choice of columns (reader hint, sample, dirty auto-detection) with its messages.
#include "preprocessing/transformer/number_cleaning.h"

#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::make_transformer;
using testing_tf::StageRun;
using testing_tf::texts;

const ReplacementPairs kDefaultPairs = {{" ", ""}, {",", "."}};
const ReplacementPairs kEuropeanPairs = {{".", ""}, {",", "."}};

TEST(CleanNumberText, Table) {
  struct Case {
    const char* in;
    const ReplacementPairs* pairs;
    const char* cleaned;
    std::optional<double> value;
  } cases[] = {
      {"1 234,50", &kDefaultPairs, "1234.50", 1234.5},
      {"\u00A01\u00A0234,5\u00A0", &kDefaultPairs, "1234.5", 1234.5},
      {"1\u202F000", &kDefaultPairs, "1000", 1000},
      {"1.234,56", &kDefaultPairs, "1.234.56", std::nullopt},
      {"1.234,56", &kEuropeanPairs, "1234.56", 1234.56},
      {"-7,5", &kDefaultPairs, "-7.5", -7.5},
      {"   ", &kDefaultPairs, "", std::nullopt},
      {"12abc", &kDefaultPairs, "12abc", std::nullopt},
  };
  std::string out;
  for (const auto& c : cases) {
    clean_number_text(c.in, *c.pairs, out);
    EXPECT_EQ(out, c.cleaned) << c.in;
    double v = 0;
    const bool ok = parse_clean_number(out, v);
    EXPECT_EQ(ok, c.value.has_value()) << c.in;
    if (ok && c.value) {
      EXPECT_DOUBLE_EQ(v, *c.value) << c.in;
    }
  }
}

TEST(CleanNumberText, DigitLossGuard) {
  for (const char* s : {"007", "-012", "00.5", "1234567890123456", "40702810000000001234"}) {
    EXPECT_TRUE(number_text_loses_digits(s)) << s;
  }
  for (const char* s : {"0", "0.5", "-0.25", "123456789012345", "1.500000000000000000", "1e20", "100"}) {
    EXPECT_FALSE(number_text_loses_digits(s)) << s;
  }
}

TEST(ConvertNumberColumn, ValuesErrorsAndGuard) {
  auto col = make_string_column({"1 234,50", "abc", std::nullopt, " ", "7"});
  NumberColumn r = convert_number_column(*col, kDefaultPairs);
  ASSERT_FALSE(r.loses_digits);
  const DataFrame f = frame_of({"v", "e"}, {r.values, r.errors});
  EXPECT_EQ(texts(f, "v"), (std::vector<std::string>{"1234.5", "<null>", "<null>", "<null>", "7"}));
  EXPECT_EQ(texts(f, "e"), (std::vector<std::string>{"<null>", "abc", "<null>", " ", "<null>"}));

  auto codes = make_string_column({"1", "007"});
  EXPECT_TRUE(convert_number_column(*codes, kDefaultPairs).loses_digits);
}

TEST(EstimateLoss, CountsOnlyNonBlankValuesThatBecomeNull) {
  auto sample = make_string_column({"1", "2", "3", "4", "5", "6", "7", "8", "x", "y", std::nullopt, " "});
  EXPECT_DOUBLE_EQ(*estimate_loss_percent(*sample, kDefaultPairs), 20.0);
  auto blank = make_string_column({" ", std::nullopt});
  EXPECT_FALSE(estimate_loss_percent(*blank, kDefaultPairs).has_value());
}

TEST(FloatCleaningStage, HintSampleAndOutOfRangeRule) {
  StageRun run{make_transformer("{}")};
  run.kinds = {ColumnKind::Number, ColumnKind::Number, ColumnKind::Number, ColumnKind::String};
  run.number_hints = RuleHints{0, 5, std::nullopt, std::nullopt};
  const DataFrame f = frame_of({"hinted", "bad_hint", "by_sample", "text"},
                               {make_string_column({"1 234,50", "7"}), make_string_column({"1", "2"}),
                                make_string_column({"3,5", "4"}), make_string_column({"5", "6"})});
  auto out = tf::clean_number_columns(run.context(f), f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->column("hinted")->dtype(), DType::Float64);
  EXPECT_EQ(texts(*out, "hinted"), (std::vector<std::string>{"1234.5", "7"}));
  EXPECT_EQ(texts(*out, "hinted_errors"), (std::vector<std::string>{"<null>", "<null>"}));
  EXPECT_EQ(out->column("bad_hint")->dtype(), DType::String);  // rule 5 of 1: left alone, no message
  EXPECT_EQ(out->column("by_sample")->dtype(), DType::Float64);
  EXPECT_EQ(out->column("text")->dtype(), DType::String);  // auto_detect off
  EXPECT_EQ(out->names(), (std::vector<std::string>{"hinted", "bad_hint", "by_sample", "text", "hinted_errors",
                                                    "by_sample_errors"}));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info,
                      "Column 'hinted' → Number using rule #0 (pattern: ^[\\s\\u00A0]*[\\d\\s.,]+[\\s\\u00A0]*$)"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Float cleaning complete: processed 2 columns"));
  EXPECT_EQ(testing_tf::stage_names(run.report), (std::vector<std::string>{"Transform:Float cleaning"}));
}

TEST(FloatCleaningStage, DirtyAutoDetectPicksFirstBestRule) {
  StageRun run{make_transformer(R"({"transform":{"auto_detect":true,"max_lost_values_percent":100,
      "float_rules":[{"pattern":"^\\d+$"},{"pattern":"^[\\d,]+$","replaces":{",":"."}}]}})")};
  // 10 non-blank values: 6 match rule 0 (pure digits), 6 match rule 1 too.
  const DataFrame f = frame_of({"amount"}, {make_string_column({"1", "2", "3", "4", "5", "6", "a", "b", "c", "d"})});
  auto out = tf::clean_number_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(has_log(run.report, LogLevel::Debug, "Column 'amount' auto-detected as dirty Number (matched 6/10 = 60%)"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info,
                      "Column 'amount' → Number using rule #0 (pattern: ^\\d+$) [dirty auto-detect]"));
  EXPECT_EQ(texts(*out, "amount_errors")[6], "a");
}

TEST(FloatCleaningStage, LossGuardKeepsText) {
  StageRun run{make_transformer(R"({"transform":{"max_lost_values_percent":10}})")};
  run.kinds = {ColumnKind::Number, ColumnKind::Number};
  run.number_hints = RuleHints{0, 0};
  // 10 non-blank values, 2 unreadable: estimate 20 > 10. The other column loses exactly 10 %.
  const DataFrame f = frame_of({"a", "b"}, {make_string_column({"1", "2", "3", "4", "5", "6", "7", "8", "x", "y"}),
                                            make_string_column({"1", "2", "3", "4", "5", "6", "7", "8", "9", "z"})});
  auto out = tf::clean_number_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->column("a")->dtype(), DType::String);
  EXPECT_EQ(out->column("b")->dtype(), DType::Float64);
  EXPECT_TRUE(has_log(run.report, LogLevel::Warn,
                      "Column 'a': приведение к числу обнулило бы 20.0% непустых значений (порог 10%), колонка "
                      "оставлена строковой — данные сохранены. Значения останутся как есть; чтобы всё же получить "
                      "число, поднимите transform.dirty_threshold или настройте transform.column_types"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Float cleaning: 1 column(s) left as text to avoid data loss"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Float cleaning complete: processed 1 columns"));
}

TEST(FloatCleaningStage, CodesWithLeadingZerosStayText) {
  StageRun run{make_transformer("{}")};
  run.kinds = {ColumnKind::Number};
  run.number_hints = RuleHints{0};
  // The sample looks numeric; a later value is an account code that a float would shorten.
  std::vector<std::optional<std::string>> values(150, "12");
  values.push_back("0012");
  const DataFrame f = frame_of({"code"}, {make_string_column(values)});
  auto out = tf::clean_number_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->column("code")->dtype(), DType::String);
  EXPECT_EQ(out->column("code_errors"), nullptr);
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Float cleaning: 1 column(s) left as text to avoid data loss"));
}

TEST(FloatCleaningStage, AbsurdRulePatternsMatchNothing) {
  // Patterns that the regex engine refuses (too many repetitions, too long, malformed) count as matching
  // nothing; the next usable rule is chosen.
  Json config = Json::parse(R"({"transform":{"float_rules":[{"pattern":"(a{1000}){1000}"},{"pattern":"(((("},
      {"pattern":"^\\d+$","replaces":{}}]}})");
  config["transform"]["float_rules"].insert(config["transform"]["float_rules"].begin(),
                                            Json{{"pattern", std::string(100000, 'x')}});
  StageRun run{Transformer::from_options(parse_job_options(&config).transform)};
  run.kinds = {ColumnKind::Number};
  const DataFrame f = frame_of({"n"}, {make_string_column({"12", "34"})});
  auto out = tf::clean_number_columns(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->column("n")->dtype(), DType::Float64);
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Column 'n' → Number using rule #3 (pattern: ^\\d+$)"));
}

}  // namespace
}  // namespace gw
