// Value-table column builders: what each value becomes by declared class (and which values are
// mismatches), date decoding, untyped columns settled by their values, unique names and the frame's
// column types (Date or Datetime by the time of day).
#include "engines/vt/frame_builder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/column_texts.h"

namespace gw::vt {
namespace {

using test::texts;
using Texts = std::vector<std::string>;

// One value pushed into a fresh builder of `cls`: the mismatch text, or the entry's text in the frame.
struct Pushed {
  // Holds the text of a value that does not fit the class. It is unset both for accepted values
  // and for those that quietly become null, and an empty string still counts as set: "" in a
  // Boolean column is a mismatch whose text is empty.
  std::optional<std::string> mismatch;
  std::string text;
};

// A null cell pointer selects the block path, where the block itself may also be null. The value
// then takes the full route of push, finish and build, so the text shows what the finished column
// holds and not the builder's inner state.
Pushed push_one(VtTypeClass cls, const VtCell* cell, const VtValueBlock* block = nullptr) {
  VtColumnBuilder b(cls, 1);
  std::optional<std::string> mismatch;
  if (cell != nullptr) {
    b.push_cell(*cell, mismatch);
  } else {
    b.push_block(block, mismatch);
  }
  std::vector<VtColumnBuilder> builders;
  builders.push_back(std::move(b));
  auto finished = vt_finish_columns(std::move(builders), {VtColumn{"c", 0, cls}}, 1);
  auto frame = vt_build_frame(std::move(finished), 1);
  EXPECT_TRUE(frame.ok());
  return {mismatch, texts(*frame->column(0))[0]};
}

TEST(VtFrameBuilder, CellsByClass) {
  const auto S = VtTypeClass::String, N = VtTypeClass::Number, B = VtTypeClass::Boolean, D = VtTypeClass::Date;
  // A String column writes whole numbers without a fraction and turns -0.0 into "0". A date number
  // is padded to fourteen digits, so 10101000000 becomes "00010101000000".
  struct Case {
    VtTypeClass cls;
    VtCell cell;
    // Number and Boolean both trim their text but treat blanks differently: blank text is a plain
    // null for Number and a mismatch for Boolean. A decimal comma is refused, not converted.
    std::optional<std::string> mismatch;
    // In a Date column, a number or a boolean is a mismatch, while a date that cannot be decoded
    // is only null: month 13, 29 February 2023, the year 1 date and the eight-digit form without a
    // time all end as "<null>" with no mismatch.
    std::string text;
  } cases[] = {
      {S, VtCell::number(3.0), {}, "3"},
      {S, VtCell::number(-0.0), {}, "0"},
      {S, VtCell::number(1e15), {}, "1000000000000000"},
      {S, VtCell::number(0.5), {}, "0.5"},
      {S, VtCell::date_number(10101000000), {}, "00010101000000"},
      {S, VtCell::boolean(true), {}, "1"},
      {S, VtCell::empty(), {}, "<null>"},
      {N, VtCell::of_text(" 12.5 "), {}, "12.5"},
      {N, VtCell::of_text("   "), {}, "<null>"},
      {N, VtCell::of_text("12,5"), "12,5", "<null>"},
      {N, VtCell::boolean(true), {}, "1"},
      {N, VtCell::date_number(20240131000000), "дата в числовой колонке", "<null>"},
      {B, VtCell::of_text(" TRUE "), {}, "true"},
      {B, VtCell::of_text(""), "", "<null>"},
      {B, VtCell::of_text("да"), "да", "<null>"},
      {B, VtCell::number(1.0), "Num(1.0)", "<null>"},
      {D, VtCell::boolean(false), "Bool(false)", "<null>"},
      {D, VtCell::number(2.5), "Num(2.5)", "<null>"},
      {D, VtCell::date_number(10101000000), {}, "<null>"},
      {D, VtCell::date_number(20241301000000), {}, "<null>"},
      {D, VtCell::of_text("31.01.2024"), {}, "<null>"},
      {D, VtCell::of_text("20240131"), {}, "<null>"},
      {D, VtCell::of_text("2024-01-31 00:00:00"), {}, "2024-01-31"},
      {D, VtCell::date_number(20230229000000), {}, "<null>"},
  };
  for (const Case& c : cases) {
    const Pushed p = push_one(c.cls, &c.cell);
    EXPECT_EQ(p.mismatch, c.mismatch) << cell_debug_text(c.cell);
    EXPECT_EQ(p.text, c.text) << cell_debug_text(c.cell);
  }
  // Mismatch messages are built from this text, so its form matters: whole numbers keep ".0", as
  // in "Num(1.0)", and very large or small ones use an exponent. A String column instead writes
  // 1e15 out in full.
  EXPECT_EQ(cell_debug_text(VtCell::number(1e16)), "Num(1e16)");
  EXPECT_EQ(cell_debug_text(VtCell::number(1e-5)), "Num(1e-5)");
  EXPECT_EQ(cell_debug_text(VtCell::date_number(20240131093000)), "Date(20240131093000)");
}

TEST(VtFrameBuilder, BlocksByClass) {
  VtValueBlock payload;
  payload.payload = "2024-01-31";
  // A payload is stricter than a cell: text that is no fourteen-digit date is reported here,
  // whereas the cell "31.01.2024" silently becomes null.
  EXPECT_EQ(push_one(VtTypeClass::Date, nullptr, &payload).mismatch, "2024-01-31");
  payload.payload = "20240131000000";
  EXPECT_EQ(push_one(VtTypeClass::Date, nullptr, &payload).text, "2024-01-31");
  VtValueBlock raw;
  raw.raw = R"({"S","a","b"})";
  // A raw block is kept word for word, braces included, in a String column. A Number column has no
  // use for it and stores null, as it does for a missing block.
  EXPECT_EQ(push_one(VtTypeClass::String, nullptr, &raw).text, R"({"S","a","b"})");
  EXPECT_EQ(push_one(VtTypeClass::Number, nullptr, &raw).text, "<null>");
  EXPECT_EQ(push_one(VtTypeClass::Number, nullptr, nullptr).text, "<null>");
}

TEST(VtFrameBuilder, DateDecoding) {
  // As a number, the date 0001-01-01 loses its leading zeros and has only eleven digits. It
  // decodes to nothing, just like the full text form at the end of this test.
  EXPECT_EQ(vt_decode_date_number(10101000000), std::nullopt);
  // The digits are read in groups: 2024, 01, 31, 09, 30, 00.
  EXPECT_EQ(vt_decode_date_number(20240131093000), (VtDateTime{2024, 1, 31, 9, 30, 0}));
  EXPECT_EQ(vt_decode_date_text("2024-01-31 09:30:00"), (VtDateTime{2024, 1, 31, 9, 30, 0}));
  EXPECT_EQ(vt_decode_date_text("31.01.2024"), std::nullopt);
  EXPECT_EQ(vt_decode_date_text("00010101000000"), std::nullopt);
}

// Builds a frame from text values, with nullopt for an empty cell. Without given names the columns
// are called c0, c1 and so on. Mismatches are dropped, since these tests look only at the
// resulting columns.
DataFrame build(std::vector<std::pair<VtTypeClass, std::vector<std::optional<std::string>>>> cols,
                std::vector<std::string> names = {}) {
  std::vector<VtColumnBuilder> builders;
  std::vector<VtColumn> decl;
  size_t rows = 0;
  for (size_t i = 0; i < cols.size(); ++i) {
    VtColumnBuilder b(cols[i].first, 0);
    std::optional<std::string> mismatch;
    for (const auto& v : cols[i].second) {
      if (v) {
        b.push_cell(VtCell::of_text(*v), mismatch);
      } else {
        b.push_cell(VtCell::empty(), mismatch);
      }
    }
    // The longest column sets the row count; shorter ones are filled up with nulls when the
    // columns are finished.
    rows = std::max(rows, cols[i].second.size());
    builders.push_back(std::move(b));
    // Declarations and builders are matched by position, so both lists must grow together.
    decl.push_back(VtColumn{names.empty() ? "c" + std::to_string(i) : names[i], i, cols[i].first});
  }
  auto frame = vt_build_frame(vt_finish_columns(std::move(builders), std::move(decl), rows), rows);
  EXPECT_TRUE(frame.ok()) << frame.error().message();
  return frame.ok() ? *frame : DataFrame();
}

TEST(VtFrameBuilder, UntypedColumnsTakeAClassFromTheirValues) {
  const auto U = VtTypeClass::Untyped;
  const DataFrame f = build({{U, {"1", " 2 ", "3.5"}},
                             {U, {"1", "", std::nullopt}},
                             {U, {"0", "1", std::nullopt}},
                             {U, {"0", "true", "FALSE"}},
                             {U, {"NaN", "1", std::nullopt}},
                             {U, {std::nullopt, std::nullopt, std::nullopt}}});
  // Numbers are tried first, with surrounding spaces ignored.
  EXPECT_EQ(f.column(0)->dtype(), DType::Float64);
  EXPECT_EQ(texts(*f.column(0)), (Texts{"1", "2", "3.5"}));
  // An empty text is a value, unlike a null. It is neither a number nor a boolean, so the whole
  // column stays text.
  EXPECT_EQ(f.column(1)->dtype(), DType::String);
  // Zeros and ones alone count as numbers, and the null has no say.
  EXPECT_EQ(f.column(2)->dtype(), DType::Float64);
  // One "true" rules out numbers, and then "0" is read as false. Letter case does not matter.
  EXPECT_EQ(f.column(3)->dtype(), DType::Boolean);
  EXPECT_EQ(texts(*f.column(3)), (Texts{"false", "true", "false"}));
  EXPECT_EQ(f.column(4)->dtype(), DType::Float64);
  // "NaN" is accepted as a number and stored as a real NaN, not as a null.
  EXPECT_TRUE(std::isnan(f.column(4)->double_at(0)));
  // With no values to judge by, the column falls back to String.
  EXPECT_EQ(f.column(5)->dtype(), DType::String);
}

TEST(VtFrameBuilder, DateColumnsAndNames) {
  const auto D = VtTypeClass::Date, S = VtTypeClass::String;
  const DataFrame dates = build({{D, {"20240131000000", "20240201000000"}},
                                 {D, {"20240131000000", "20240202000001"}},
                                 {D, {"19691231000000", "20240131093000"}}});
  EXPECT_EQ(dates.column(0)->dtype(), DType::Date);
  // Date columns store days since 1970-01-01: 19723 for 1 January 2024, plus 30.
  EXPECT_EQ(dates.column(0)->int_at(0), 19753);
  // A single second past midnight in one row makes the whole column Datetime, so the midnight
  // value above it gains a time as well.
  EXPECT_EQ(dates.column(1)->dtype(), DType::Datetime);
  EXPECT_EQ(texts(*dates.column(1)), (Texts{"2024-01-31T00:00:00", "2024-02-02T00:00:01"}));
  // 19753 days and 34200 seconds for 09:30 give 1706693400 seconds. The 1969 value in the same
  // column shows that dates before 1970 are accepted.
  EXPECT_EQ(dates.column(2)->int_at(1), int64_t{1706693400000});  // milliseconds
  EXPECT_EQ(dates.column(2)->datetime().unit, DatetimeUnit::Millis);
  // Hour 25 makes the column Datetime and is null itself.
  EXPECT_EQ(texts(*build({{D, {"20240131250000"}}}).column(0)), (Texts{"<null>"}));
  EXPECT_EQ(build({{D, {"20240131250000"}}}).column(0)->dtype(), DType::Datetime);

  const DataFrame named = build({{S, {"x"}}, {S, {"y"}}, {S, {"z"}}}, {"Сумма", "Сумма", "Сумма"});
  // The first of several equal names stays as it is, and later ones get a number starting at 2.
  EXPECT_EQ(named.names(), (std::vector<std::string>{"Сумма", "Сумма_2", "Сумма_3"}));

  // Rows filled up with nulls, or cut, to the declared count.
  std::vector<VtColumnBuilder> short_one;
  // Nothing is pushed into this builder, so both declared rows have to come from the filling.
  short_one.emplace_back(S, 0);
  auto padded = vt_build_frame(vt_finish_columns(std::move(short_one), {VtColumn{"a", 0, S}}, 2), 2);
  EXPECT_EQ(texts(*padded->column(0)), (Texts{"<null>", "<null>"}));

  // The second "a" is renamed to "a_2", which the third column already bears. The new name is not
  // changed again, so the frame cannot be assembled and the caller gets an error.
  std::vector<VtColumnBuilder> clash;
  for (int i = 0; i < 3; ++i) clash.emplace_back(S, 0);
  auto failed = vt_build_frame(
      vt_finish_columns(std::move(clash), {VtColumn{"a", 0, S}, VtColumn{"a", 1, S}, VtColumn{"a_2", 2, S}}, 0), 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("VT: не удалось собрать таблицу: ", 0), 0u) << failed.error().message();
}

}  // namespace
}  // namespace gw::vt
