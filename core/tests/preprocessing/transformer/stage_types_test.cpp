// Type application stage: targets by name and number, error columns, strict mode and fills.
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
