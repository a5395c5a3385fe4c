// An outside check of the plugin steps: the same generated table (texts, integers, floats, with
// nulls; a float column with NaN and infinities) is loaded into SQLite, and filter, assign, sort and aggregate results are compared with the
// equivalent SQL run by SQLite's own engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frame/builder.h"
#include "frame/value_text.h"
#include "plugins/steps.h"

namespace gw::plugins {
namespace {

// Before each test the fixture generates the same table and loads it both into a DataFrame and
// into an in-memory SQLite database. ours() runs plugin steps given as JSON on the frame, query()
// runs SQL on the database, and both return rows of texts spelled alike, so that results can be
// compared directly. Row order is part of the comparison, so the SQL has to spell out the order
// that the steps produce. The id column is the row number and serves as row identity and as
// tie-break.
constexpr size_t kRows = 3000;

// Row i is index i in every vector, so all five must have the same length. nullopt stands for
// null. id is never null, and SetUp dereferences it without a check.
struct Table {
  std::vector<std::optional<std::string>> g;
  std::vector<std::optional<int64_t>> a;
  std::vector<std::optional<double>> b;
  std::vector<std::optional<int64_t>> id;
  std::vector<std::optional<double>> c;  // NaN, infinities, a repeated value, nulls
};

Table generate() {
  Table t;
  // The seed is fixed, and the standard defines the output of mt19937_64 exactly. Taking
  // remainders instead of using library distributions, whose results may differ between
  // implementations, keeps the table the same everywhere. Adding or reordering a draw changes
  // every value after it.
  std::mt19937_64 rng(20261217);
  const char* groups[] = {"x", "y", "z", "w", "Ж"};
  for (size_t i = 0; i < kRows; ++i) {
    t.g.push_back(rng() % 11 == 0 ? std::nullopt : std::optional<std::string>(groups[rng() % 5]));
    // The remainder is made signed before 1000 is taken off, since unsigned subtraction would
    // wrap. Values run from -1000 to 1000.
    t.a.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 2001) - 1000));
    // Hundredths from -100 to 100, null about once in seven rows.
    t.b.push_back(rng() % 7 == 0 ? std::nullopt
                                 : std::optional<double>(static_cast<double>(static_cast<int64_t>(rng() % 20001) - 10000) / 100));
    t.id.push_back(static_cast<int64_t>(i));
    const double specials[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 7.5, -3};
    // Picks 0 to 4 choose a special value, 5 and 6 draw tenths from -100 to 100, and 7 gives null.
    const uint64_t pick = rng() % 8;
    t.c.push_back(pick == 7 ? std::nullopt
                            : std::optional<double>(pick < 5 ? specials[pick] : static_cast<double>(rng() % 2001) / 10 - 100));
  }
  return t;
}

class SqliteOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = generate();
    auto f = DataFrame::make({"g", "a", "b", "id", "c"},
                             {make_string_column(table_.g), make_int64_column(table_.a), make_float64_column(table_.b),
                              make_int64_column(table_.id), make_float64_column(table_.c)});
    ASSERT_TRUE(f.ok());
    frame_ = std::move(f).value();
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE t(g TEXT, a INTEGER, b REAL, id INTEGER, c REAL)");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &st, nullptr), SQLITE_OK);
    // One transaction around all inserts spares SQLite a commit for every row.
    exec("BEGIN");
    for (size_t i = 0; i < kRows; ++i) {
      // A statement that has been stepped must be reset before it is bound again. The reset keeps
      // the old bindings, so nulls are bound explicitly below. Otherwise a null cell would repeat
      // the value of the row before.
      sqlite3_reset(st);
      if (table_.g[i]) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call.
        sqlite3_bind_text(st, 1, table_.g[i]->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, 1);
      }
      if (table_.a[i]) {
        sqlite3_bind_int64(st, 2, *table_.a[i]);
      } else {
        sqlite3_bind_null(st, 2);
      }
      if (table_.b[i]) {
        sqlite3_bind_double(st, 3, *table_.b[i]);
      } else {
        sqlite3_bind_null(st, 3);
      }
      sqlite3_bind_int64(st, 4, *table_.id[i]);
      // SQLite keeps no NaN: it stores NULL, which a comparison in a filter drops as IEEE's false does.
      if (table_.c[i]) {
        sqlite3_bind_double(st, 5, *table_.c[i]);
      } else {
        sqlite3_bind_null(st, 5);
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    }
    exec("COMMIT");
    // sqlite3_close refuses to close a connection that still has open statements.
    sqlite3_finalize(st);
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Every row of a query, each cell as text ("<null>" for NULL, floats in the shortest form).
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    // ASSERT macros return without a value, so a function with a result has to use EXPECT.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) row.push_back(cell(st, c));
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return rows;
  }

  // The choice follows the type of the value in this row, not the declared type of the column. The
  // text pointer is valid only until the next step or finalize, and returning a std::string copies
  // it in time.
  static std::string cell(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_NULL: return "<null>";
      case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(st, c));
      case SQLITE_FLOAT: return double_shortest(sqlite3_column_double(st, c));
      default: return reinterpret_cast<const char*>(sqlite3_column_text(st, c));
    }
  }

  // The frame after one plugin with the given steps, as rows of texts over `columns`.
  std::vector<std::vector<std::string>> ours(const std::string& steps, const std::vector<std::string>& columns) {
    // The steps are spliced in as text, so they must already be a JSON array.
    const Json j = Json::parse(R"([{"name":"transform","steps":)" + steps + "}]");
    auto specs = parse_plugins_config(&j);
    EXPECT_TRUE(specs.ok()) << specs.error().message();
    ReportHandle section("plugins");
    auto out = apply_plugins(frame_, specs.value(), section);
    EXPECT_TRUE(out.ok()) << out.error().message();
    std::vector<std::vector<std::string>> rows(out.value().num_rows());
    // Each pass appends one cell to every row, so cells follow the order of `columns`, which must
    // match the SELECT list.
    for (const auto& name : columns) {
      const ColumnPtr c = out.value().column(name);
      EXPECT_TRUE(c) << name;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (c->is_null(i)) {
          rows[i].push_back("<null>");
        } else if (c->dtype() == DType::Float64) {
          rows[i].push_back(double_shortest(c->double_at(i)));
        } else {
          rows[i].push_back(value_text(*c, i));
        }
      }
    }
    return rows;
  }

  Table table_;
  DataFrame frame_;
  // When an assertion in SetUp fails early, TearDown still runs, and sqlite3_close accepts a null
  // pointer.
  sqlite3* db_ = nullptr;
};

TEST_F(SqliteOracle, Filter) {
  // Each pair holds our expression and its SQL equivalent. Integer division truncates on both
  // sides: "a / 7 = 3" keeps a from 21 to 27.
  const std::pair<const char*, const char*> cases[] = {
      {"a > 100 and b < 50", "a > 100 AND b < 50"},
      {"not (a > 0) or g = \"x\"", "NOT (a > 0) OR g = 'x'"},
      {"a * 2 >= b and g != \"Ж\"", "a * 2 >= b AND g != 'Ж'"},
      {"a / 7 = 3 or b <= -99", "a / 7 = 3 OR b <= -99"},
      // NaN and the infinities (no NOT and no != over them: SQLite's NULL for a NaN is not IEEE's false).
      {"c = 7.5", "c = 7.5"},
      {"c > 0 and a > 0", "c > 0 AND a > 0"},
      {"c <= b or c >= 100", "c <= b OR c >= 100"},
      {"c < -100", "c < -100"},
      {"c * 0 = 0", "c * 0 = 0"},
  };
  for (const auto& [expr, sql] : cases) {
    // The nested braces build [{"filter":{"where":expr}}].
    const Json steps = Json::array({{{"filter", {{"where", expr}}}}});
    const auto theirs = query(std::string("SELECT id FROM t WHERE ") + sql + " ORDER BY id");
    EXPECT_GT(theirs.size(), 10u) << sql;  // the case keeps some rows and drops others
    EXPECT_LT(theirs.size(), kRows - 10) << sql;
    EXPECT_EQ(ours(steps.dump(), {"id"}), theirs) << expr;
  }
}

TEST_F(SqliteOracle, Assign) {
  // Some pairs differ in form to get the same result. concat skips nulls while || turns null as
  // soon as one side is, hence the coalesce calls. An aggregate broadcast to every row becomes a
  // subquery. "a / (a - a)" divides by zero, which is null on both sides.
  const std::pair<const char*, const char*> cases[] = {
      {"a * 3 - a / 7", "a * 3 - a / 7"},
      {"b * a + 1.5", "b * a + 1.5"},
      {"if (a > 0) then a else -a", "CASE WHEN a > 0 THEN a ELSE -a END"},
      {"coalesce(a, 0) + abs(a)", "coalesce(a, 0) + abs(a)"},
      {"a / (a - a)", "a / (a - a)"},
      {"concat(g, \":\", a)", "coalesce(g, '') || ':' || coalesce(a, '')"},
      {"a - avg(a)", "a - (SELECT avg(a) FROM t)"},
      {"a > b", "a > b"},
  };
  for (const auto& [expr, sql] : cases) {
    const Json steps = Json::array({{{"transform", {{"assign", Json::array({{{"as", "r"}, {"expr", expr}}})}}}}});
    auto mine = ours(steps.dump(), {"r"});
    auto theirs = query(std::string("SELECT ") + sql + " FROM t ORDER BY id");
    // SQLite answers comparisons with 0/1.
    if (std::string(expr) == "a > b") {
      // A null matches neither word and stays "<null>".
      for (auto& row : mine) row[0] = row[0] == "true" ? "1" : row[0] == "false" ? "0" : row[0];
    }
    EXPECT_EQ(mine, theirs) << expr;
  }
}

TEST_F(SqliteOracle, Sort) {
  // SQLite puts nulls first in ascending order unless told otherwise. The final id demands that
  // rows with equal keys keep their input order, so the sort has to be stable.
  EXPECT_EQ(ours(R"([{"sort":{"by":["g","a"]}}])", {"id"}),
            query("SELECT id FROM t ORDER BY g ASC NULLS LAST, a ASC NULLS LAST, id"));
  // desc turns both keys around, but nulls stay last and ties still follow ascending id.
  EXPECT_EQ(ours(R"([{"sort":{"by":["g","b"],"desc":true}}])", {"id"}),
            query("SELECT id FROM t ORDER BY g DESC NULLS LAST, b DESC NULLS LAST, id"));
}

// The null g forms a group of its own on both sides. The second comparison needs no tie-break,
// because a and g together are the whole group key and no two result rows share both.
TEST_F(SqliteOracle, Aggregate) {
  const auto mine = ours(
      R"([{"aggregate":{"by":["g"],"agg":["sum(a) as s","count(*) as n","count(b) as nb","min(b) as lo","max(a) as hi","avg(a) as mean"]}}])",
      {"g", "s", "n", "nb", "lo", "hi", "mean"});
  // Ordering by min(id) lists the groups by first appearance, the order in which the aggregate
  // step returns them.
  const auto theirs = query(
      "SELECT g, sum(a), count(*), count(b), min(b), max(a), avg(a) FROM t GROUP BY g ORDER BY min(id)");
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t r = 0; r < mine.size(); ++r) {
    // The bound leaves out the last column, the mean. It is compared with a tolerance below, since
    // two ways of computing an average may differ in the last bits.
    for (size_t c = 0; c + 1 < mine[r].size(); ++c) EXPECT_EQ(mine[r][c], theirs[r][c]) << "group " << r << " col " << c;
    EXPECT_NEAR(std::stod(mine[r].back()), std::stod(theirs[r].back()), 1e-9) << "group " << r;
  }
  // Two keys, grouped and then sorted, against GROUP BY + ORDER BY.
  EXPECT_EQ(ours(R"([{"filter":{"where":"a > 900"}},{"aggregate":{"by":["g","a"],"agg":["count(*) as n"]}},{"sort":{"by":["a","g"]}}])",
                 {"g", "a", "n"}),
            query("SELECT g, a, count(*) FROM t WHERE a > 900 GROUP BY g, a ORDER BY a NULLS LAST, g NULLS LAST"));
}

}  // namespace
}  // namespace gw::plugins
