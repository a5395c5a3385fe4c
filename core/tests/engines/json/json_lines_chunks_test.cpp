// JSON Lines read in chunks on several threads give exactly what one pass gives: the same columns,
// types, values, row count and warnings, or, when a chunk fails, the one-pass message; and columns of
// every shape the reader makes join end to end.
#include "engines/json/json_lines_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/builder.h"
#include "frame/concat.h"
#include "support/column_texts.h"

namespace gw::json {
namespace {

// The same text is read with one thread and with several, and expect_same holds the two results
// against each other, errors included. The one-thread read is the reference, so no expected table
// is spelled out for the generated inputs. Two direct calls of read_lines_in_chunks then show
// which inputs the chunked path accepts and which it hands back. The second test leaves the reader
// out and checks concat_columns on whole and sliced columns, where offsets and null marks have to
// be carried over correctly.
Result<JsonTable> read_lines(const std::string& text, size_t threads) {
  JsonReadOptions o;
  o.form = JsonForm::Lines;
  o.threads = threads;
  o.chunk_min_bytes = 64;  // small inputs are cut too
  return read_json(text, o);
}

// `rows` records; `row_text(i)` may override any of them.
template <typename Fn>
std::string lines(size_t rows, Fn&& row_text) {
  std::string out;
  for (size_t i = 0; i < rows; ++i) {
    // An empty string from row_text asks for the default record, so a case only has to spell out
    // the rows it changes.
    std::string r = row_text(i);
    if (r.empty()) {
      // The fields cover the scalar types, a list and a struct, with nulls and empty lists at
      // different periods. Row 0 is
      // {"id":0,"amount":0.5,"name":"n0","ok":false,"note":null,"tags":[],"addr":{"city":"c0","zip":null}}.
      r = "{\"id\":" + std::to_string(i) + ",\"amount\":" + std::to_string(i) + ".5,\"name\":\"n" + std::to_string(i) +
          "\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"note\":" + (i % 7 ? "\"т\\\"x\"" : "null") +
          ",\"tags\":[" + (i % 3 ? "\"a\",\"b\"" : "") + "],\"addr\":{\"city\":\"c" + std::to_string(i % 5) +
          "\",\"zip\":" + (i % 4 ? "\"1\"" : "null") + "}}";
    }
    out += r;
    // The periods 11 and 13 share no factor, so line endings and blank lines fall together in
    // varying ways and a cut can land next to either.
    out += i % 11 == 0 ? "\r\n" : "\n";
    if (i % 13 == 0) out += "\n  \n";  // blank lines are passed over
  }
  return out;
}

void expect_same(const Result<JsonTable>& one, const Result<JsonTable>& chunked, const std::string& label) {
  // This has to come first: the code below reads the error or the table of both results on the
  // strength of one.ok() alone.
  ASSERT_EQ(one.ok(), chunked.ok()) << label;
  if (!one.ok()) {
    // Equal messages mean that a line number in them counts from the start of the whole text, not
    // from the start of the chunk that failed.
    EXPECT_EQ(one.error().message(), chunked.error().message()) << label;
    return;
  }
  const DataFrame& a = one->frame;
  const DataFrame& b = chunked->frame;
  // Names are compared in order. Equal lists also mean equal column counts, which lets the loop
  // below index b by a's columns.
  ASSERT_EQ(a.names(), b.names()) << label;
  ASSERT_EQ(a.num_rows(), b.num_rows()) << label;
  for (size_t j = 0; j < a.num_columns(); ++j) {
    // The texts alone would not tell an integer 1 from the string "1", so the shapes are compared
    // as well.
    EXPECT_TRUE(same_shape(*a.column(j), *b.column(j))) << label << ": column " << a.name(j);
    EXPECT_EQ(test::texts(*a.column(j)), test::texts(*b.column(j))) << label << ": column " << a.name(j);
  }
  EXPECT_EQ(one->stats.rows, chunked->stats.rows) << label;
  EXPECT_EQ(one->stats.late_columns, chunked->stats.late_columns) << label;
  EXPECT_EQ(one->stats.widened_columns, chunked->stats.widened_columns) << label;
}

TEST(JsonLinesChunks, SameTableAsOnePass) {
  const size_t n = 3000;
  struct Case {
    std::string label;
    std::string text;
  };
  // The two has_value checks at the end pick cases by position: 0 is the uniform text and 3 the
  // one widened to float. A new case should go after these.
  const std::vector<Case> cases = {
      {"uniform records", lines(n, [](size_t) { return std::string(); })},
      {"byte-order mark", "\xEF\xBB\xBF" + lines(n, [](size_t) { return std::string(); })},
      {"key first met in the last chunk",
       lines(n, [&](size_t i) { return i == n - 5 ? std::string("{\"id\":1,\"late\":2}") : std::string(); })},
      {"int widened to float in a later chunk",
       lines(n, [&](size_t i) { return i == 2500 ? std::string("{\"id\":1.25}") : std::string(); })},
      {"widened inside the first chunk", lines(n, [&](size_t i) { return i == 150 ? std::string("{\"id\":\"x\"}") : std::string(); })},
      {"a column null in every record of a chunk",
       lines(n, [&](size_t i) { return i < 1000 ? std::string("{\"id\":1,\"v\":null}") : "{\"id\":2,\"v\":" + std::to_string(i) + "}"; })},
      {"a bad line in a later chunk",
       lines(n, [&](size_t i) { return i == 2222 ? std::string("{\"id\":") : std::string(); })},
      {"an array among the records", lines(n, [&](size_t i) { return i == 2900 ? std::string("[1]") : std::string(); })},
      {"two marks before the first line", "\xEF\xBB\xBF\xEF\xBB\xBF" + lines(n, [](size_t) { return std::string(); })},
      {"a mark at the start of a later line",
       lines(n, [&](size_t i) { return i == 1600 ? std::string("\xEF\xBB\xBF{\"id\":1}") : std::string(); })},
  };
  for (const Case& c : cases) {
    const Result<JsonTable> one = read_lines(c.text, 1);
    // Different thread counts move the cuts, so the special rows fall at different places within a
    // chunk.
    for (size_t threads : {2u, 5u, 16u}) expect_same(one, read_lines(c.text, threads), c.label);
  }
  // The chunked road itself is taken on uniform input (not the one-pass fallback).
  JsonReadOptions o;
  o.form = JsonForm::Lines;
  o.threads = 4;
  o.chunk_min_bytes = 64;
  // The comparisons above would also pass if every input fell back to one pass; this line rules
  // that out for uniform records.
  EXPECT_TRUE(read_lines_in_chunks(cases[0].text, o).has_value());
  EXPECT_FALSE(read_lines_in_chunks(cases[3].text, o).has_value()) << "types differ between chunks";
}

TEST(JsonLinesChunks, ColumnsOfEveryShapeJoin) {
  const ColumnPtr ints = make_int64_column({1, std::nullopt, 3});
  const ColumnPtr more_ints = make_int64_column({4, 5});
  const ColumnPtr strs = make_string_column({"a", std::nullopt, ""});
  const ColumnPtr more_strs = make_string_column({"дд", "e"});
  // The offsets 0, 2, 2, 3 and the validity flags make the rows [7,8], null and [9].
  const ColumnPtr list = make_list_column({0, 2, 2, 3}, make_int64_column({7, 8, 9}), {true, false, true}).value();
  const ColumnPtr struct_col =
      make_struct_column({"a", "b"}, {make_string_column({"x", "y"}), make_bool_column({true, std::nullopt})}, 2).value();
  struct Case {
    std::vector<ColumnPtr> parts;
    std::vector<std::string> expected;
  };
  // Slices take a start and a length, so slice(1, 2) of the list is null and [9]. Its elements
  // begin at child index 2, and joining must shift the offsets: followed by the whole list, the
  // children become 9, 7, 8, 9 and the offsets 0, 0, 1, 3, 3, 4. The string case holds both a null
  // and an empty string, which must not turn into each other.
  const std::vector<Case> cases = {
      {{ints, more_ints}, {"1", "<null>", "3", "4", "5"}},
      {{ints->slice(1, 2), more_ints->slice(1, 1)}, {"<null>", "3", "5"}},
      {{strs, more_strs->slice(1, 1), strs->slice(2, 1)}, {"a", "<null>", "", "e", ""}},
      {{list->slice(1, 2), list}, test::texts(*make_list_column({0, 0, 1, 3, 3, 4}, make_int64_column({9, 7, 8, 9}),
                                                               {false, true, true, false, true})
                                                 .value())},
      {{struct_col, struct_col->slice(1, 1)},
       test::texts(*make_struct_column({"a", "b"}, {make_string_column({"x", "y", "y"}),
                                                     make_bool_column({true, std::nullopt, std::nullopt})},
                                       3)
                        .value())},
      {{Column::nulls(DType::Null, 2), Column::nulls(DType::Null, 1)}, {"<null>", "<null>", "<null>"}},
  };
  for (const Case& c : cases) {
    const Result<ColumnPtr> joined = concat_columns(c.parts);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    EXPECT_EQ(test::texts(**joined), c.expected);
  }
  // Joining does not convert types: integers followed by strings are an error, so widening has to
  // be settled before the columns get here.
  const ColumnPtr mixed[] = {ints, strs};
  EXPECT_FALSE(concat_columns(mixed).ok());
}

}  // namespace
}  // namespace gw::json
