// Number cleaning: the per-cell cleaning and read, the digit-loss guard, the loss estimate, the
// stage's choice of columns (reader hint, sample, dirty auto-detection) with its messages, and the
// column conversion in row blocks on several threads against the per-cell functions.
#include "preprocessing/transformer/number_cleaning.h"

#include <cmath>
#include <cstring>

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

// ---- The column conversion in blocks against the per-cell functions ---------------------------------

// What the per-cell functions make of one cell: the value, or none with the text for "_errors";
// `loses` when reading it would lose digits.
struct CellOutcome {
  std::optional<double> value;
  bool loses = false;
};
CellOutcome per_cell(std::string_view text, const ReplacementPairs& pairs) {
  std::string cleaned;
  clean_number_text(text, pairs, cleaned);
  double v = 0;
  if (!parse_clean_number(cleaned, v)) return {};
  if (number_text_loses_digits(cleaned)) return {std::nullopt, true};
  return {v};
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // -0.0 and 0.0 differ here
}

TEST(NumberColumnBlocks, SameAsPerCellForEveryRuleShape) {
  // Texts that take every road: plain ASCII digits, Unicode spaces (U+00A0, U+202F, U+2009), signs,
  // parentheses, currency signs and words, exponents, inf/nan, empty and blank texts, letters, a
  // lone '.', Cyrillic and ill-formed UTF-8. None loses digits under any of the rules below (that
  // guard has its own test), so every cell is compared.
  const std::vector<std::optional<std::string>> texts_in = {
      "1234",        "1 234,56",     "\u00A01\u00A0234,5\u00A0", "1\u202F000",   "12\u2009345.5", "-7,5",
      "+3",          "-0",           "(1 234,00)",               "$1,234.50",    "1 234 руб.",    "€ 99,90",
      "12 345,6 ₽",  "1e3",          "1,5E-2",                   "-2.5e+10",     "inf",           "-Infinity",
      "nan",         "",             "   ",                      "\t\n",         "abc",           "12abc",
      ".",           ".5",           "5.",                       "1..2",         "Сумма",         "\xC3\x28",
      "0",           "3,5",          "10.05",                    "99999999999",  "123456789,12",
      std::nullopt,  "1.234.567,89", "1'234.5",                  "--5",          "1 2 3",         "0x1A",
  };
  const ReplacementPairs kParentheses = {{"(", "-"}, {")", ""}, {" ", ""}, {",", "."}};
  const ReplacementPairs kCurrency = {{"$", ""}, {"€", ""}, {"руб.", ""}, {"₽", ""}, {",", "."}};
  const ReplacementPairs kLongTo = {{",", "00"}, {"'", ""}};
  const ReplacementPairs kMultiByteFrom = {{"12", "7"}, {",", "."}};  // can meet in a run of digits
  const ReplacementPairs kChained = {{",", "."}, {".", ""}, {"e", "E"}};
  const ReplacementPairs kEmptyFrom = {{"", "x"}, {",", "."}};
  const ReplacementPairs* rule_sets[] = {&kDefaultPairs, &kEuropeanPairs, &kParentheses, &kCurrency,
                                         &kLongTo,       &kMultiByteFrom, &kChained,     &kEmptyFrom};

  // Many rows, so small blocks on several threads meet every text at every position in a block.
  std::vector<std::optional<std::string>> cells;
  for (size_t r = 0; r < 7; ++r) cells.insert(cells.end(), texts_in.begin(), texts_in.end());
  const ColumnPtr col = make_string_column(cells);
  const ColumnPtr sliced = col->slice(5, col->size() - 9);  // offsets that do not start at zero

  for (const ReplacementPairs* pairs : rule_sets) {
    for (const ColumnPtr& source : {col, sliced}) {
      for (const tf::RowBlockOptions blocks : {tf::RowBlockOptions{8, 1}, tf::RowBlockOptions{3, 4},
                                               tf::RowBlockOptions{16, 3}, tf::RowBlockOptions{}}) {
        const NumberColumn r = convert_number_column(*source, *pairs, blocks);
        ASSERT_FALSE(r.loses_digits);
        ASSERT_EQ(r.values->size(), source->size());
        ASSERT_EQ(r.errors->size(), source->size());
        for (size_t i = 0; i < source->size(); ++i) {
          const std::string shown = source->is_null(i) ? "<null>" : std::string(source->string_at(i));
          SCOPED_TRACE("text '" + shown + "', block of " + std::to_string(blocks.block_rows));
          if (source->is_null(i)) {
            EXPECT_TRUE(r.values->is_null(i));
            EXPECT_TRUE(r.errors->is_null(i));
            continue;
          }
          const CellOutcome want = per_cell(source->string_at(i), *pairs);
          ASSERT_EQ(r.values->is_valid(i), want.value.has_value());
          if (want.value) {
            EXPECT_TRUE(same_double(r.values->double_at(i), *want.value)) << r.values->double_at(i);
            EXPECT_TRUE(r.errors->is_null(i));
          } else {
            ASSERT_TRUE(r.errors->is_valid(i));
            EXPECT_EQ(r.errors->string_at(i), source->string_at(i));
          }
        }
      }
    }
  }
}

TEST(NumberColumnBlocks, DigitLossAnywhereKeepsTheColumnText) {
  // One code with a leading zero, in the last block or the first, is enough on any number of threads.
  for (size_t at : {size_t{0}, size_t{517}, size_t{999}}) {
    std::vector<std::optional<std::string>> cells(1000, std::string("1 234,5"));
    cells[at] = "0012";
    const ColumnPtr col = make_string_column(cells);
    for (size_t threads : {1, 4}) {
      EXPECT_TRUE(convert_number_column(*col, kDefaultPairs, {64, threads}).loses_digits) << at << " " << threads;
    }
  }
}

// The plain-decimal reading gives the same doubles as the general reader on values near the edges of
// exact representation (fifteen digits, long fractions, halves that round to even).
TEST(NumberColumnBlocks, PlainDecimalsReadAsTheGeneralReaderReadsThem) {
  std::vector<std::optional<std::string>> cells;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const unsigned digits = 1 + static_cast<unsigned>(x % 15);
    std::string s = std::to_string(x % 1000000000000000ull).substr(0, digits);
    if (s.size() > 1 && s[0] == '0') s[0] = '1';
    const size_t point = static_cast<size_t>((x >> 20) % (s.size() + 1));
    if (point > 0 && point < s.size()) s.insert(point, ",");
    if ((x >> 40) & 1) s.insert(0, "-");
    cells.emplace_back(std::move(s));
  }
  const ColumnPtr col = make_string_column(cells);
  const NumberColumn r = convert_number_column(*col, kDefaultPairs, {1024, 4});
  ASSERT_FALSE(r.loses_digits);
  for (size_t i = 0; i < col->size(); ++i) {
    const CellOutcome want = per_cell(col->string_at(i), kDefaultPairs);
    ASSERT_TRUE(want.value.has_value()) << col->string_at(i);
    ASSERT_TRUE(same_double(r.values->double_at(i), *want.value)) << col->string_at(i);
  }
}

}  // namespace
}  // namespace gw
