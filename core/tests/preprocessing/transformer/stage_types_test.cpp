// Type application stage: targets by name and number, error columns, strict mode and fills.
#include "frame/cast.h"
#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;
using testing_tf::has_log;
using testing_tf::make_transformer;
using testing_tf::StageRun;
using testing_tf::texts;

TEST(TypeApplicationStage, QtyToIntWithErrorsAndFill) {
  StageRun run{make_transformer(
      R"({"transform":{"fill_empty_values":true,"map_column_types_by_name":{"qty":" INT64 "}}})")};
  const DataFrame f = frame_of({"qty", "note"}, {make_string_column({"5", "x", std::nullopt, ""}),
                                                 make_string_column({"a", std::nullopt, "c", "d"})});
  auto out = tf::apply_column_types(run.context(f), f);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->column("qty")->dtype(), DType::Int64);
  EXPECT_EQ(texts(*out, "qty"), (std::vector<std::string>{"5", "0", "0", "0"}));
  // A present but empty text that fails to convert is recorded as an empty text.
  EXPECT_EQ(texts(*out, "qty_errors"), (std::vector<std::string>{"<null>", "x", "<null>", ""}));
  EXPECT_EQ(texts(*out, "note"), (std::vector<std::string>{"a", "", "c", "d"}));  // text filled too
  EXPECT_TRUE(has_log(run.report, LogLevel::Debug, "Column 'qty': changing type from str to i64"));
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Type application: changed 1 types, filled NULLs in 2 columns"));
}

// Casting slice by slice on several threads gives the column one cast of the whole gives, for every
// target a job can name, with nulls and values that do not convert among the rows.
TEST(TypeApplicationStage, CastInBlocksEqualsOneCast) {
  std::vector<std::optional<std::string>> words;
  std::vector<std::optional<double>> reals;
  std::vector<std::optional<int64_t>> ints;
  static const char* kTexts[] = {"12", "-3.5", "abc", "2024-02-29", "true", "0", "", "1e3", "2023-02-29", "FALSE"};
  for (size_t i = 0; i < 1000; ++i) {
    words.push_back(i % 13 == 0 ? std::nullopt : std::optional<std::string>(kTexts[i % 10]));
    const double real = i % 7 == 0 ? 1e300 : static_cast<double>(i) / 4;
    reals.push_back(i % 17 == 0 ? std::nullopt : std::optional<double>(real));
    ints.push_back(i % 19 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(i * 7919) - 3000));
  }
  const ColumnPtr sources[] = {make_string_column(words), make_float64_column(reals), make_int64_column(ints),
                               make_string_column(words)->slice(3, 990)};
  for (const ColumnPtr& source : sources) {
    for (DType target : {DType::Int64, DType::Float64, DType::Date, DType::Boolean}) {
      auto whole = cast(source, target, CastMode::Lenient);
      auto blocks = tf::lenient_cast(source, target, {16, 4});
      ASSERT_EQ(whole.ok(), blocks.ok());
      if (!whole.ok()) continue;
      ASSERT_EQ((*blocks)->dtype(), target);
      const DataFrame a = frame_of({"v"}, {*whole});
      const DataFrame b = frame_of({"v"}, {*blocks});
      EXPECT_EQ(texts(a, "v"), texts(b, "v")) << dtype_name(source->dtype()) << " -> " << dtype_name(target);
      EXPECT_EQ((*whole)->null_count(), (*blocks)->null_count());
    }
  }
}

TEST(TypeApplicationStage, StrictModeAddsNoErrorColumn) {
  StageRun run{make_transformer(
      R"({"transform":{"strict_mode":true,"fill_empty_values":true,"map_column_types_by_name":{"qty":"int"}}})")};
  const DataFrame f = frame_of({"qty"}, {make_string_column({"5", "x", std::nullopt})});
  auto out = tf::apply_column_types(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(texts(*out, "qty"), (std::vector<std::string>{"5", "0", "0"}));
  EXPECT_EQ(out->column("qty_errors"), nullptr);
}

TEST(TypeApplicationStage, LookupRules) {
  // Name entries win over number entries, even when the name entry is not a text; numbers count every
  // column (error columns included); keys are taken literally ("a/b").
  StageRun run{make_transformer(R"({"transform":{
      "map_column_types_by_name":{"a/b":"float","keep":5,"same":"str"},
      "map_column_types_by_id":{"3":"int","4":"bool","5":"date"}}})")};
  const DataFrame f = frame_of({"x_errors", "a/b", "keep", "flag", "d", "same"},
                               {make_string_column({"e"}), make_string_column({"1.5"}), make_string_column({"7"}),
                                make_string_column({"true"}), make_string_column({"2024-02-03"}),
                                make_string_column({"s"})});
  auto out = tf::apply_column_types(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->column("x_errors")->dtype(), DType::String);
  EXPECT_EQ(out->column("a/b")->dtype(), DType::Float64);
  EXPECT_EQ(out->column("keep")->dtype(), DType::String);
  EXPECT_EQ(out->column("flag")->dtype(), DType::Boolean);
  EXPECT_EQ(out->column("d")->dtype(), DType::Date);
  EXPECT_TRUE(has_log(run.report, LogLevel::Info, "Type application: changed 3 types, filled NULLs in 0 columns"));
}

TEST(TypeApplicationStage, EarlierErrorsAreKept) {
  // A number-cleaning failure already recorded for the column survives a later retyping.
  StageRun run{make_transformer(R"({"transform":{"map_column_types_by_name":{"amount":"int"}}})")};
  const DataFrame f = frame_of({"amount", "amount_errors"}, {make_float64_column({1.0, std::nullopt, 2.5}),
                                                             make_string_column({std::nullopt, "abc", std::nullopt})});
  auto out = tf::apply_column_types(run.context(f), f);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(texts(*out, "amount_errors")[1], "abc");
}

}  // namespace
}  // namespace gw
