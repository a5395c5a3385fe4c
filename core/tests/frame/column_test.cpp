// Column storage: builders with nulls, zero-copy slices, take/filter and nested columns.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/builder.h"
#include "frame/column.h"
#include "frame/concat.h"
#include "frame/dataframe.h"
#include "frame/bitmap.h"
#include "frame/value.h"
#include "frame/value_text.h"
#include "support/column_texts.h"

namespace gw {
namespace {

using test::texts;

// Covers column storage from building to reading: builders append values and nulls, finish hands
// over an immutable column, and slice, take, filter and concat derive new columns from it. Slices
// share the parent's buffers and only move the start and length, so many checks compare pointers
// or read through a non-zero start. The same operations are repeated for nested and
// dictionary-encoded columns, which must read like plain ones. Death tests at the end cover
// constructor arguments that do not fit their buffers, since those stop the process instead of
// returning an error.
TEST(ColumnBuilder, NullsAcrossByteBoundariesAndLateFirstNull) {
  // The first null comes after 13 values: the lazily built bitmap must keep those 13 valid.
  Int64ColumnBuilder b(DType::Int64);
  // Forty rows fill five bitmap bytes. The nulls fall inside a byte (13), on the first bit of one
  // (16) and on the very last bit (39).
  for (int64_t i = 0; i < 40; ++i) {
    if (i == 13 || i == 16 || i == 39) {
      b.append_null();
    } else {
      b.append(i * 10);
    }
  }
  ColumnPtr c = b.finish();
  ASSERT_EQ(c->size(), 40u);
  EXPECT_EQ(c->null_count(), 3u);
  for (size_t i = 0; i < 40; ++i) {
    const bool null = i == 13 || i == 16 || i == 39;
    EXPECT_EQ(c->is_null(i), null) << i;
    if (!null) {
      EXPECT_EQ(c->int_at(i), static_cast<int64_t>(i) * 10);
    }
  }
}

TEST(ColumnBuilder, NoNullsMeansNoBitmapAndStringsShareOneBuffer) {
  StringColumnBuilder b;
  for (int i = 0; i < 1000; ++i) b.append(std::to_string(i));
  // An empty text adds no bytes but is still a value, so the null count stays 0.
  b.append("");
  ColumnPtr c = b.finish();
  EXPECT_EQ(c->null_count(), 0u);
  EXPECT_EQ(c->string_at(999), "999");
  EXPECT_EQ(c->string_at(1000), "");
  EXPECT_FALSE(c->is_null(1000));
  // All strings live in one contiguous byte buffer addressed by offsets.
  EXPECT_EQ(c->offsets()[0], 0u);
  // The text returned is a view into the column's own buffer, so it must not outlive the column.
  EXPECT_EQ(c->string_at(10).data(), c->chars() + c->offsets()[10]);
}

TEST(ColumnBuilder, StringNullsAndEmptyAreDistinct) {
  auto c = make_string_column({"a", std::nullopt, "", "é"});
  EXPECT_EQ(c->null_count(), 1u);
  EXPECT_TRUE(c->is_null(1));
  EXPECT_FALSE(c->is_null(2));
  EXPECT_EQ(c->string_at(2), "");
  EXPECT_EQ(c->string_at(3), "é");
}

TEST(ColumnBuilder, BuilderIsReusableAfterFinish) {
  StringColumnBuilder b;
  b.append_null();
  b.append("x");
  auto first = b.finish();
  // The builder starts afresh after finish: the null from the first round must not show up in the
  // second column, nor may this append alter the first.
  b.append("y");
  auto second = b.finish();
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(second->size(), 1u);
  EXPECT_EQ(second->null_count(), 0u);
  EXPECT_EQ(second->string_at(0), "y");
  EXPECT_EQ(first->string_at(1), "x");
}

TEST(ColumnSlice, SharesBuffersAndRecountsNulls) {
  auto c = make_int64_column({1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8, 9, 10});
  auto s = c->slice(2, 5);
  ASSERT_EQ(s->size(), 5u);
  // values() already includes the slice's start, hence the distance of two elements.
  EXPECT_EQ(s->values<int64_t>(), c->values<int64_t>() + 2);  // zero copy
  // Rows 2 to 6 of the parent hold just one of its two nulls, so the count cannot be inherited.
  EXPECT_EQ(s->null_count(), 1u);
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"3", "4", "<null>", "6", "7"}));
  // A slice of a slice, and a slice with no nulls in its range.
  auto s2 = s->slice(3, 100);  // clamped
  EXPECT_EQ(s2->size(), 2u);
  EXPECT_EQ(s2->null_count(), 0u);
  EXPECT_EQ(s2->int_at(1), 7);
  // A start past the end gives an empty column, not an error.
  EXPECT_EQ(c->slice(50, 3)->size(), 0u);

  auto str = make_string_column({"aa", "b", std::nullopt, "cccc"});
  auto ss = str->slice(1, 3);
  // The bytes are not moved or trimmed; the slice still addresses them through the parent's
  // offsets.
  EXPECT_EQ(ss->chars(), str->chars());
  EXPECT_EQ(ss->string_at(0), "b");
  EXPECT_TRUE(ss->is_null(1));
  EXPECT_EQ(ss->string_at(2), "cccc");
}

TEST(ColumnTake, GathersWithNullsAndOutOfRangeIndex) {
  auto c = make_string_column({"a", std::nullopt, "ccc", "dd"});
  // Indices may repeat and come in any order. Those past the end, SIZE_MAX and 99, yield nulls;
  // with the null copied from row 1 that makes three.
  auto t = c->take({3, 1, 0, SIZE_MAX, 3, 99});
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"dd", "<null>", "a", "<null>", "dd", "<null>"}));
  EXPECT_EQ(t->null_count(), 3u);

  auto sliced = make_int64_column({10, 20, 30, 40})->slice(1, 3);
  // Indices count from the slice's first row, so 2 is the value 40 and 0 is 20.
  auto t2 = sliced->take({2, 0});
  EXPECT_EQ(texts(*t2), (std::vector<std::string>{"40", "20"}));
  EXPECT_EQ(t2->null_count(), 0u);
}

TEST(ColumnFilter, KeepsMaskedRowsForEachLayout) {
  // One byte per row, not one bit; rows 0, 2 and 3 are kept.
  const std::vector<uint8_t> mask{1, 0, 1, 1, 0};
  struct Case {
    ColumnPtr col;
    std::vector<std::string> want;
  };
  // Each row of the table has a null or an odd value among the kept rows where its layout allows.
  // Day 59 is 1 March, as January and February 1970 have 31 + 28 days.
  const Case cases[] = {
      {make_int64_column({1, 2, std::nullopt, 4, 5}), {"1", "<null>", "4"}},
      {make_float64_column({0.5, 1, 2.25, std::nullopt, 3}), {"0.5", "2.25", "<null>"}},
      {make_bool_column({true, false, false, true, true}), {"true", "false", "true"}},
      {make_date_column({0, 1, -1, 59, 60}), {"1970-01-01", "1969-12-31", "1970-03-01"}},
      {make_string_column({"x", "y", "", std::nullopt, "z"}), {"x", "", "<null>"}},
      {Column::nulls(DType::Null, 5), {"<null>", "<null>", "<null>"}},
  };
  for (const auto& c : cases) {
    auto f = c.col->filter(mask);
    EXPECT_EQ(f->dtype(), c.col->dtype());
    EXPECT_EQ(texts(*f), c.want) << dtype_name(c.col->dtype());
  }
}

TEST(ColumnNulls, EveryDtypeReadsAsNull) {
  for (DType t : {DType::Null, DType::Boolean, DType::Int8, DType::UInt64, DType::Float32, DType::String,
                  DType::Date, DType::Datetime, DType::List, DType::Struct}) {
    // Nine rows need a second bitmap byte, and row 8, read below, is the one in it.
    auto c = Column::nulls(t, 9);
    EXPECT_EQ(c->dtype(), t);
    EXPECT_EQ(c->null_count(), 9u) << dtype_name(t);
    EXPECT_TRUE(c->is_null(8));
    EXPECT_TRUE(is_null(value_at(*c, 8)));
    EXPECT_EQ(c->take({0, 3})->null_count(), 2u);
  }
}

TEST(NestedColumns, ListAndStructJsonTextSliceAndTake) {
  auto items = make_int64_column({1, 2, std::nullopt, 4});
  // Row i spans items from offset i up to offset i + 1, so four rows take five offsets. Row 1 is
  // empty (2 to 2), while row 2 covers an item but is marked null, and the null wins.
  auto list = make_list_column({0, 2, 2, 3, 4}, items, {true, true, false, true});
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(texts(**list), (std::vector<std::string>{"[1,2]", "[]", "<null>", "[4]"}));
  EXPECT_EQ(std::get<std::string>(value_at(**list, 0)), "[1,2]");
  EXPECT_EQ((*list)->list_at(0)->int_at(1), 2);
  EXPECT_EQ(texts(*(*list)->slice(1, 3)), (std::vector<std::string>{"[]", "<null>", "[4]"}));
  EXPECT_EQ(texts(*(*list)->take({3, 0})), (std::vector<std::string>{"[4]", "[1,2]"}));

  auto names = make_string_column({"a\"b", std::nullopt, "c"});
  auto nums = make_float64_column({1.5, 2, 1e20});
  // The third row is null as a whole, so its fields "c" and 1e20 do not appear, whereas a null
  // field in a valid row prints as null inside the object.
  auto st = make_struct_column({"name", "x"}, {names, nums}, 3, {true, true, false});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(texts(**st), (std::vector<std::string>{R"({"name":"a\"b","x":1.5})", R"({"name":null,"x":2})",
                                                   "<null>"}));
  auto sl = (*st)->slice(1, 2);
  EXPECT_EQ(value_text(*sl, 0), R"({"name":null,"x":2})");
  EXPECT_TRUE(sl->is_null(1));
  EXPECT_EQ(value_text(*(*st)->take({1, 0}), 1), R"({"name":"a\"b","x":1.5})");

  // A struct of a list: nesting composes.
  auto outer = make_struct_column({"l"}, {*list}, 4);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(value_text(**outer, 0), R"({"l":[1,2]})");
  EXPECT_EQ(value_text(**outer, 2), R"({"l":null})");
}

TEST(NestedColumns, InconsistentInputIsRejected) {
  auto items = make_int64_column({1, 2});
  // In order, the lists fail because the last offset passes the two items, the offsets go
  // backwards, the leading offset is absent, and there are two validity flags for one row. The
  // structs fail on a child shorter than the row count and on two names for one child.
  EXPECT_FALSE(make_list_column({0, 3}, items).ok());
  EXPECT_FALSE(make_list_column({0, 2, 1}, items).ok());
  EXPECT_FALSE(make_list_column({}, items).ok());
  EXPECT_FALSE(make_list_column({0, 1}, items, {true, false}).ok());
  EXPECT_FALSE(make_struct_column({"a"}, {items}, 3).ok());
  EXPECT_FALSE(make_struct_column({"a", "b"}, {items}, 2).ok());
}

TEST(ValueAt, TaggedValuesPerDtype) {
  EXPECT_EQ(value_at(*make_int64_column({-5}), 0), Value{int64_t{-5}});
  EXPECT_EQ(value_at(*make_bool_column({true}), 0), Value{true});
  EXPECT_EQ(value_at(*make_date_column({19000}), 0), Value{DateValue{19000}});
  EXPECT_EQ(value_at(*make_string_column({"q"}), 0), Value{std::string("q")});
  FixedColumnBuilder<uint64_t> u(DType::UInt64);
  u.append(7);
  u.append(UINT64_MAX);
  auto uc = u.finish();
  // An unsigned value that fits is tagged int64_t, and only larger ones keep uint64_t. The tag
  // counts in the comparison, so Value{uint64_t{7}} would not match.
  EXPECT_EQ(value_at(*uc, 0), Value{int64_t{7}});
  EXPECT_EQ(value_at(*uc, 1), Value{uint64_t{UINT64_MAX}});
  EXPECT_EQ(value_text(*uc, 1), "18446744073709551615");
  FixedColumnBuilder<int8_t> i8(DType::Int8);
  i8.append(-128);
  EXPECT_EQ(value_at(*i8.finish(), 0), Value{int64_t{-128}});
}

}  // namespace
}  // namespace gw

namespace gw {
namespace {

TEST(ColumnShapeDeathTest, TooSmallBuffersStopAtConstruction) {
  // This style runs the test binary again for each death check instead of carrying on in a forked
  // copy, which is more robust when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Room for exactly three 8-byte values.
  auto bytes = std::make_shared<const Buffer>(Buffer{std::vector<uint8_t>(8 * 3)});
  EXPECT_DEATH(Column(DType::Int64, 4, 0, nullptr, bytes, nullptr), "too small value buffer");
  // Three rows would fit, but they begin at row 1, so four values or 32 bytes are needed; the
  // check has to count the start as well as the length.
  EXPECT_DEATH(Column(DType::Int64, 3, 1, nullptr, bytes, nullptr), "too small value buffer");
  // Offsets say 5 bytes, chars hold none.
  std::vector<uint8_t> off(16, 0);
  // Two 8-byte offsets; on a little-endian machine this sets the second one to 5, so row 0 claims
  // bytes 0 to 5.
  off[8] = 5;
  auto offsets = std::make_shared<const Buffer>(Buffer{off});
  EXPECT_DEATH(Column(DType::String, 1, 0, nullptr, offsets, nullptr), "too small chars buffer");
  EXPECT_DEATH(FixedColumnBuilder<int32_t>(DType::Int64), "4-byte values used for dtype i64");
}


// A dictionary-encoded column over {"alpha", "", "beta"}: rows are indices, row 3 and 6 null.
ColumnPtr dictionary_column(ColumnPtr dict, std::vector<uint32_t> idx, std::vector<size_t> nulls = {}) {
  // Indices are stored as raw 4-byte integers, one per row.
  std::vector<uint8_t> bytes(idx.size() * 4);
  std::memcpy(bytes.data(), idx.data(), bytes.size());
  // Left null when no row is null, which stands for all rows valid and adds nothing to the memory
  // counts tested below.
  BufferPtr validity;
  if (!nulls.empty()) {
    // Starting from zero keeps the unused bits of the last byte clear; rows are then marked valid
    // before the listed nulls are taken out again.
    std::vector<uint8_t> bits(bitmap::bytes_for(idx.size()), 0);
    for (size_t i = 0; i < idx.size(); ++i) bitmap::set(bits.data(), i);
    for (size_t i : nulls) bitmap::clear(bits.data(), i);
    validity = std::make_shared<const Buffer>(Buffer{std::move(bits)});
  }
  return Column::dictionary_strings(idx.size(), std::move(validity),
                                    std::make_shared<const Buffer>(Buffer{std::move(bytes)}), std::move(dict));
}

TEST(DictionaryColumn, ReadsSlicesGathersAndJoinsLikeAPlainColumn) {
  const ColumnPtr dict = make_string_column({"alpha", "", "beta"});
  // Row 3's index is out of range: it is null, so never read.
  const ColumnPtr c = dictionary_column(dict, {0, 2, 1, 99, 0, 2, 0}, {3, 6});
  ASSERT_TRUE(c->is_dictionary());
  EXPECT_EQ(c->dtype(), DType::String);
  EXPECT_EQ(c->null_count(), 2u);
  const std::vector<std::string> all = {"alpha", "beta", "", "<null>", "alpha", "beta", "<null>"};
  EXPECT_EQ(texts(*c), all);
  EXPECT_EQ(c->string_at(3), "");  // a null reads empty, as in the plain layout

  const ColumnPtr s = c->slice(1, 4);
  EXPECT_TRUE(s->is_dictionary());
  // The slice points to the same dictionary object, and its row numbers apply to the indices only.
  EXPECT_EQ(s->dictionary(), dict);
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"beta", "", "<null>", "alpha"}));

  const ColumnPtr t = c->take({5, SIZE_MAX, 0, 3, 2});
  EXPECT_EQ(t->dictionary(), dict);  // only indices are gathered
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"beta", "<null>", "alpha", "<null>", ""}));
  const ColumnPtr f = c->filter({1, 0, 1, 1, 0, 1, 0});
  EXPECT_EQ(texts(*f), (std::vector<std::string>{"alpha", "", "<null>", "beta"}));

  // Parts over one dictionary stay encoded; with a plain part the join is plain. Both read the same.
  auto same = concat_columns(std::vector<ColumnPtr>{s, c->slice(5, 2)});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->dictionary(), dict);
  EXPECT_EQ(texts(**same), (std::vector<std::string>{"beta", "", "<null>", "alpha", "beta", "<null>"}));
  auto mixed = concat_columns(std::vector<ColumnPtr>{s, make_string_column({"x", std::nullopt})});
  ASSERT_TRUE(mixed.ok());
  EXPECT_FALSE((*mixed)->is_dictionary());
  EXPECT_EQ(texts(**mixed), (std::vector<std::string>{"beta", "", "<null>", "alpha", "x", "<null>"}));

  const ColumnPtr plain = plain_strings(c);
  EXPECT_FALSE(plain->is_dictionary());
  EXPECT_EQ(texts(*plain), all);
  // Null rows and the empty text take no bytes, which leaves alpha, beta, alpha, beta: 18 in all.
  // The first offset is subtracted so that the check does not assume a start at 0.
  EXPECT_EQ(plain->offsets()[7] - plain->offsets()[0], 5u + 4 + 5 + 4);
  // A column that is already plain comes back as the same object.
  EXPECT_EQ(plain_strings(dict), dict);
}

TEST(DictionaryColumn, DictionaryCountedOnceInAFrameAndNotAgainAfterAGather) {
  std::string big(100000, 'x');
  const ColumnPtr dict = make_string_column({big, "y"});
  const ColumnPtr a = dictionary_column(dict, std::vector<uint32_t>(600, 0));
  const ColumnPtr b = dictionary_column(dict, std::vector<uint32_t>(600, 1));
  // 600 indices at 4 bytes each plus the dictionary once; there is no bitmap to add.
  EXPECT_EQ(a->memory_bytes(), 600 * 4 + dict->memory_bytes());
  auto frame = DataFrame::make({"a", "b"}, {a, b});
  ASSERT_TRUE(frame.ok());
  // Two columns of 600 references to a 100 KB text: the text once, not 600 or 1200 times.
  EXPECT_EQ(frame->memory_bytes(), 2 * 600 * 4 + dict->memory_bytes());
  // Taken before the gather, so that the new frame can be measured against what this one already
  // holds.
  const auto earlier = frame->column_ids();
  const DataFrame sorted = frame->take(std::vector<size_t>{5, 4, 3});
  // Two columns of three 4-byte indices make 24 bytes; the dictionary they share with the first
  // frame is not charged again.
  EXPECT_EQ(sorted.memory_bytes_beyond(earlier), 2u * 3 * 4);
  EXPECT_EQ(test::texts(*sorted.column(0))[0], big);
}

TEST(DictionaryColumnDeathTest, IndexOutOfTheDictionaryStops) {
  const ColumnPtr dict = make_string_column({"a"});
  // Index 1 is one past the single entry and its row is valid, unlike the index of 99 accepted
  // above under a null.
  EXPECT_DEATH(dictionary_column(dict, {0, 1}), "dictionary");
  // A dictionary holding a null is refused even though no row refers to that entry: nulls belong
  // in the rows' validity.
  EXPECT_DEATH(dictionary_column(make_string_column({"a", std::nullopt}), {0}), "dictionary");
}

}  // namespace
}  // namespace gw
