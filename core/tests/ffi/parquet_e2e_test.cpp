// Parquet output end to end through the C interface: `write.format` parquet gives sheet_N.parquet,
// compressed as `parquet_compression` says, which our reader and DuckDB read back with the sheet's
// values. Needs node and tests/peers (npm ci) for DuckDB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "parquet/metadata.h"
#include "engines/parquet/parquet_reader.h"
#include "formats/writers/parquet_writer.h"
#include "frame/builder.h"
#include "frame/parse.h"
#include "support/conversion_fixture.h"
#include "support/parquet_peer.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

// Adds nothing to the shared conversion fixture, from which the tests take write_input, run, read
// and out_files and the dir_ and out_ paths.
class ParquetE2E : public test::ConversionTest {};

TEST_F(ParquetE2E, CsvToParquet) {
  // The empty qty and the Cyrillic name put a null and multi-byte text through the whole
  // conversion.
  const std::string input = write_input("in.csv", "name,qty,price\napple,3,1.5\npear,,2.25\nплюм,7,0.75\n");
  const Json r = run(R"({"write":{"format":"parquet","options":{"parquet_compression":"zstd"}}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.parquet"}));
  const std::string bytes = read("sheet_0.parquet");
  auto frame = parquet::read_parquet(bytes);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->num_rows(), 3u);
  const test::PeerJson ours = test::canonical_rows(*frame);

  // A Parquet file ends with its metadata, a 4-byte little-endian metadata length and a 4-byte
  // magic. The length is therefore 8 bytes from the end, and the metadata lies just before it:
  // with 1000 bytes and a length of 200 it starts at 792.
  uint32_t len;
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  auto meta = parquet::parse_file_metadata(std::string_view(bytes).substr(bytes.size() - 8 - len, len));
  ASSERT_TRUE(meta.ok());
  // The codec is checked in the metadata because reading the values back would succeed with any
  // supported codec and would not show that the option was applied.
  EXPECT_EQ(meta->row_groups.at(0).columns.at(0).meta->codec, parquet::Codec::Zstd);

  const std::string path = (std::filesystem::path(out_) / "sheet_0.parquet").string();
  auto duck = test::run_parquet_peer("duckdb '" + path + "'");
  ASSERT_EQ(duck.exit_code, 0) << "the npm peer failed; run `npm ci` in tests/peers";
  // The peer's output is a JSON object keyed by the path it was given.
  const auto j = test::PeerJson::parse(duck.out).at(path);
  EXPECT_EQ(j.at("columns").get<std::vector<std::string>>(), frame->names());
  // compare_rows returns a description of the differences, so an empty string means that the rows
  // agree.
  EXPECT_EQ(test::compare_rows(frame->names(), ours, j.at("rows")), "");
  EXPECT_NE(duck.out.find("плюм"), std::string::npos);
}

TEST_F(ParquetE2E, ParquetInputToJsonKeepsTypesAndNesting) {
  // List offsets 0, 2, 2 give the first row elements 0 and 1 and the second row an empty list. Day
  // 19723 after 1970-01-01 is 2024-01-01. The second row also has a null date and a null name
  // inside its struct.
  auto frame = DataFrame::make(
      {"id", "day", "tags", "client"},
      {make_int64_column({1, 2}), make_date_column({19723, std::nullopt}),
       *make_list_column({0, 2, 2}, make_string_column({"a", "б"})),
       *make_struct_column({"name"}, {make_string_column({"ООО Ромашка", std::nullopt})}, 2)});
  ASSERT_TRUE(frame.ok());
  StringSink sink;
  ASSERT_TRUE(write_parquet(*frame, sink, {}).ok());
  const std::string input = write_input("orders.parquet", sink.data());
  const Json r = run(R"({"write":{"format":"json"}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  ASSERT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json doc = Json::parse(read("sheet_0.json"));
  ASSERT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc[0]["id"], 1);
  EXPECT_EQ(doc[0]["day"], "2024-01-01");
  EXPECT_EQ(doc[0]["tags"], Json::parse(R"(["a", "б"])"));
  EXPECT_EQ(doc[0]["client"]["name"], "ООО Ромашка");
  // A null date becomes a JSON null, while an empty list stays an empty array; the two must not be
  // merged.
  EXPECT_EQ(doc[1]["day"], nullptr);
  EXPECT_EQ(doc[1]["tags"], Json::array());

  // A damaged file is an error report and no output.
  const std::string broken = write_input("broken.parquet", sink.data().substr(0, sink.data().size() - 3));
  // The second run has its own directory, because out_ still holds the sheet from the first. Its
  // input lacks the last 3 bytes, which cuts into the magic that closes a Parquet file.
  const std::string out2 = out_ + "2";
  const Json bad = run(R"({"write":{"format":"json"}})", broken, out2);
  EXPECT_NE(bad["status"], "success") << bad.dump(2);
  // The whole report is searched, so the test does not fix which section carries the message.
  EXPECT_NE(bad.dump().find("Parquet read error"), std::string::npos) << bad.dump(2);
}

// Date-times in nanoseconds, milliseconds and microseconds and zone-aware ones, written by DuckDB at
// test time, reach the writers (JSON both layouts, CSV, XML, 1C value table, XLSX, Parquet) with the
// unit's digits and the zone's offset, value by value as
// DuckDB reads the same file; DuckDB reads our Parquet back with the same units and UTC adjustment.
// Known difference: openpyxl turns a workbook serial into a time rounded to the millisecond, so the
// XLSX values of the naive columns are compared to within one millisecond.
TEST_F(ParquetE2E, TimeUnitsAndZonesReachEveryWriterAsDuckDbReadsThem) {
  const std::string input = (dir_ / "stamps.parquet").string();
  ASSERT_EQ(test::run_parquet_peer("stamps-write '" + input + "'").exit_code, 0) << "run `npm ci` in tests/peers";
  // DuckDB's reading of the file is the reference for every comparison below.
  const auto source_run = test::run_parquet_peer("stamps-read '" + input + "'");
  ASSERT_EQ(source_run.exit_code, 0);
  const test::PeerJson source = test::PeerJson::parse(source_run.out);
  // The order matters: the zoned column has index 3, which the helpers below test for.
  const std::vector<std::string> cols = {"ns", "ms", "us", "tz"};
  ASSERT_EQ(source.at("columns").get<std::vector<std::string>>(), cols);
  // Units and UTC flags are checked first, so a change in the generated file stops the test here
  // and is not taken for a writer's error.
  ASSERT_EQ(source.at("units").get<std::vector<std::string>>(), (std::vector<std::string>{"NANOS", "MILLIS", "MICROS", "MICROS"}));
  ASSERT_EQ(source.at("utc").get<std::vector<bool>>(), (std::vector<bool>{false, false, false, true}));
  const auto& rows = source.at("rows");
  ASSERT_EQ(rows.size(), 60u);

  // Expected texts, made from DuckDB's "YYYY-MM-DD HH:MM:SS.<all the unit's digits>" (UTC when zoned).
  struct Parts {
    std::string date, clock, frac;
  };
  // In "2024-01-02 03:04:05.123456" the date takes positions 0 to 9, the clock 11 to 18, and the
  // fraction starts at 20, after the dot.
  auto parts = [](const std::string& t) { return Parts{t.substr(0, 10), t.substr(11, 8), t.substr(20)}; };
  // Zeros are removed in groups of three down to three digits: 123456000 gives .123456, 120000000
  // gives .120, and 000000000 ends as 000 and gives nothing.
  auto fewest = [](std::string frac) {  // none for zero, else the fewest of 3, 6, 9 digits
    while (frac.size() > 3 && frac.compare(frac.size() - 3, 3, "000") == 0) frac.resize(frac.size() - 3);
    return frac == "000" ? std::string() : "." + frac;
  };
  const auto zone = [&](size_t c) { return c == 3 ? std::string("+00:00") : std::string(); };
  using Form = std::function<std::string(const Parts&, size_t)>;
  // Compact JSON separates date and clock with a space for naive values and with T for zoned ones,
  // and shortens the fraction.
  const Form compact = [&](const Parts& p, size_t c) {
    return p.date + (c == 3 ? "T" : " ") + p.clock + fewest(p.frac) + zone(c);
  };
  // Pretty JSON, XML and zoned XLSX cells share this form, which keeps all the unit's digits,
  // zeros included.
  const Form pretty = [&](const Parts& p, size_t c) { return p.date + " " + p.clock + "." + p.frac + zone(c); };
  const Form csv = [&](const Parts& p, size_t c) { return p.date + "T" + p.clock + "." + p.frac + zone(c); };
  // The value table holds 14 digits without fraction or offset, so 2024-01-02 03:04:05.999 gives
  // 20240102030405. The fraction is cut, not rounded.
  const Form vt = [&](const Parts& p, size_t) {
    std::string digits;
    for (char ch : p.date + p.clock) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    return digits;
  };
  // A null has no text here, because each format writes it in its own way and the caller supplies
  // that form.
  auto expected = [&](const Form& form, size_t r, size_t c) -> std::optional<std::string> {
    const auto& v = rows[r][c];
    if (v.is_null()) return std::nullopt;
    return form(parts(v.get<std::string>()), c);
  };
  auto convert = [&](const std::string& config, const std::string& file) {
    // Clears the previous format's output, so a file left from an earlier conversion cannot be
    // read as the result of this one.
    std::filesystem::remove_all(out_);
    const Json r = run(config, input, out_);
    EXPECT_EQ(r["status"], "success") << r.dump(2);
    return read(file);
  };
  // Counts the compared values, so that a loop that skips some of them fails the final check.
  size_t checked = 0;

  for (const bool pretty_layout : {false, true}) {
    SCOPED_TRACE(pretty_layout ? "JSON pretty" : "JSON compact");
    const Json doc = Json::parse(convert(pretty_layout ? R"({"write":{"format":"json","options":{"json_pretty":true}}})"
                                                       : R"({"write":{"format":"json"}})",
                                         "sheet_0.json"));
    ASSERT_EQ(doc.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < cols.size(); ++c) {
        const auto want = expected(pretty_layout ? pretty : compact, r, c);
        const Json& got = doc[r][cols[c]];
        // A null may appear as JSON null or as an empty string.
        if (!want) {
          EXPECT_TRUE(got.is_null() || got == "") << r << " " << cols[c];
        } else {
          EXPECT_EQ(got, *want) << r << " " << cols[c];
        }
        ++checked;
      }
    }
  }

  {
    SCOPED_TRACE("CSV");
    std::istringstream lines(convert(R"({"write":{"format":"csv"}})", "sheet_0.csv"));
    std::string line;
    std::getline(lines, line);
    // The converted table has an id column before the four stamps, so positional checks use c + 1.
    // The JSON checks go by name and need no shift.
    EXPECT_EQ(line, "id;ns;ms;us;tz");
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_TRUE(std::getline(lines, line));
      std::vector<std::string> fields;
      std::stringstream fs(line);
      for (std::string f; std::getline(fs, f, ';');) fields.push_back(f);
      // getline yields no field after a trailing separator, so a row whose last value is null
      // splits into four fields. Resizing adds the empty fifth one.
      fields.resize(5);
      for (size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ(fields[c + 1], expected(csv, r, c).value_or("")) << r << " " << cols[c];
        ++checked;
      }
    }
  }

  {
    SCOPED_TRACE("XML");
    const std::string text = convert(R"({"write":{"format":"xml"}})", "sheet_0.xml");
    // The back reference requires the closing tag to match the opening one. An empty element also
    // matches, so a null keeps its place and value r, c is found at r * 4 + c.
    const std::regex value_re(R"re(<(ns|ms|us|tz)>([^<]*)</\1>)re");
    std::vector<std::string> got;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value_re); it != std::sregex_iterator(); ++it) {
      got.push_back((*it)[2]);
    }
    ASSERT_EQ(got.size(), rows.size() * cols.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ(got[r * cols.size() + c], expected(pretty, r, c).value_or("")) << r << " " << cols[c];
        ++checked;
      }
    }
  }

  {
    SCOPED_TRACE("1C value table");
    const std::string text = convert(R"({"write":{"format":"1c_VT"}})", "sheet_0.1c_VT");
    const std::regex date_re(R"re(\{"D",(\d{14})\})re");
    std::vector<std::string> got;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), date_re); it != std::sregex_iterator(); ++it) {
      got.push_back((*it)[1]);
    }
    // Nulls are written as the date 00010101000000 and match the pattern too, so the count covers
    // every row and column.
    ASSERT_EQ(got.size(), rows.size() * cols.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < cols.size(); ++c) {
        EXPECT_EQ(got[r * cols.size() + c], expected(vt, r, c).value_or("00010101000000")) << r << " " << cols[c];
        ++checked;
      }
    }
  }

  {
    SCOPED_TRACE("XLSX read by openpyxl");
    convert(R"({"write":{"format":"xlsx"}})", "sheet_0.xlsx");
    const std::string book = (std::filesystem::path(out_) / "sheet_0.xlsx").string();
    // Starts at row 2 to skip the header. Date-times are printed with six fraction digits, and
    // other cells, such as text and nulls, pass through unchanged.
    const std::string script =
        "import openpyxl,sys,json,datetime\n"
        "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
        "f=lambda v: v.isoformat(sep=' ',timespec='microseconds') if isinstance(v,datetime.datetime) else v\n"
        "print(json.dumps([[f(v) for v in row] for row in ws.iter_rows(min_row=2,values_only=True)]))\n";
    const std::string script_path = (dir_ / "read_book.py").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python runs it.
    std::ofstream(script_path) << script;
    const auto peer = test::run_command("/usr/bin/python3 '" + script_path + "' '" + book + "'");
    ASSERT_EQ(peer.exit_code, 0) << peer.out;
    const Json got = Json::parse(peer.out);
    ASSERT_EQ(got.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < cols.size(); ++c) {
        const auto& v = rows[r][c];
        const Json& cell = got[r][c + 1];
        // Counted before the null and zoned branches leave the loop body early.
        ++checked;
        if (v.is_null()) {
          EXPECT_TRUE(cell.is_null()) << r << " " << cols[c];
          continue;
        }
        if (c == 3) {  // a zoned date-time is a text cell with its offset
          EXPECT_EQ(cell, pretty(parts(v.get<std::string>()), c)) << r;
          continue;
        }
        ASSERT_TRUE(cell.is_string()) << r << " " << cols[c] << " " << cell.dump();
        int64_t want_us = 0, got_us = 0;
        // The first 26 characters end after the sixth fraction digit, so nanoseconds are cut to
        // microseconds. A millisecond text is shorter and is taken whole.
        ASSERT_TRUE(parse_datetime_iso(v.get<std::string>().substr(0, 26), want_us)) << v;
        ASSERT_TRUE(parse_datetime_iso(cell.get<std::string>(), got_us)) << cell;
        // Both values are in microseconds, so 1000 is the one millisecond allowed.
        EXPECT_LE(std::llabs(got_us - want_us), 1000) << r << " " << cols[c] << " " << cell << " vs " << v;
      }
    }
  }

  {
    SCOPED_TRACE("Parquet read back by DuckDB");
    convert(R"({"write":{"format":"parquet"}})", "sheet_0.parquet");
    const std::string ours = (std::filesystem::path(out_) / "sheet_0.parquet").string();
    const auto back = test::run_parquet_peer("stamps-read '" + ours + "'");
    ASSERT_EQ(back.exit_code, 0);
    const test::PeerJson got = test::PeerJson::parse(back.out);
    EXPECT_EQ(got.at("columns"), source.at("columns"));
    EXPECT_EQ(got.at("units"), source.at("units"));
    EXPECT_EQ(got.at("utc"), source.at("utc"));
    // The texts must be equal with all their digits; no tolerance applies here, unlike for XLSX.
    EXPECT_EQ(got.at("rows"), rows);
    checked += rows.size() * cols.size();
  }
  // Seven passes: two JSON layouts, CSV, XML, the value table, XLSX and Parquet. With 60 rows and
  // 4 columns that is 1680 values.
  EXPECT_EQ(checked, 7 * rows.size() * cols.size());
}

}  // namespace
}  // namespace gw
