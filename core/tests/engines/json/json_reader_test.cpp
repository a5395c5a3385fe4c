// The JSON reader: column sets and types, nested values as List/Struct columns, the two input forms,
// late keys and widened types after the inference window, and clean failures on bad or hostile input.
#include "engines/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/column_texts.h"
#include "util/run_context.h"

namespace gw::json {
namespace {

using test::texts;
using Texts = std::vector<std::string>;

// Small literal texts go through read_json, and the tests check the column types, the cells as
// text, and the statistics on late and widened columns. Tests of good input go through this
// helper, which records a failure and returns an empty table, since a gtest ASSERT cannot leave a
// function that returns a value. Tests of refused input call read_json themselves and look at the
// message. The last test also installs a RunContext around the read, because the work budget is
// charged to the current run and going over it throws instead of returning an error.
JsonTable read_ok(std::string_view text, JsonForm form = JsonForm::Document) {
  JsonReadOptions o;
  o.form = form;
  auto r = read_json(text, o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : JsonTable{};
}

TEST(JsonReader, ScalarColumnsTakeTheirTypesFromTheRecords) {
  const JsonTable t = read_ok(R"([
    {"id": 1, "price": 2.5, "ok": true, "name": "a", "mix": 1, "none": null, "num": 1},
    {"id": 2, "price": 3,   "ok": false, "name": "b\"q", "mix": "x", "num": 2.25},
    {"name": "c", "id": -7, "extra": [1]}
  ])");
  const DataFrame& f = t.frame;
  ASSERT_EQ(f.num_rows(), 3u);
  // Columns stand in the order in which their keys are first met, so "extra" comes last, and the
  // third record's own order, name before id, changes nothing.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"id", "price", "ok", "name", "mix", "none", "num", "extra"}));
  EXPECT_EQ(f.column(0)->dtype(), DType::Int64);
  EXPECT_EQ(texts(*f.column(0)), (Texts{"1", "2", "-7"}));
  // One fraction is enough to make the column Float64; the 3 written without a point is then a
  // float that prints as "3".
  EXPECT_EQ(f.column(1)->dtype(), DType::Float64);
  EXPECT_EQ(texts(*f.column(1)), (Texts{"2.5", "3", "<null>"}));
  EXPECT_EQ(f.column(2)->dtype(), DType::Boolean);
  EXPECT_EQ(texts(*f.column(2)), (Texts{"true", "false", "<null>"}));
  EXPECT_EQ(texts(*f.column(3)), (Texts{"a", "b\"q", "c"}));
  // A number and a text in one column: text, the number keeping its JSON text.
  EXPECT_EQ(f.column(4)->dtype(), DType::String);
  EXPECT_EQ(texts(*f.column(4)), (Texts{"1", "x", "<null>"}));
  // The key is null once and then absent, so no value ever gives the column a type.
  EXPECT_EQ(f.column(5)->dtype(), DType::Null);
  EXPECT_EQ(f.column(6)->dtype(), DType::Float64);
  EXPECT_EQ(texts(*f.column(6)), (Texts{"1", "2.25", "<null>"}));
  // The integer-to-float change in "num" and the new key in the third record both fall within the
  // inference window, so neither is reported.
  EXPECT_TRUE(t.stats.late_columns.empty());
  EXPECT_TRUE(t.stats.widened_columns.empty());
}

TEST(JsonReader, NestedObjectsAndArraysBecomeStructAndListColumns) {
  const JsonTable t = read_ok(R"([
    {"who": {"name": "Ann", "age": 30}, "tags": ["a", "b"], "pts": [{"x": 1}, {"x": 2, "y": "z"}]},
    {"who": null, "tags": [], "pts": null},
    {"who": {"age": 41.5}, "tags": ["c"], "pts": [{"y": "w"}]}
  ])");
  const DataFrame& f = t.frame;
  ASSERT_EQ(f.num_columns(), 3u);
  const Column& who = *f.column(0);
  ASSERT_EQ(who.dtype(), DType::Struct);
  EXPECT_EQ(who.field_names(), (std::vector<std::string>{"name", "age"}));
  // The ages 30 and 41.5 meet in one child column, so the widening rule for top-level columns
  // holds inside structs too.
  EXPECT_EQ(who.children()[1]->dtype(), DType::Float64);
  // A null object stays a null row, while an object that lacks a field is a valid row with null in
  // that field.
  EXPECT_EQ(texts(who), (Texts{R"({"name":"Ann","age":30})", "<null>", R"({"name":null,"age":41.5})"}));
  const Column& tags = *f.column(1);
  ASSERT_EQ(tags.dtype(), DType::List);
  // The empty array is a valid list of length zero and must not be read as null.
  EXPECT_EQ(texts(tags), (Texts{R"(["a","b"])", "[]", R"(["c"])"}));
  const Column& pts = *f.column(2);
  ASSERT_EQ(pts.dtype(), DType::List);
  // The element fields are the union over all arrays: y first appears in the second element, so
  // the first element gets y as null.
  EXPECT_EQ(pts.children()[0]->dtype(), DType::Struct);
  EXPECT_EQ(texts(pts), (Texts{R"([{"x":1,"y":null},{"x":2,"y":"z"}])", "<null>", R"([{"x":null,"y":"w"}])"}));
}

TEST(JsonReader, ShapesOfTheWholeDocument) {
  // One object is one row; an empty array no rows and no columns; a repeated key counts once.
  EXPECT_EQ(texts(*read_ok(R"({"a": 1, "b": "x"})").frame.column(1)), (Texts{"x"}));
  // A byte-order mark before the text is skipped in both forms; left in place it would be a syntax
  // error ahead of the first bracket.
  EXPECT_EQ(texts(*read_ok("\xEF\xBB\xBF[{\"a\": 1}]").frame.column(0)), (Texts{"1"}));
  EXPECT_EQ(texts(*read_ok("\xEF\xBB\xBF{\"a\": 2}\n", JsonForm::Lines).frame.column(0)), (Texts{"2"}));
  const JsonTable empty = read_ok(" [ ] ");
  EXPECT_EQ(empty.frame.num_rows(), 0u);
  EXPECT_EQ(empty.frame.num_columns(), 0u);
  // With a repeated key the first value is kept, so the first row gives 1 and not 2.
  const JsonTable dup = read_ok(R"([{"a": 1, "a": 2}, {"a": 3}])");
  EXPECT_EQ(texts(*dup.frame.column(0)), (Texts{"1", "3"}));
  // Numbers beyond int64 keep their digits as text; an empty key gets a generated name.
  const JsonTable big = read_ok(R"([{"n": 18446744073709551615, "": 1}])");
  EXPECT_EQ(texts(*big.frame.column(0)), (Texts{"18446744073709551615"}));
  // Generated names count from 1: the empty key is the column at index 1 and becomes "column_2".
  EXPECT_EQ(big.frame.name(1), "column_2");
}

TEST(JsonReader, JsonLinesSkipBlankLinesAndReadTheLastLineWithoutNewline) {
  // The second record comes after an empty line and a line of spaces. It must become row 1, with
  // no rows made for the blanks, and its missing "b" reads as null.
  std::string text = "{\"a\": 1, \"b\": \"x\"}\r\n\n   \n{\"a\": 2}\n";
  // Enough lines for most to be parsed in place, and a last line close to the end of the buffer.
  for (int i = 3; i <= 40; ++i) text += "{\"a\": " + std::to_string(i) + ", \"b\": \"y\"}\n";
  text += "{\"a\": 41}";
  const JsonTable t = read_ok(text, JsonForm::Lines);
  // Two records at the start, 38 from the loop and the unterminated last one make 41.
  ASSERT_EQ(t.frame.num_rows(), 41u);
  const Texts a = texts(*t.frame.column(0));
  EXPECT_EQ(a.front(), "1");
  EXPECT_EQ(a[1], "2");
  EXPECT_EQ(a.back(), "41");
  EXPECT_EQ(texts(*t.frame.column(1))[1], "<null>");
}

TEST(JsonReader, KeysAndTypesAfterTheInferenceWindowLoseNothing) {
  std::string text = "[";
  // The first 120 records hold only an integer "n"; the last 30 turn it into text and bring in
  // "late". The test relies on the inference window ending before record 120, otherwise neither
  // column would be reported.
  for (int i = 0; i < 150; ++i) {
    text += i ? "," : "";
    if (i < 120) {
      text += "{\"n\": " + std::to_string(i) + "}";
    } else {
      text += "{\"n\": \"v" + std::to_string(i) + "\", \"late\": true}";
    }
  }
  text += "]";
  const JsonTable t = read_ok(text);
  EXPECT_EQ(t.stats.late_columns, (std::vector<std::string>{"late"}));
  EXPECT_EQ(t.stats.widened_columns, (std::vector<std::string>{"n"}));
  const Texts n = texts(*t.frame.column(0));
  // Row 5 was an integer before the column became text, so this shows that rows already read are
  // carried over.
  EXPECT_EQ(n[5], "5");
  EXPECT_EQ(n[149], "v149");
  EXPECT_EQ(texts(*t.frame.column(1))[149], "true");
}

TEST(JsonReader, IntegersBeyondSixtyFourBitsKeepTheirDigitsAsText) {
  // A 20-digit bank account, one just past uint64, one just past int64 (uint64 range), negatives at
  // and past the int64 edge; wide digits inside strings and keys, and exponents, are left alone.
  const std::string first =
      R"({"acct": 40702810900000012345, "n": 1, "big": 18446744073709551616, "u": 9223372036854775808, )"
      R"("neg": -9223372036854775808, "negw": -9223372036854775809, "s": "99999999999999999999", "f": 1e25})";
  // The second record puts small numbers in most of the columns that are wide in the first. The
  // columns still have to be text throughout, so "big" holds "18446744073709551616" and "5".
  const std::string second =
      R"({"acct": 40817810099910004312, "n": 2, "big": 5, "u": 1, "neg": 0, "negw": 1, "s": "x", )"
      R"("99999999999999999999": 1.5})";
  for (JsonForm form : {JsonForm::Document, JsonForm::Lines}) {
    const std::string text = form == JsonForm::Lines ? first + "\n" + second : "[" + first + ",\n" + second + "]";
    const JsonTable t = read_ok(text, form);
    const DataFrame& f = t.frame;
    ASSERT_EQ(f.num_rows(), 2u);
    auto col = [&](const char* name) { return f.column(f.index_of(name).value()); };
    EXPECT_EQ(col("acct")->dtype(), DType::String);
    EXPECT_EQ(texts(*col("acct")), (Texts{"40702810900000012345", "40817810099910004312"}));
    EXPECT_EQ(col("n")->dtype(), DType::Int64);
    EXPECT_EQ(texts(*col("big")), (Texts{"18446744073709551616", "5"}));
    // 9223372036854775808 is 2^63, one above the int64 maximum. It would fit an unsigned 64-bit
    // integer but is kept as text all the same.
    EXPECT_EQ(texts(*col("u")), (Texts{"9223372036854775808", "1"}));
    // -2^63 is the smallest int64 and stays a number; one lower, in "negw", the column turns to
    // text.
    EXPECT_EQ(col("neg")->dtype(), DType::Int64);
    EXPECT_EQ(texts(*col("neg")), (Texts{"-9223372036854775808", "0"}));
    EXPECT_EQ(texts(*col("negw")), (Texts{"-9223372036854775809", "1"}));
    EXPECT_EQ(texts(*col("s")), (Texts{"99999999999999999999", "x"}));
    // 1e25 is also beyond int64, but its exponent makes it a float and not an integer with digits
    // to preserve.
    EXPECT_EQ(col("f")->dtype(), DType::Float64);
    EXPECT_EQ(col("99999999999999999999")->dtype(), DType::Float64);
  }
}

TEST(JsonReader, BadInputFailsCleanly) {
  // 65 balanced brackets are one level over the limit, and since the text is otherwise well
  // formed, depth is the only reason to refuse it.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Here the depth sits inside a record's value, so the limit must also hold below the top-level
  // array.
  std::string deep_value = "[{\"a\": " + std::string(70, '[') + std::string(70, ']') + "}]";
  struct Case {
    std::string text;
    JsonForm form;
    std::string message;
  };
  // The messages are prefixes. A null among the records is refused and not taken as an empty row,
  // and in the Lines form the message starts with the line number, counted from 1.
  const Case cases[] = {
      {"[1, 2]", JsonForm::Document, "can only deserialize json objects"},
      {"\"text\"", JsonForm::Document, "can only deserialize json objects"},
      {"[{\"a\": 1}, null]", JsonForm::Document, "can only deserialize json objects"},
      {"[{\"a\": 1}", JsonForm::Document, "invalid JSON: "},
      {"[{\"a\": \"\xFF\xFE\"}]", JsonForm::Document, "the JSON text is not valid UTF-8"},
      {deep, JsonForm::Document, "JSON nesting is deeper than 64 levels"},
      {deep_value, JsonForm::Document, "JSON nesting is deeper than 64 levels"},
      {"{\"a\": 1}\n{\"a\": \n", JsonForm::Lines, "line 2: invalid JSON: "},
      {"{\"a\": 1}\n[1]\n", JsonForm::Lines, "line 2: can only deserialize json objects"},
      {"{\"a\": \"\xC3\"}\n", JsonForm::Lines, "line 1: the JSON text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    JsonReadOptions o;
    o.form = c.form;
    auto r = read_json(c.text, o);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can only match at the very start, so this is a prefix test. It leaves
    // open the detail that follows "invalid JSON: ".
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.text << " -> " << r.error().message();
  }
}

TEST(JsonReader, SparseOrWideRecordsAreBounded) {
  // Every record with a key of its own: the table would be almost all empty cells.
  std::string sparse;
  // 3000 records with 3000 distinct keys would need 9,000,000 cells, of which only 3000 hold a
  // value.
  for (int i = 0; i < 3000; ++i) sparse += "{\"k" + std::to_string(i) + "\": 1}\n";
  JsonReadOptions o;
  o.form = JsonForm::Lines;
  auto r = read_json(sparse, o);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("empty cells"), std::string::npos) << r.error().message();

  // With the same text and a low key limit the answer changes, so the key count is refused before
  // the share of empty cells is.
  o.max_keys = 100;
  r = read_json(sparse, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the JSON records hold more than 100 distinct keys");
}

// The columns a read builds count against the run's work budget, in one pass and in chunks.
TEST(JsonReader, ColumnsCountAgainstTheRunsWorkBudget) {
  // The text comes to about 1.3 MB. That is below the 8 MiB minimum of the first case, so it stays
  // in one piece, and far above the 64 KiB of the second, so it can be cut.
  std::string lines;
  for (int r = 0; r < 30000; ++r) lines += R"({"id":)" + std::to_string(r) + R"(,"name":"some name of row )" + std::to_string(r) + "\"}\n";
  struct Case {
    const char* name;
    size_t chunk_min_bytes;
  } cases[] = {{"one pass", size_t{8} << 20}, {"chunks", 64 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonReadOptions o;
    o.form = JsonForm::Lines;
    o.chunk_min_bytes = c.chunk_min_bytes;
    o.threads = 4;
    {
      // The inner block ends this run before the tight one is installed. The shared pointer keeps
      // the context at hand so its counter can be read after the call.
      auto ctx = std::make_shared<RunContext>(RunLimits{});
      RunScope run(ctx);
      auto r = read_json(lines, o);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->frame.num_rows(), 30000u);
      // This is a lower bound because memory used only while reading may be charged too; the
      // finished frame is the least that must be counted.
      EXPECT_GE(ctx->work_used(), r->frame.memory_bytes());
    }
    RunLimits tight;
    // The names alone hold more than 510,000 characters, about twice this budget, so the limit
    // must be hit before the table is complete.
    tight.work_bytes = 256 * 1024;
    RunScope run(std::make_shared<RunContext>(tight));
    try {
      (void)read_json(lines, o);
      // Reached only when nothing was thrown. In the chunked case this also requires the exception
      // to reach the calling thread, whichever thread went over the budget.
      ADD_FAILURE() << "the read passed its budget";
    } catch (const RunLimitExceeded& e) {
      EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace gw::json
