// The row filter evaluated natively on the columns keeps exactly the rows SQLite keeps. SQLite itself
// is the oracle: every condition runs twice on the same frame, once natively and once with the native
// evaluation turned off, over every column type the table exposes and the values where the two could
// part (int64 extremes, 2^53 + 1, -0.0, NaN, infinities, texts that look like numbers, Cyrillic,
// empty, ill-formed UTF-8, embedded NUL, dictionary-encoded texts, dates as ISO texts, nulls).
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "frame/bitmap.h"
#include "preprocessing/transformer/frame_sql.h"
#include "tf_test_util.h"

namespace gw {
namespace {

using testing_tf::frame_of;

// Larger than the longest value pool (32 texts), so each pool value reaches at least one row. The
// columns of the frame must all have this length.
constexpr size_t kRows = 240;

// Repeats the pool down the column, taking every `step`-th value. The step must share no factor
// with the pool size, or some values never appear: steps 5 and 3 work for the 17 reals and 32
// texts, while step 2 over 32 texts would drop half of them.
template <typename T>
std::vector<std::optional<T>> cycled(const std::vector<std::optional<T>>& pool, size_t step = 1) {
  std::vector<std::optional<T>> out;
  for (size_t i = 0; i < kRows; ++i) out.push_back(pool[(i * step) % pool.size()]);
  return out;
}

std::vector<Value> cycled_values(const std::vector<Value>& pool) {
  std::vector<Value> out;
  for (size_t i = 0; i < kRows; ++i) out.push_back(pool[i % pool.size()]);
  return out;
}

const std::vector<std::optional<std::string>>& texts() {
  // Cyrillic "О" is the bytes D0 9E, so the entries with a lone \xd0 beside whole letters tell
  // matching by code points from matching by bytes. The entry with an embedded NUL needs its
  // explicit length of 3, since a plain literal would end at the NUL.
  static const std::vector<std::optional<std::string>> kTexts = {
      "",      "О",         "Ось",   "ООО Ромашка", "abc",         "ABC",  "abc%",         "a_c",   "10",
      "10.0",  "1e3",       " 5",    "5",           "-0",          "ёлка", "Ёлка",         "Ω",     "\xff\xfe",
      "1000",  std::nullopt, "a%c", "1000.0",      "2024-01-15",  "ab",   std::string("a\0b", 3), "о",
      "Ос",    "9007199254740993", "\xd0Ос", "О\xd0", "ОсО", "\xef\xbf\xbdО"};
  return kTexts;
}

// The same texts as a dictionary-encoded column (every 9th row null).
ColumnPtr dictionary_texts() {
  // The dictionary holds only the 31 non-null texts; null rows are expressed by the validity
  // bitmap instead.
  std::vector<std::optional<std::string>> entries;
  for (const auto& t : texts()) {
    if (t) entries.push_back(t);
  }
  const ColumnPtr dict = make_string_column(entries);
  // The bitmap starts with every row null, and the loop sets a bit for each valid row. Row 0 and
  // every ninth row after it keep a zero bit.
  std::vector<uint8_t> validity(bitmap::bytes_for(kRows), 0);
  std::vector<uint8_t> indices(kRows * sizeof(uint32_t));
  for (size_t i = 0; i < kRows; ++i) {
    // 7 and 31 share no factor, so the walk reaches every entry in a scattered order. A null row
    // still gets an index within the dictionary. Adding texts until the entry count is a multiple
    // of 7 would leave entries unvisited.
    const auto k = static_cast<uint32_t>((i * 7) % entries.size());
    std::memcpy(indices.data() + i * sizeof(uint32_t), &k, sizeof k);
    if (i % 9 != 0) bitmap::set(validity.data(), i);
  }
  return Column::dictionary_strings(kRows, std::make_shared<const Buffer>(Buffer{std::move(validity)}),
                                    std::make_shared<const Buffer>(Buffer{std::move(indices)}), dict);
}

DataFrame every_type() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it rounds to its neighbour
  // 9007199254740992. With both in the pool, a comparison that goes through double would keep rows
  // of the wrong one.
  const std::vector<std::optional<int64_t>> ints = {0,    1,    -1, 1000, 9007199254740993, 9007199254740992,
                                                    max,  min,  5,  std::nullopt, 10, 999};
  // 9223372036854775808.0 is 2^63, one past the largest int64, so it cannot be converted to int64
  // for an exact comparison. The infinities and 1e300 are out of that range too.
  const std::vector<std::optional<double>> reals = {0.0,    -0.0, 1000.0, 1000.5, nan,          9007199254740992.0,
                                                    1e300,  -1e300, inf,  -inf,   std::nullopt, 0.1,
                                                    5.0,    1.5,    9223372036854775808.0, 10.0, -1.0};
  const std::vector<std::optional<bool>> flags = {true, false, std::nullopt, false};
  // Counted in days from 1970-01-01, 19737 is 2024-01-15, the date the conditions ask for; 0 and
  // -1 lie on either side of the epoch.
  const std::vector<std::optional<int32_t>> days = {19737, 0, -1, std::nullopt, 19754, 2932896};
  // 2^63 - 1 and 2^63 sit on either side of the int64 limit, where the comparison has to change
  // from integers to reals.
  const std::vector<std::optional<uint64_t>> unsigneds = {0, 5, std::numeric_limits<uint64_t>::max(),
                                                          uint64_t{1} << 63, std::nullopt, 9223372036854775807u};
  const std::vector<std::optional<int32_t>> small = {-5, 7, std::nullopt, 0, 6, -6};
  // 0.1f widened to double is not the double 0.1, so "f32 = 0.1" tests that no rounding back to
  // float takes place. The literal 16777217.0f is 2^24 + 1 and is stored as 16777216, the value
  // the conditions name.
  const std::vector<std::optional<float>> floats = {1.5f, 0.1f, std::numeric_limits<float>::quiet_NaN(),
                                                    std::nullopt, -0.0f, 16777217.0f};
  return frame_of(
      {"i", "f", "b", "s", "d", "dt", "t", "u", "i32", "f32", "n", "dur", "ds", "Сумма", "like"},
      {make_int64_column(cycled(ints)), make_float64_column(cycled(reals)), make_bool_column(cycled(flags)),
       make_string_column(cycled(texts())), make_date_column(cycled(days)),
       make_column(DType::Datetime, cycled_values({DatetimeValue{1704449400000000}, Value{}, DatetimeValue{0},
                                                   DatetimeValue{-1}, DatetimeValue{1704449400123456}})),
       make_column(DType::Time, cycled_values({TimeValue{0}, TimeValue{43200000000}, Value{}, TimeValue{1}})),
       make_fixed_column<uint64_t>(DType::UInt64, cycled(unsigneds)),
       make_fixed_column<int32_t>(DType::Int32, cycled(small)),
       make_fixed_column<float>(DType::Float32, cycled(floats)), Column::nulls(DType::Null, kRows),
       make_column(DType::Duration, cycled_values({DurationValue{0}, DurationValue{-5}, Value{}, DurationValue{7}})),
       dictionary_texts(), make_float64_column(cycled(reals, 5)), make_string_column(cycled(texts(), 3))});
}

// One evaluation in a form that can be compared as a string. Whether the native path was taken is
// kept apart, so two paths that agree have equal texts.
struct Outcome {
  bool native = false;
  std::string text;  // the rows, or the error
};

// Opens, prepares and runs one condition, turning a failure at any stage into text so that error
// messages are compared as well as rows. The tests check the starts "prepare", "error" and "0
// rows", so a change to the wording here must be made there too.
Outcome run(const DataFrame& f, const std::string& condition, bool native, tf::RowBlockOptions blocks = {}) {
  FrameQueryOptions opt;
  opt.native_filter = native;
  opt.row_blocks = blocks;
  auto q = FrameQuery::open(f, condition, opt);
  if (!q.ok()) return {false, "open: " + q.error().message()};
  const Status st = (*q)->prepare(condition);
  if (!st.ok()) return {false, "prepare: " + st.error().message()};
  Outcome out;
  out.native = (*q)->native();
  auto rows = (*q)->run();
  if (!rows.ok()) {
    out.text = "error: " + rows.error().message();
    return out;
  }
  // The row numbers are listed in the order returned, so a result with the right rows in a
  // different order does not compare equal.
  out.text = std::to_string(rows->size()) + " rows:";
  for (size_t r : *rows) out.text += " " + std::to_string(r);
  return out;
}

TEST(NativeFilter, SameRowsAsSqlite) {
  const DataFrame f = every_type();
  // NULL decides several of these: "s NOT IN ('abc', NULL)" keeps nothing, since it is false for
  // 'abc' and NULL for any other text. AND binds before OR, and NOT covers the whole comparison
  // after it. The long "ds NOT IN" case is one condition written as two adjacent literals; a comma
  // between them would split it into two broken ones.
  const char* cases[] = {
      // integers against integers and reals, at the edges of exact doubles and of int64
      "i > 1000", "i = 9007199254740993", "i > 9007199254740992.0", "i < 9.223372036854775807e18",
      "i >= -9223372036854775808", "i = 1.0", "i <> 0", "i != 5", "i == 999", "i = 9223372036854775808",
      "i < -9223372036854775809", "i > 0x10", "i = -1", "i = - 1", "i = 9223372036854775807",
      // reals: -0.0, NaN as NULL, infinities, integers past 2^53
      "f = -0.0", "f = 0", "f > 9007199254740992", "f < 9007199254740993", "f >= 1e300", "f = 1000",
      "f IS NULL", "f IS NOT NULL", "f > .5", "f = 9223372036854775807", "f >= 9223372036854775808",
      "f < 1e999", "f > -1e999", "f = 0.1", "f <= 1.5",
      // booleans are 0/1; unsigned past int64 are reals; small ints, floats, durations
      "b = 1", "b = 1.0", "b <> 0", "b IS NULL", "u > 9223372036854775807", "u = 18446744073709551615",
      "u >= 0", "u = 9223372036854775808", "i32 BETWEEN -5 AND 7", "f32 = 1.5", "f32 = 0.1", "f32 = 16777216",
      "f32 IS NULL", "dur > 0", "dur = -5",
      // texts: BINARY order, numbers compared as their text
      "s = ''", "s = 'О'", "s > 'abc'", "s < 'Ось'", "s = 10", "s = 10.0", "s = 1e3", "s >= 5", "s = -0",
      "s = 9007199254740993", "s = 'a' AND s < 'b'", "s > 'a'", "s <= 'Ё'",
      "s IN ('abc', 'ABC', NULL)", "s NOT IN ('abc', NULL)", "s NOT IN ('abc')", "s IN (10, 5, 1000.0)",
      // LIKE: case-sensitive over code points
      "s LIKE 'О%'", "s LIKE 'abc'", "s LIKE 'a_c'", "s LIKE '%с%'", "s LIKE '_'", "s LIKE ''", "s LIKE '%'",
      "s NOT LIKE 'О%'", "s LIKE NULL", "s LIKE 'a%c'", "s LIKE '%0'", "s LIKE '__'", "s LIKE 'о%'",
      "s LIKE 'A%'", "s LIKE '%\xff%'", "s LIKE '%%'", "s LIKE '%Ос%'", "s LIKE '%О'", "s LIKE 'О'",
      "s LIKE '%\xef\xbf\xbd%'", "s LIKE '\xd0%'", "ds LIKE '%О'", "s LIKE '%О%О'", "s NOT LIKE '%с_'", "\"like\" LIKE 'a%' OR [like] IS NULL",
      // dates, date-times and times as ISO texts
      "d = '2024-01-15'", "d > '2000'", "d = 19737", "d < '1970-01-01'", "dt >= '2024-01-05'",
      "dt = '2024-01-05 10:10:00'", "dt < '1970'", "t < '12:00'", "t = '00:00:00'", "t > '00:00:00'",
      // a column of nulls only, NULL literals
      "n IS NULL", "n IS NOT NULL", "n = 1", "n IN (1, 2)", "n LIKE 'a'", "NULL = i", "i = NULL",
      "i IN (1, 1000, NULL)", "i NOT IN (1, NULL)", "f IN (0, 1000.5, 9007199254740993)", "f NOT IN (-0.0)",
      // long IN lists (looked up in sorted sets)
      "s IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'abc', 'Ω', NULL)", "ds NOT IN ('a', 'b', 'c', 'd', 'e', "
      "'f', 'g', 'h', 'О', 10)", "i IN (0, 1, 2, 3, 4, 6, 7, 8, 9, 9007199254740993, 1000.0, 999.5)",
      "f IN (0, 1, 2, 3, 4, 5, 6, 7, 8, 1000.5, 9007199254740993, 1e300, 1e999, -1)",
      "f NOT IN (-0.0, 1, 2, 3, 4, 6, 7, 8, 9, 9223372036854775808, NULL)",
      "u IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 18446744073709551615, 9223372036854775808)",
      "d IN ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', '2024-01-15', 19754)",
      // dictionary-encoded texts
      "ds LIKE 'О%'", "ds = 'abc'", "ds IS NULL", "ds IN ('', 'Ω')", "ds > 'a'",
      // literal first, three-valued logic, precedence, names in any case and quoted
      "1000 < f", "'abc' = s", "5 >= i", "NOT (i > 5 OR f < 1) AND b = 0", "i BETWEEN 1 AND 1000 OR s LIKE 'a%'",
      "f NOT BETWEEN 0 AND 1000", "СУММА > 6", "\"s\" = 'abc'", "[I] = 5 OR `f` = 5",
      "NOT i > 5", "NOT NOT b = 1", "i > 5 OR f IS NULL AND b = 1", "(i > 5 OR f IS NULL) AND b = 1",
      "NOT (f > 0) OR NOT (i < 0)", "b = 1 AND (f > 0 OR f IS NULL) AND NOT s LIKE 'a%'",
      "i > 1000 AND b = 1 AND s LIKE 'О%'",
  };
  size_t native = 0;
  for (const char* c : cases) {
    const Outcome want = run(f, c, false);
    // A condition that SQLite itself rejects gives no rows to compare against, so the test stops
    // there.
    ASSERT_EQ(want.text.rfind("error", 0), std::string::npos) << c << ": " << want.text;
    ASSERT_EQ(want.text.rfind("prepare", 0), std::string::npos) << c << ": " << want.text;
    const Outcome got = run(f, c, true);
    // Without this check a condition that fell back to SQLite would be compared with itself and
    // pass.
    EXPECT_TRUE(got.native) << c;
    native += got.native ? 1 : 0;
    EXPECT_EQ(got.text, want.text) << c;
    // Small blocks on several threads: the same rows in the same order.
    EXPECT_EQ(run(f, c, true, {7, 4}).text, want.text) << c;
  }
  EXPECT_EQ(native, std::size(cases));
}

// Conditions drawn at random from the supported grammar (and beyond it, where a literal does not fit
// its column), each compared with SQLite's rows.
class ConditionGenerator {
 public:
  explicit ConditionGenerator(uint32_t seed) : rng_(seed) {}

  // Builds a condition recursively. Depth 0 is always a leaf, which bounds the nesting; above
  // that, four draws in ten end early. The compiler may evaluate the operands of + in either
  // order, so a failing condition is identified by its printed text, not by its seed and position.
  std::string condition(int depth) {
    if (depth == 0 || pick(10) < 4) return leaf();
    switch (pick(4)) {
      case 0: return "NOT " + maybe_group(condition(depth - 1));
      case 1: return maybe_group(condition(depth - 1)) + " AND " + maybe_group(condition(depth - 1));
      case 2: return maybe_group(condition(depth - 1)) + " OR " + maybe_group(condition(depth - 1));
      default:
        // Three operands joined by two independently drawn operators, often without parentheses,
        // give mixes such as "a OR b AND c", where precedence decides the rows.
        return maybe_group(condition(depth - 1)) + (pick(2) == 0 ? " AND " : " OR ") +
               maybe_group(condition(depth - 1)) + (pick(2) == 0 ? " AND " : " OR ") + maybe_group(leaf());
    }
  }

 private:
  // Returns 0 to n - 1. `n` must be at least 1, since 0 - 1 would wrap to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <size_t N>
  const char* one_of(const char* const (&items)[N]) {
    return items[pick(N)];
  }
  // One operand in three stays bare, so that the parser's own precedence is tested: "NOT a AND b"
  // must mean "(NOT a) AND b".
  std::string maybe_group(const std::string& e) { return pick(3) == 0 ? e : "(" + e + ")"; }

  std::string literal() {
    // Literals are drawn without regard to the column, so text can meet a number column; such a
    // condition may go to SQLite and still has to give the same rows.
    static const char* const kLiterals[] = {
        "0",     "1",    "-1",          "5",           "1000",  "9007199254740993", "9223372036854775807",
        "-9223372036854775808", "9223372036854775808", "1.5", "-0.0", "0.0", "1e300", "1000.0", "0.1",
        "NULL",  "''",   "'О'",         "'abc'",       "'10'",  "'5'",  "'1000'", "'2024-01-15'", "'Ось'",
        "' 5'",  "'ёлка'", "'12:00:00'", "1e999",      "-1e999", "999", "10"};
    return one_of(kLiterals);
  }

  std::string leaf() {
    static const char* const kColumns[] = {"i", "f", "b", "s", "d", "dt", "t", "u", "i32", "f32", "n",
                                           "dur", "ds", "сумма", "\"like\""};
    static const char* const kOps[] = {"=", "==", "<>", "!=", "<", "<=", ">", ">="};
    static const char* const kPatterns[] = {"'О%'", "'%'", "'a_c'", "'%c'", "'_'",  "''",   "'%о%'",
                                            "'abc'", "'A%'", "'%5'", "NULL", "'1%'", "'2024%'", "'%:%'",
                                            "'%Ос%'", "'%О'", "'О'", "'%%'", "'Ос%'", "'%\xd0%'"};
    const std::string col = one_of(kColumns);
    // Cases 0 to 4 take one draw in ten each; the other half are plain comparisons with the column
    // on the left.
    switch (pick(10)) {
      case 0: {
        std::string list = literal();
        // One list in five gets 8 to 13 further literals, 9 to 14 in all, to reach the look-up for
        // long lists; the others hold 1 to 4. Repeated values and NULL can occur in either.
        for (size_t k = pick(5) == 0 ? 8 + pick(6) : pick(4); k > 0; --k) list += ", " + literal();
        return col + (pick(2) == 0 ? " IN (" : " NOT IN (") + list + ")";
      }
      case 1: return col + (pick(3) == 0 ? " NOT LIKE " : " LIKE ") + one_of(kPatterns);
      // The bounds are drawn separately, so the lower may exceed the upper or either may be NULL.
      case 2: return col + (pick(3) == 0 ? " NOT BETWEEN " : " BETWEEN ") + literal() + " AND " + literal();
      case 3: return col + (pick(2) == 0 ? " IS NULL" : " IS NOT NULL");
      // With the literal first the comparison has to be mirrored: "5 < i" means "i > 5".
      case 4: return literal() + " " + one_of(kOps) + " " + col;
      default: return col + " " + one_of(kOps) + " " + literal();
    }
  }

  // Every draw advances this one state, so adding a draw or an entry to a table changes the
  // conditions that follow.
  std::mt19937 rng_;
};

TEST(NativeFilter, RandomConditionsSameRowsAsSqlite) {
  const DataFrame f = every_type();
  ConditionGenerator gen(20261218);
  constexpr size_t kConditions = 3000;
  size_t native = 0;
  size_t some_rows = 0;
  for (size_t k = 0; k < kConditions; ++k) {
    const std::string c = gen.condition(3);
    const Outcome want = run(f, c, false);
    ASSERT_EQ(want.text.rfind("prepare", 0), std::string::npos) << c << ": " << want.text;
    const Outcome got = run(f, c, true);
    // Only counted here, not required for each condition, because some drawn conditions rightly
    // stay with SQLite.
    native += got.native ? 1 : 0;
    // The prefix is tested at position 0 only, so "10 rows:" is not mistaken for an empty result.
    some_rows += want.text.rfind("0 rows", 0) != 0 ? 1 : 0;
    ASSERT_EQ(got.text, want.text) << c;
  }
  // Most drawn conditions are native ones (the rest have a text against a number column), and most
  // keep some rows, so the comparison is not between empty answers.
  EXPECT_GT(native, kConditions / 3) << native;
  EXPECT_GT(some_rows, kConditions / 2) << some_rows;
}

// Shapes outside the supported grammar, or where SQLite's answer could differ or fail, stay SQLite's.
TEST(NativeFilter, OtherShapesStaySqlites) {
  const DataFrame f = every_type();
  // One unsupported part sends the whole condition to SQLite, as in "i > 5 AND typeof(s) =
  // 'text'". SQLite need not accept every entry: a rejected one must give the same message with
  // the native filter on and off.
  const char* cases[] = {
      "lower(s) = 'abc'", "i + 1 > 2", "i = i32", "s LIKE 'a%' ESCAPE '!'", "s = 'ABC' COLLATE nocase",
      "i > (SELECT avg(i) FROM data)", "b", "b = true", "NOT b", "i > '5'", "f = 'abc'", "i LIKE '1%'",
      "f LIKE '1%'", "s LIKE 5", "CASE WHEN i > 0 THEN 1 ELSE 0 END = 1", "s GLOB 'a*'", "i IS 5",
      "i IS NOT 5", "i NOT NULL", "i ISNULL", "-i > 1", "+i > 1", "i < 1 = 0", "i = 5 < 6", "i = 1 + 1",
      "__gw_row < 5", "rowid < 5", "i IN ()", "i IN (SELECT i FROM data)", "(i) = 5", "5 = 5",
      "i = (5)", "s = 'a' || 'b'", "i BETWEEN 1 AND 5 = 1", "i > 5 AND typeof(s) = 'text'",
      "i IS NOT DISTINCT FROM 5", "s = x'61'", "i = ~1", "i = 5 -- comment\n OR i = 6 + 0",
      "data.i = 5", "i = 5 AND s MATCH 'a'", "i > 1 AND f", "like LIKE 'a%'",
  };
  for (const char* c : cases) {
    const Outcome off = run(f, c, false);
    const Outcome on = run(f, c, true);
    EXPECT_FALSE(on.native) << c;
    EXPECT_EQ(on.text, off.text) << c;
  }
}

// A budget spent before the run stops it as it stops a run in SQLite, with the same text.
TEST(NativeFilter, SpentBudgetStopsTheRun) {
  const DataFrame f = every_type();
  for (bool native : {true, false}) {
    FrameQueryOptions opt;
    opt.native_filter = native;
    opt.time_limit = std::chrono::milliseconds(50);
    // Each pass gets a new budget, so time charged in the first does not count against the second.
    opt.budget = std::make_shared<FilterTimeBudget>();
    auto q = FrameQuery::open(f, "s LIKE 'О%'", opt);
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE((*q)->prepare("s LIKE 'О%'").ok());
    EXPECT_EQ((*q)->native(), native);
    // Charging 60 ms against a limit of 50 ms makes the outcome independent of the machine's
    // speed. It comes after prepare, so it is the run that meets the spent budget. The query must
    // share this budget object, not hold its own copy.
    opt.budget->charge(std::chrono::milliseconds(60));
    auto rows = (*q)->run();
    ASSERT_FALSE(rows.ok());
    // The message names the 50 ms limit, not the 60 ms charged, and must be the same on both
    // paths.
    EXPECT_EQ(rows.error().message(), budget_spent_text(std::chrono::milliseconds(50)));
  }
}

}  // namespace
}  // namespace gw
