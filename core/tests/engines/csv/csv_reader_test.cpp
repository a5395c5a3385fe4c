// The CSV reader on byte strings: separators, quoting, BOM, line ends, ragged records, errors, the
// inference ladder and the leading-zero / long-digit rule; also separator detection and cell parsing.
#include "engines/csv/csv_reader.h"


#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include <optional>

#include <limits>

#include "engines/csv/cell_parse.h"
#include "engines/csv/dialect.h"
#include "engines/csv/input_pages.h"
#include "engines/csv/tokenizer.h"
#include "engines/csv/utf8_check.h"
#include "frame/value_text.h"
#include "support/executor_run.h"
#include "util/run_context.h"

namespace gw::csv {
namespace {

// Every cell as text ("<null>" for null), row by row.
std::vector<std::vector<std::string>> cells(const DataFrame& f) {
  std::vector<std::vector<std::string>> out(f.num_rows());
  for (size_t r = 0; r < f.num_rows(); ++r) {
    for (size_t c = 0; c < f.num_columns(); ++c) {
      const Column& col = *f.column(c);
      out[r].push_back(col.is_null(r) ? "<null>" : value_text(col, r));
    }
  }
  return out;
}

CsvTable read_ok(std::string_view data, CsvReadOptions o = {}) {
  auto t = read_csv(data, o);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
  return t.ok() ? std::move(t).value() : CsvTable{};
}

using Rows = std::vector<std::vector<std::string>>;
using Names = std::vector<std::string>;

TEST(CsvReader, StructureTable) {
  struct Case {
    const char* name;
    std::string data;
    char sep;
    Names names;
    Rows rows;
  } cases[] = {
      {"lf", "a,b\nx,y\nz,w\n", ',', {"a", "b"}, {{"x", "y"}, {"z", "w"}}},
      {"crlf", "a,b\r\nx,y\r\nz,w\r\n", ',', {"a", "b"}, {{"x", "y"}, {"z", "w"}}},
      {"no final newline", "a,b\nx,y", ',', {"a", "b"}, {{"x", "y"}}},
      {"bom", "\xEF\xBB\xBF" "a;b\nx;y\n", ';', {"a", "b"}, {{"x", "y"}}},
      {"tab", "a\tb\nx\ty\n", '\t', {"a", "b"}, {{"x", "y"}}},
      {"bar", "a|b\nx|y\n", '|', {"a", "b"}, {{"x", "y"}}},
      {"quoted separator and newline", "a,b\n\"x,1\",\"line1\nline2\"\n", ',', {"a", "b"}, {{"x,1", "line1\nline2"}}},
      {"doubled quotes", "a\n\"say \"\"hi\"\"\"\n", ',', {"a"}, {{"say \"hi\""}}},
      {"quote inside unquoted field", "a,b\nx\"y,z\n", ',', {"a", "b"}, {{"x\"y", "z"}}},
      {"text after closing quote", "a,b\n\"ab\"cd,z\n", ',', {"a", "b"}, {{"abcd", "z"}}},
      {"quoted crlf end", "a,b\r\n\"x\",\"y\"\r\n", ',', {"a", "b"}, {{"x", "y"}}},
      {"empty and quoted empty", "a,b,c\n,\"\",x\n", ',', {"a", "b", "c"}, {{"<null>", "", "x"}}},
      {"blank lines are not records", "\n\na,b\n\nx,y\r\n\r\n\nz,w\n\n", ',', {"a", "b"}, {{"x", "y"}, {"z", "w"}}},
      {"separator-only line", "a,b\n,\nx,y\n", ',', {"a", "b"}, {{"<null>", "<null>"}, {"x", "y"}}},
      {"trailing separator", "a,b,\nx,y,\n", ',', {"a", "b", "column_3"}, {{"x", "y", "<null>"}}},
      {"duplicate and empty names", "a,a,,b\n1,2,3,4\n", ',', {"a", "a_1", "column_3", "b"}, {{"1", "2", "3", "4"}}},
      {"header only", "a,b\n", ',', {"a", "b"}, {}},
      {"cyrillic", "имя;сумма\nИванов;10\n", ';', {"имя", "сумма"}, {{"Иванов", "10"}}},
      {"lone cr is data", "a\nx\ry\n", ',', {"a"}, {{"x\ry"}}},
  };
  for (const auto& c : cases) {
    CsvReadOptions o;
    o.separator = c.sep;
    CsvTable t = read_ok(c.data, o);
    EXPECT_EQ(t.frame.names(), c.names) << c.name;
    EXPECT_EQ(cells(t.frame), c.rows) << c.name;
  }
}

TEST(CsvReader, RaggedRecords) {
  CsvTable t = read_ok("a,b,c\n1,2\n1,2,3,4\n5\n");
  EXPECT_EQ(t.frame.names(), (Names{"a", "b", "c", "column_4"}));
  EXPECT_EQ(cells(t.frame), (Rows{{"1", "2", "<null>", "<null>"}, {"1", "2", "3", "4"}, {"5", "<null>", "<null>", "<null>"}}));
  EXPECT_EQ(t.stats.short_rows, 2u);
  EXPECT_EQ(t.stats.long_rows, 1u);
  EXPECT_EQ(t.stats.added_columns, 1u);
}

TEST(CsvReader, NoHeaderNamesColumnsFromOne) {
  CsvReadOptions o;
  o.has_header = false;
  CsvTable t = read_ok("1,2\n3,4\n", o);
  EXPECT_EQ(t.frame.names(), (Names{"column_1", "column_2"}));
  EXPECT_EQ(cells(t.frame), (Rows{{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(t.frame.column(0)->dtype(), DType::Int64);
}

TEST(CsvReader, Errors) {
  struct Case {
    const char* name;
    std::string data;
    const char* contains;
  } cases[] = {
      {"empty", "", "empty CSV"},
      {"only bom and blank lines", "\xEF\xBB\xBF\r\n\n", "empty CSV"},
      {"unterminated quote", "a,b\n1,2\n3,\"open\n4,5\n", "unterminated quoted field starting at line 3"},
      {"cp1251", "a;b\n\xC8\xE2\xE0\xED;1\n", "invalid utf-8 sequence at line 2"},
      {"truncated utf-8", "a\n\xD0", "invalid utf-8 sequence at line 2"},
      {"overlong", "a\n\xC0\xAF\n", "utf-8"},
      {"surrogate", "a\n\xED\xA0\x80\n", "utf-8"},
      {"binary", std::string("PK\x03\x04\x00\x00", 6), "utf-8"},
      {"utf-16", std::string("\xFF\xFE" "a\0,\0b\0", 8), "utf-8"},
  };
  for (const auto& c : cases) {
    auto t = read_csv(c.data);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.error().message().find(c.contains), std::string::npos) << c.name << ": " << t.error().message();
  }
}

TEST(CsvReader, FieldLimitAndPaddingBound) {
  CsvReadOptions o;
  o.max_columns = 3;
  auto t = read_csv("a,b\n1,2,3,4\n", o);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("more than 3 fields"), std::string::npos);
  // One wide record, then many one-field records: the padding would dwarf the input.
  std::string wide(100000, ',');
  std::string data = "h\n" + wide + "\n";
  for (int i = 0; i < 200000; ++i) data += "1\n";
  auto padded = read_csv(data);
  ASSERT_FALSE(padded.ok());
  EXPECT_NE(padded.error().message().find("too different numbers of fields"), std::string::npos);
}

TEST(CsvReader, ManyColumns) {
  std::string header, row;
  for (int i = 0; i < 100000; ++i) {
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on "," + s in release builds.
    if (i) {
      header += ',';
      row += ',';
    }
    header += 'c';
    header += std::to_string(i);
    row += std::to_string(i);
  }
  CsvTable t = read_ok(header + "\n" + row + "\n" + row + "\n");
  ASSERT_EQ(t.frame.num_columns(), 100000u);
  EXPECT_EQ(t.frame.num_rows(), 2u);
  EXPECT_EQ(t.frame.column(99999)->int_at(1), 99999);
}

TEST(CsvReader, InferenceLadder) {
  struct Case {
    const char* name;
    std::string column;  // values, one per line, after the header "v"
    DType dtype;
  } cases[] = {
      {"ints", "1\n-2\n0\n", DType::Int64},
      {"floats", "1.5\n2\n-0.25\n1e3\n", DType::Float64},
      {"bools", "true\nFALSE\nTrue\n", DType::Boolean},
      {"bool and number", "true\n1\n", DType::String},
      {"nulls only", "\"\"\n\n\"\"\n", DType::String},
      {"nulls then ints", ",\n,\n5,\n", DType::Int64},
      {"leading zero", "1\n007\n", DType::String},
      {"leading zero float", "00.5\n", DType::String},
      {"zero and zero point five", "0\n0.5\n-0\n", DType::Float64},
      {"sixteen digits", "1234567890123456\n", DType::String},
      {"fifteen digits", "123456789012345\n", DType::Int64},
      {"long fraction", "0.1234567890123456\n", DType::String},
      {"nan and inf stay text", "nan\ninf\n", DType::String},
      {"spaces are text", " 5\n", DType::String},
      {"quoted numbers", "\"12\"\n\"13\"\n", DType::Int64},
      {"dates stay text", "2024-03-05\n05.03.2024\n", DType::String},
  };
  for (const auto& c : cases) {
    CsvTable t = read_ok("v\n" + c.column);
    ASSERT_GE(t.frame.num_columns(), 1u) << c.name;
    EXPECT_EQ(t.frame.column(0)->dtype(), c.dtype) << c.name;
  }
}

TEST(CsvReader, LaterValuesWidenOrTurnColumnToText) {
  std::string data = "i,f,b\n";
  for (int r = 0; r < 150; ++r) data += std::to_string(r) + "," + std::to_string(r) + ".5,true\n";
  data += "2.5,oops,007\n1,1,false\n";
  CsvReadOptions o;
  o.batch_rows = 16;  // the change of type lands in a later batch
  CsvTable t = read_ok(data, o);
  ASSERT_EQ(t.frame.num_rows(), 152u);
  // An integer column meeting a float widens in place.
  EXPECT_EQ(t.frame.column(0)->dtype(), DType::Float64);
  EXPECT_EQ(t.frame.column(0)->double_at(150), 2.5);
  EXPECT_EQ(t.frame.column(0)->double_at(3), 3.0);
  // Text in a float column or a leading-zero code in a boolean column: the column is read as text, every
  // original text kept.
  EXPECT_EQ(t.frame.column(1)->dtype(), DType::String);
  EXPECT_EQ(t.frame.column(1)->string_at(0), "0.5");
  EXPECT_EQ(t.frame.column(1)->string_at(150), "oops");
  EXPECT_EQ(t.frame.column(2)->dtype(), DType::String);
  EXPECT_EQ(t.frame.column(2)->string_at(150), "007");
  EXPECT_EQ(t.stats.retyped_columns, (Names{"f", "b"}));

  o.mismatch_as_null = true;
  CsvTable n = read_ok(data, o);
  EXPECT_EQ(n.frame.column(1)->dtype(), DType::Float64);
  EXPECT_TRUE(n.frame.column(1)->is_null(150));
  EXPECT_EQ(n.stats.mismatched_values, 2u);
}

TEST(CsvReader, HugeFieldsKeepTheirText) {
  std::string big(1 << 20, 'x');
  std::string quoted_big(1, '"');
  quoted_big.append(1 << 19, 'a').append("\"\"").append(1 << 19, 'b').push_back('"');
  std::string data = "a,b\n";
  data.append(big).append(",").append(quoted_big).push_back('\n');
  CsvTable t = read_ok(data);
  ASSERT_EQ(t.frame.num_rows(), 1u);
  EXPECT_EQ(t.frame.column(0)->string_at(0).size(), big.size());
  auto s = t.frame.column(1)->string_at(0);
  ASSERT_EQ(s.size(), (size_t{1} << 20) + 1);
  EXPECT_EQ(s[1 << 19], '"');
}

TEST(CsvReader, RoundTripOfRandomQuotedRecords) {
  // Records written with quoting where needed (separators, quotes, CR/LF, long texts crossing the
  // scanner's 64-byte blocks) read back field for field.
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"a", "Ж", ",", ";", "\"", "\n", "\r\n", " ", "x\"y", std::string(70, 'q'), "ё,ё"};
  for (char sep : {',', ';'}) {
    Rows expected;
    std::string data;
    for (int r = 0; r < 300; ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < 5; ++c) {
        std::string v = "v";
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) v += pieces[rng() % pieces.size()];
        row.push_back(v);
      }
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) data += sep;
        const std::string& v = row[c];
        if (v.find_first_of(std::string("\"\r\n") + sep) != std::string::npos) {
          data += '"';
          for (char ch : v) data += (ch == '"') ? std::string("\"\"") : std::string(1, ch);
          data += '"';
        } else {
          data += v;
        }
      }
      data += (r % 2) ? "\r\n" : "\n";
      expected.push_back(row);
    }
    CsvReadOptions o;
    o.separator = sep;
    o.has_header = false;
    o.batch_rows = 7;
    CsvTable t = read_ok(data, o);
    EXPECT_EQ(cells(t.frame), expected) << sep;
  }
}

TEST(Tokenizer, BatchesCoverEveryRecordOnce) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += std::to_string(i) + ",\"q" + std::to_string(i) + "\"\n";
  Tokenizer tk(data, ',', 10);
  RecordBatch b;
  size_t rows = 0;
  while (!tk.done()) {
    b.clear();
    ASSERT_TRUE(tk.next_batch(&b, 7, 1000).ok());
    ASSERT_LE(b.rows(), 7u);
    for (size_t r = 0; r < b.rows(); ++r) {
      std::string scratch;
      EXPECT_EQ(field_text(data, b.row(r)[0], &scratch), std::to_string(rows + r));
      EXPECT_EQ(field_text(data, b.row(r)[1], &scratch), std::string(1, 'q').append(std::to_string(rows + r)));
    }
    rows += b.rows();
  }
  EXPECT_EQ(rows, 1000u);
}

TEST(Dialect, DetectSeparator) {
  struct Case {
    const char* data;
    char sep;
  } cases[] = {
      {"a;b;c,d\n", ';'},   {"a;b,c\n", ';'},      {"a,b,c;d\n", ','},   {"a\tb\tc;d\n", '\t'},
      {"a|b|c\td\te\n", '\t'}, {"a|b|c|d\te\tf\n", '|'}, {"", ','},      {"abc\n", ','},
      {"  \r\n \n\"x;y\",z\n", ';'},  // blank lines skipped; quotes ignored when counting
      {"Title line\na;b;c\n", ','},   // the first non-blank line decides
      {"\t\n", '\t'},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_csv_separator(c.data), c.sep) << c.data;
  std::string long_first(9000, 'x');
  EXPECT_EQ(detect_csv_separator(long_first + ";\n"), ',');  // beyond the 8 KiB sample
}

TEST(Dialect, DelimiterOption) {
  EXPECT_EQ(parse_delimiter_option(" ; "), std::optional<char>(';'));
  EXPECT_EQ(parse_delimiter_option("tab"), std::optional<char>('\t'));
  EXPECT_EQ(parse_delimiter_option("TAB"), std::optional<char>('\t'));
  EXPECT_EQ(parse_delimiter_option("\\t"), std::optional<char>('\t'));
  EXPECT_EQ(parse_delimiter_option("Tab"), std::optional<char>('T'));
  EXPECT_EQ(parse_delimiter_option(""), std::nullopt);
  EXPECT_EQ(parse_delimiter_option("\t"), std::nullopt);
  EXPECT_EQ(parse_delimiter_option("\xC2\xA0"), std::nullopt);
  EXPECT_EQ(parse_delimiter_option("|;"), std::optional<char>('|'));
  EXPECT_EQ(parse_delimiter_option("ё"), std::nullopt);
  EXPECT_TRUE(is_unusable_delimiter_option("ё"));
  EXPECT_TRUE(is_unusable_delimiter_option("\""));
  EXPECT_FALSE(is_unusable_delimiter_option("  "));
  EXPECT_FALSE(is_unusable_delimiter_option(";"));
  EXPECT_EQ(separator_log_line(';'), "[CSV] auto-detected separator: ; (0x3B)");
  EXPECT_EQ(separator_log_line('\t'), "[CSV] auto-detected separator: \t (0x09)");
}

TEST(CellParse, NumbersAndBooleans) {
  int64_t i = 0;
  double d = 0;
  bool b = false;
  EXPECT_TRUE(parse_cell_int("-12", &i));
  EXPECT_EQ(i, -12);
  EXPECT_FALSE(parse_cell_int("+12", &i));
  EXPECT_FALSE(parse_cell_int("012", &i));
  EXPECT_FALSE(parse_cell_int("1 000", &i));
  EXPECT_TRUE(parse_cell_float("+1.5e2", &d));
  EXPECT_EQ(d, 150.0);
  EXPECT_TRUE(parse_cell_float(".5", &d));
  EXPECT_FALSE(parse_cell_float("1,5", &d));
  EXPECT_FALSE(parse_cell_float("e5", &d));
  EXPECT_FALSE(parse_cell_float("-", &d));
  // Out of the double range, as Python reads it: an infinity, or zero below it.
  EXPECT_TRUE(parse_cell_float("1.79769313486232e+308", &d));  // DBL_MAX to 15 digits
  EXPECT_EQ(d, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(parse_cell_float("-1e999", &d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(parse_cell_float("1e-999", &d));
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(parse_cell_bool("TRUE", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(parse_cell_bool("yes", &b));
  EXPECT_EQ(classify_cell("000"), CellClass::Text);
  EXPECT_EQ(classify_cell("0.000000000000000001"), CellClass::Float);  // one significant digit
  EXPECT_EQ(widen(CellClass::Int, CellClass::Float), CellClass::Float);
  EXPECT_EQ(widen(CellClass::Bool, CellClass::Int), CellClass::Text);
  EXPECT_EQ(widen(CellClass::Null, CellClass::Bool), CellClass::Bool);
}

// Number texts around the 15-digit line, where the digit-counting scan takes over from the quick one,
// and random decimals read to exactly the double that strtod gives.
TEST(CellParse, SignificantDigitLineAndCorrectRounding) {
  struct Case {
    const char* text;
    CellClass cls;
  } cases[] = {
      {"123456789012.345", CellClass::Float},      // 15 digits
      {"1234567890123.456", CellClass::Text},      // 16 significant digits
      {"0.123456789012345", CellClass::Float},     // 16 digits, 15 significant
      {"0.00000000000000123", CellClass::Float},   // 18 digits, 3 significant
      {"-0.0000000000000001234567890123456", CellClass::Text},
      {"100000000000000.0", CellClass::Text},      // trailing zeros count
      {"1000000000000.00", CellClass::Float},
      {"1.5e3", CellClass::Float},
      {"1.5e", CellClass::Text},
      {"12.5x", CellClass::Text},
      {"007.5", CellClass::Text},
      {"1.", CellClass::Float},
      {"+7", CellClass::Float},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_cell(c.text), c.cls) << c.text;

  std::mt19937_64 rng(11);
  for (int k = 0; k < 20000; ++k) {
    const int int_digits = 1 + static_cast<int>(rng() % 8);
    const int frac_digits = static_cast<int>(rng() % (16 - int_digits));
    std::string t = (rng() & 1) ? "-" : "";
    t += static_cast<char>('1' + rng() % 9);
    for (int i = 1; i < int_digits; ++i) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0) {
      t += '.';
      for (int i = 0; i < frac_digits; ++i) t += static_cast<char>('0' + rng() % 10);
    }
    double d = 0;
    ASSERT_TRUE(parse_cell_float(t, &d)) << t;
    EXPECT_EQ(d, std::strtod(t.c_str(), nullptr)) << t;
  }
}

}  // namespace
}  // namespace gw::csv

namespace gw::csv {
namespace {

// Everything a read gives, as text: names, dtypes, every cell and the stats.
std::string describe(const CsvTable& t) {
  std::string out;
  for (size_t j = 0; j < t.frame.num_columns(); ++j) {
    out += t.frame.name(j) + ":" + std::string(dtype_name(t.frame.column(j)->dtype())) + "\n";
    for (size_t i = 0; i < t.frame.num_rows(); ++i) {
      out += t.frame.column(j)->is_null(i) ? "<null>" : value_text(*t.frame.column(j), i);
      out += '|';
    }
    out += '\n';
  }
  const CsvReadStats& s = t.stats;
  out += std::to_string(s.rows) + " " + std::to_string(s.short_rows) + " " + std::to_string(s.long_rows) + " " +
         std::to_string(s.added_columns) + " " + std::to_string(s.mismatched_values);
  for (const std::string& r : s.retyped_columns) out += " " + r;
  return out;
}

// Columns are fed on several threads: a ragged, retyping input read in small batches gives the same
// table and stats as when the reading thread may use one CPU only (one thread, record by record).
TEST(CsvReader, SameTableOnOneCpuAsOnAll) {
  std::string csv = "id,amount,flag,code,note\r\n";
  for (int k = 0; k < 6000; ++k) {
    csv += std::to_string(k) + ",";
    csv += k == 4500 ? "n/a" : std::to_string(k * 3) + "." + std::to_string(k % 100);  // retyped late
    csv += k % 7 == 0 ? ",," : (k % 2 ? ",true," : ",false,");
    csv += k == 5100 ? "x" : std::to_string(k % 50);  // an int column that turns into text
    csv += ",\"note \"\"" + std::to_string(k) + "\"\"\r\n with a line\"";
    if (k == 1234 || k == 3001) csv += ",extra,more";  // long records open columns in a later batch
    if (k % 997 == 0) csv.resize(csv.rfind(','));      // short records
    csv += k % 3 ? "\r\n" : "\n";
  }
  for (bool as_null : {false, true}) {
    CsvReadOptions o;
    o.batch_rows = 50;
    o.mismatch_as_null = as_null;
    // One thread's worth of parallelism: every stage runs on the calling thread alone.
    std::optional<test::ExecutorRun> narrow;
    narrow.emplace(1);
    auto single = read_csv(csv, o);
    narrow.reset();
    auto all = read_csv(csv, o);
    ASSERT_TRUE(single.ok() && all.ok());
    EXPECT_EQ(describe(*single), describe(*all)) << "mismatch_as_null " << as_null;
    EXPECT_EQ(all->frame.num_columns(), 7u);
    EXPECT_EQ(all->stats.retyped_columns.size(), as_null ? 0u : 2u);
  }
}

// Reads `data` record by record (a small input, automatic chunking) and in chunks of many sizes
// (so that chunk starts fall on every kind of place: inside quoted fields, between CR and LF, on blank
// lines) and expects the same table, stats and errors. Returns the chunk counts seen.
std::vector<size_t> expect_same_in_chunks(const std::string& data, CsvReadOptions o, const std::string& what) {
  o.chunk_bytes = 0;
  auto whole = read_csv(data, o);
  std::vector<size_t> counts;
  for (size_t bytes : {1, 2, 3, 5, 8, 13, 21, 64, 333, 100000}) {
    o.chunk_bytes = bytes;
    auto chunked = read_csv(data, o);
    EXPECT_EQ(whole.ok(), chunked.ok()) << what << ", chunks of " << bytes;
    if (whole.ok() != chunked.ok()) continue;
    if (!whole.ok()) {
      EXPECT_EQ(whole.error().message(), chunked.error().message()) << what << ", chunks of " << bytes;
      continue;
    }
    EXPECT_EQ(whole->stats.chunks, 0u) << what;
    EXPECT_EQ(describe(*whole), describe(*chunked)) << what << ", chunks of " << bytes;
    counts.push_back(chunked->stats.chunks);
  }
  return counts;
}

TEST(CsvReaderChunks, BoundariesInsideQuotesAndLineEnds) {
  // Quoted fields with line feeds (CRLF inside too), CRLF and LF record ends, blank lines between
  // records, doubled quotes: every chunk size lands some chunk starts inside a field.
  std::string data = "id,note,amount\r\n";
  for (int k = 0; k < 120; ++k) {
    data += std::to_string(k) + ",";
    if (k % 3 == 0) data += "\"line one\nline \"\"two\"\"\r\nthree\n\"";
    else if (k % 3 == 1) data += "\"a,\n\"";
    else data += "plain";
    data += "," + std::to_string(k) + "." + std::to_string(k % 10);
    data += k % 2 ? "\r\n" : "\n";
    if (k % 17 == 0) data += "\r\n\n";
  }
  CsvReadOptions o;
  o.infer_rows = 4;
  o.batch_rows = 3;
  for (size_t n : expect_same_in_chunks(data, o, "quoted line feeds")) EXPECT_GT(n, 1u);
  o.has_header = false;
  for (size_t n : expect_same_in_chunks("\xEF\xBB\xBF" + data, o, "no header, BOM")) EXPECT_GT(n, 1u);
  o.has_header = true;
  // The file's end without a line feed, and a file that fits its inference window (one chunk).
  expect_same_in_chunks(data + "120,\"last\nrecord\",1.5", o, "no final line feed");
  o.infer_rows = 1000;
  for (size_t n : expect_same_in_chunks(data, o, "all in the window")) EXPECT_EQ(n, 1u);
}

TEST(CsvReaderChunks, LateTypeChanges) {
  // Each column changes only in the last records, far from the inference window: int to float, int to
  // text, float to text, bool to text, and "-0" after an int column widened in an earlier chunk (a
  // float keeps its sign there).
  auto make = [](const std::string& last) {
    std::string d = "i,t,f,b,z\n";
    for (int k = 0; k < 200; ++k) {
      d += std::to_string(k) + "," + std::to_string(k) + "," + std::to_string(k) + ".25," +
           (k % 2 ? "true" : "") + "," + (k == 120 ? "0.5" : std::to_string(k % 5)) + "\n";
    }
    return d + last;
  };
  struct Case {
    const char* name;
    std::string last;
  } cases[] = {
      {"int to float", "2.5,1,1.5,false,1\n"},
      {"int and float and bool to text", "1,n/a,x,007,1\n"},
      {"minus zero after widening", "1,1,1.5,true,-0\n3,3,3.5,,-0.0\n"},
      {"minus zero before widening", ""},
      {"long digits stay text", "1,1234567890123456,1.5,true,1\n"},
  };
  for (const auto& c : cases) {
    std::string data = make(c.last);
    if (std::string(c.name) == "minus zero before widening") data.insert(data.find("\n") + 1, "1,1,1.5,true,-0\n");
    for (bool as_null : {false, true}) {
      CsvReadOptions o;
      o.infer_rows = 5;
      o.mismatch_as_null = as_null;
      expect_same_in_chunks(data, o, c.name + std::string(as_null ? " (null)" : ""));
    }
  }
  // The widened column holds the sign where the record-by-record read holds it.
  CsvReadOptions o;
  o.infer_rows = 5;
  o.chunk_bytes = 16;
  CsvTable t = read_ok(make("1,1,1.5,true,-0\n"), o);
  ASSERT_EQ(t.frame.column(4)->dtype(), DType::Float64);
  EXPECT_TRUE(std::signbit(t.frame.column(4)->double_at(200)));
  EXPECT_EQ(t.stats.retyped_columns, Names{});
}

TEST(CsvReaderChunks, IrregularInputFallsBackWithTheSameMessages) {
  std::string base = "a,b,c\n";
  for (int k = 0; k < 150; ++k) base += std::to_string(k) + ",x" + std::to_string(k) + "," + std::to_string(k * 2) + "\n";
  struct Case {
    const char* name;
    std::string tail;
  } cases[] = {
      {"short record late", "1,2\n3,4,5\n"},
      {"long record late", "1,2,3,4,5\n6,7,8\n"},
      {"unterminated quote late", "1,\"open,3\n4,5,6\n"},
      {"too many fields late", "1,2,3,4,5,6,7,8,9,10,11\n"},
  };
  for (const auto& c : cases) {
    CsvReadOptions o;
    o.infer_rows = 3;
    o.max_columns = 8;
    const std::string data = base + c.tail;
    for (size_t n : expect_same_in_chunks(data, o, c.name)) EXPECT_EQ(n, 0u) << c.name;
  }
  // A ragged inference window reads record by record from the start.
  CsvReadOptions o;
  o.infer_rows = 3;
  for (size_t n : expect_same_in_chunks("a,b,c\n1,2\n" + base.substr(6), o, "ragged window")) EXPECT_EQ(n, 0u);
  // The messages are those of the record-by-record read.
  o.chunk_bytes = 7;
  auto t = read_csv(base + "1,\"open,3\n4,5,6\n", o);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("unterminated quoted field starting at line 152"), std::string::npos)
      << t.error().message();
  CsvTable r = read_ok(base + "1,2\n", o);
  EXPECT_EQ(r.stats.short_rows, 1u);
}

TEST(Utf8Check, PiecesOnThreadsAgreeWithOnePass) {
  // Whole characters of 1 to 4 bytes in a row, so the cuts between pieces land inside every kind of
  // sequence; faults placed at the cuts and at the end.
  std::string text;
  const std::string unit = "a\xD1\x8F\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, я, €, 😀
  while (text.size() < (size_t{9} << 20)) text += unit;
  auto same = [&](const std::string& data, const std::string& what) {
    const Status one = check_utf8_text(data, 1);
    const Status four = check_utf8_text(data, 4);
    EXPECT_EQ(one.ok(), four.ok()) << what;
    if (!one.ok() && !four.ok()) {
      EXPECT_EQ(one.error().message(), four.error().message()) << what;
    }
    return four.ok();
  };
  EXPECT_TRUE(same(text, "valid"));
  const size_t cut = text.size() / 4;
  for (size_t at : {cut - 1, cut, cut + 1, cut + 2, 2 * cut + 3, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '\xFF';  // never UTF-8: a sequence cut short, and lone continuation bytes after it
    EXPECT_FALSE(same(bad, "0xFF at " + std::to_string(at)));
    bad = text;
    bad[at] = '\0';
    EXPECT_FALSE(same(bad, "NUL at " + std::to_string(at)));
  }
  EXPECT_FALSE(same(text + "\xE2\x82", "truncated at the end"));
}

// The columns a read builds count against the run's work budget on every path (one pass, chunks,
// columns read again as text): a budget below the input's size stops the read with the budget's
// text, and a read within budget has charged at least the bytes it took in.
TEST(CsvReader, ColumnsCountAgainstTheRunsWorkBudget) {
  std::string data = "id,name,code\n";
  for (int r = 0; r < 60000; ++r) data += std::to_string(r) + ",some name " + std::to_string(r) + "," + std::to_string(r) + "\n";
  data += "1,late,x\n";  // the code column turns into text after the inference window
  struct Case {
    const char* name;
    size_t chunk_bytes;
  } cases[] = {{"one pass", 0}, {"chunks", 256 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvReadOptions o;
    o.chunk_bytes = c.chunk_bytes;
    {
      auto ctx = std::make_shared<RunContext>(RunLimits{});
      RunScope run(ctx);
      CsvTable t = read_ok(data, o);
      EXPECT_EQ(t.frame.num_rows(), 60001u);
      EXPECT_EQ(t.stats.retyped_columns, (Names{"code"}));
      EXPECT_EQ(t.stats.chunks > 1, c.chunk_bytes != 0);
      EXPECT_GE(ctx->work_used(), data.size());
    }
    RunLimits tight;
    tight.work_bytes = 512 * 1024;
    RunScope run(std::make_shared<RunContext>(tight));
    try {
      (void)read_csv(data, o);
      ADD_FAILURE() << "the read passed its budget";
    } catch (const RunLimitExceeded& e) {
      EXPECT_NE(std::string(e.what()).find("work budget"), std::string::npos) << e.what();
    }
  }
}

// The input and the file it came from, as a CSV load holds them.
struct InputFile {
  std::string path;
  std::vector<uint8_t> bytes;
  explicit InputFile(const std::string& text) : bytes(text.begin(), text.end()) {
    char name[] = "/tmp/gw_csv_pages_XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
  }
  ~InputFile() { std::remove(path.c_str()); }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The chunked read gives the input back page by page as its records reach the columns (a page given
// back reads as zeros): the table is the one the input kept whole gives, with quoted line feeds across
// chunk boundaries, and also when the read must go over the input again (a column turned into text
// late; "-0" after an integer column widened in an earlier chunk, read record by record), which reads
// it back from the file first. A file changed meanwhile is an error, not another table.
TEST(CsvReaderChunks, InputGivenBackAsChunksAreReadGivesTheSameTable) {
  auto make = [](const std::string& last) {
    std::string d = "id,note,amount,code\n";
    for (int k = 0; k < 40000; ++k) {
      d += std::to_string(k) + ",";
      d += k % 7 == 0 ? "\"quoted, \"\"with\"\"\nline feed\"" : "plain " + std::to_string(k);
      d += "," + std::to_string(k % 1000) + "." + std::to_string(k % 100) + ",";
      d += (k == 30 ? "0.5" : std::to_string(k % 5)) + "\n";
    }
    return d + last;
  };
  struct Case {
    const char* name;
    std::string last;
    bool read_again;
  } cases[] = {
      {"regular", "", false},
      {"late text", "1,x,2.5,n/a\n", true},
      {"minus zero after widening", "1,x,2.5,-0\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvReadOptions o;
    o.infer_rows = 5;
    o.chunk_bytes = 64 * 1024;
    const std::string data = make(c.last);
    const CsvTable whole = read_ok(data, o);
    InputFile input(data);
    FileInputPages pages(input.bytes.data(), input.bytes.size(), input.path);
    o.pages = &pages;
    const CsvTable given_back = read_ok(input.text(), o);
    EXPECT_EQ(describe(given_back), describe(whole));
    if (c.read_again) {
      EXPECT_EQ(pages.released_bytes(), 0u);  // all read back (the table above needed it)
      EXPECT_EQ(input.text(), data);
    } else {
      EXPECT_GT(pages.released_bytes(), data.size() / 2);
      EXPECT_GT(given_back.stats.chunks, 10u);
    }
  }
  // The file changes after it was read into memory: bringing the input back fails.
  const std::string data = make("1,x,2.5,n/a\n");
  InputFile input(data);
  std::string changed = data;
  for (size_t i = data.size() / 4; i < data.size() * 3 / 4; ++i) {
    if (changed[i] == 'p') changed[i] = 'q';  // "plain" in every record of the middle half
  }
  {
    std::FILE* f = std::fopen(input.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), f), changed.size());
    std::fclose(f);
  }
  FileInputPages pages(input.bytes.data(), input.bytes.size(), input.path);
  CsvReadOptions o;
  o.infer_rows = 5;
  o.chunk_bytes = 64 * 1024;
  o.pages = &pages;
  auto t = read_csv(input.text(), o);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("the input file changed while it was read"), std::string::npos)
      << t.error().message();
}

}  // namespace
}  // namespace gw::csv
