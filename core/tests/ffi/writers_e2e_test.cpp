// The output formats end to end through the C interface: every format name and alias of the new
// writers gives its file sheet_0.<canonical name>, read back by its peer; and demo mode: a CSV file
// and a two-sheet workbook converted with `read.is_demo`, which writes no file and leaves in each sheet's section a payload of the six
// renderings ("1c_VT", "csv", "json", "xml", "xml1c", "json1c", in this order), each read back by an
// implementation we did not write (Python's csv and json modules, xmllint, nlohmann's JSON parser).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

// Runs `command`; its exit status and output (stderr merged).
std::pair<int, std::string> run_with_file(const std::string& command) {
  std::string out;
  // The shell runs the command, so callers quote paths and arguments themselves. The appended
  // redirect puts a peer's diagnostics into the same string that the failure messages print.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end before the wait, so a peer with long output cannot block on a full
  // pipe.
  const int st = ::pclose(p);
  // A peer killed by a signal has no exit status and gives -1, which no check against 0 can
  // mistake for success.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class WritersE2E : public test::ConversionTest {
 protected:
  // Checks one section's demo payload with the peers; the parsed CSV rows.
  Json check_payload(const Json& section, const std::string& label) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns Json.
    EXPECT_TRUE(section.contains("payload")) << label << ": " << section.dump(2);
    const Json& payload = section["payload"];
    // The order can be compared because ordered_json keeps keys as the report wrote them; a
    // sorting JSON type would put "json1c" before "xml".
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"1c_VT", "csv", "json", "xml", "xml1c", "json1c"})) << label;
    // The null result has size 0, so the callers' comparisons of the rows fail too, and the
    // lookups below run only with the six expected keys.
    if (keys.size() != 6) return Json();

    // rfind with position 0 is a starts-with test: a match further into the text does not count.
    EXPECT_EQ(payload["1c_VT"].get<std::string>().rfind("{\"#\",acf6192e-81ca-46ef-93a6-5a6968b78663,", 0), 0u);
    for (const char* format : {"xml", "xml1c"}) {
      const std::string path = save(label + "." + format, payload[format]);
      const auto [status, out] = run_with_file("xmllint --noout '" + path + "'");
      EXPECT_EQ(status, 0) << label << " " << format << ": " << out;
      // With --noout xmllint prints only complaints, so empty output also rules out warnings that
      // leave the exit status at 0.
      EXPECT_EQ(out, "") << label << " " << format;
    }
    // accept reports malformed text as false where parse would throw and end the test before the
    // other renderings are checked.
    EXPECT_TRUE(Json::accept(payload["json"].get<std::string>())) << label;
    // The script's path is relative, so the tests must run from the directory that holds this
    // tests folder.
    const auto [json_status, json_out] =
        run_with_file("/usr/bin/python3 tests/formats/peers/read_back.py json '" + save(label + ".json1c", payload["json1c"]) + "'");
    EXPECT_EQ(json_status, 0) << label << ": " << json_out;
    // The rendering is separated by semicolons even when the input used commas. The inner quotes
    // around the separator keep the shell from taking it as the end of the command.
    const auto [csv_status, csv_out] =
        run_with_file("/usr/bin/python3 tests/formats/peers/read_back.py csv '" + save(label + ".csv", payload["csv"]) + "' ';'");
    EXPECT_EQ(csv_status, 0) << label << ": " << csv_out;
    // On failure the output is an error text, and parsing it would throw.
    return csv_status == 0 ? Json::parse(csv_out) : Json();
  }

  // The label is part of the file name, so payloads of different sheets do not overwrite each
  // other. The temporary stream closes at the end of its statement, so the text is on disk before
  // a peer opens the path.
  std::string save(const std::string& name, const Json& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text.get<std::string>();
    return path;
  }
};

TEST_F(WritersE2E, EveryFormatNameWritesItsFile) {
  const std::string input = write_input("in.csv", "name,qty\nБолт,3\n=cmd,5\n");
  // Each pair is the requested name and the expected extension. Letter case and surrounding spaces
  // are ignored ("XML1C", " csv "), "Excel" maps to xlsx, while "1c_xml" keeps its own name and
  // does not become "xml1c".
  const std::pair<const char*, const char*> formats[] = {
      {"xml", "xml"},       {"XML1C", "xml1c"},   {"1c_xml", "1c_xml"}, {" csv ", "csv"},
      {"json1c", "json1c"}, {"1c_json", "1c_json"}, {"xlsx", "xlsx"},   {"Excel", "xlsx"}};
  for (auto [name, ext] : formats) {
    // A file left from the previous format would break the comparison with exactly one expected
    // file.
    std::filesystem::remove_all(out_);
    const Json r = run(std::string(R"({"write":{"format":")") + name + "\"}}", input, out_);
    ASSERT_EQ(r["status"], "success") << name << ": " << r.dump(2);
    const std::string file = std::string("sheet_0.") + ext;
    ASSERT_EQ(out_files(), (std::set<std::string>{file})) << name;
    const std::string path = (std::filesystem::path(out_) / file).string();
    std::string peer;
    // Matching on "xml" covers xml, xml1c and 1c_xml but not xlsx, which lacks that sequence; what
    // remains for the last branch is the JSON family.
    if (std::string(ext).find("xml") != std::string::npos) {
      peer = "xmllint --noout '" + path + "'";
    } else if (std::string(ext) == "csv") {
      peer = "/usr/bin/python3 tests/formats/peers/read_back.py csv '" + path + "' ';'";
    } else if (std::string(ext) == "xlsx") {
      peer = "/usr/bin/python3 tests/formats/peers/read_back.py xlsx '" + path + "'";
    } else {
      peer = "/usr/bin/python3 tests/formats/peers/read_back.py json '" + path + "'";
    }
    const auto [status, out] = run_with_file(peer);
    EXPECT_EQ(status, 0) << name << ": " << out;
    if (std::string(ext) == "csv") {
      // CSV has no types, so the quantity comes back as the text "3", which differs from the
      // number 3 in this comparison.
      EXPECT_EQ(Json::parse(out), Json::parse(R"([["name","qty"],["Болт","3"],["=cmd","5"]])"));
    } else if (std::string(ext) == "xlsx") {
      // The type "s" shows that "=cmd" was stored as a string cell and not as a formula.
      EXPECT_NE(out.find(R"("value": "=cmd", "pytype": "str", "data_type": "s")"), std::string::npos) << out;
    } else if (std::string(ext).find("json") != std::string::npos) {
      EXPECT_NE(out.find("Болт"), std::string::npos) << out;
    }
  }
}

TEST_F(WritersE2E, CsvInputRendersTheSixFormatsAndWritesNoFile) {
  // The values stress each format's escaping: doubled quotes, a semicolon that collides with the
  // output separator, and markup characters for XML.
  const std::string input = write_input(
      "in.csv", "name,qty,price,note\n\"Иванов \"\"ИП\"\"\",3,1.5,\"a;b\"\n=cmd,5,2.25,\"<tag> & 'q'\"\n");
  const Json r = run(R"({"read":{"is_demo":true}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_TRUE(out_files().empty());
  const Json rows = check_payload(r["sheets"]["data_reader"], "csv_input");
  EXPECT_EQ(rows, Json::parse(R"([["name","qty","price","note"],["Иванов \"ИП\"","3","1.5","a;b"],
                                  ["=cmd","5","2.25","<tag> & 'q'"]])"));
  // The payload holds the rendering as a string, so it needs a second parse after the report's
  // own.
  const Json json_rows = Json::parse(r["sheets"]["data_reader"]["payload"]["json"].get<std::string>());
  ASSERT_EQ(json_rows.size(), 2u);
  EXPECT_EQ(json_rows[0]["name"], "Иванов \"ИП\"");
  // The JSON rendering keeps the number 5, where the CSV rows above carry "5".
  EXPECT_EQ(json_rows[1]["qty"], 5);
}

TEST_F(WritersE2E, WorkbookSheetsEachCarryTheirRenderings) {
  const std::string input = write_input("book.xlsx", test::xlsxwriter_workbook([](lxw_workbook* wb) {
    for (const char* name : {"Первый", "Second"}) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name);
      worksheet_write_string(ws, 0, 0, "Товар", nullptr);
      worksheet_write_string(ws, 0, 1, "Цена", nullptr);
      worksheet_write_string(ws, 1, 0, "Болт <M6>", nullptr);
      worksheet_write_number(ws, 1, 1, 12.5, nullptr);
      worksheet_write_string(ws, 2, 0, "Гайка; \"М6\"", nullptr);
      worksheet_write_number(ws, 2, 1, 3, nullptr);
    }
  }));
  const Json r = run(R"({"read":{"is_demo":true}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_TRUE(out_files().empty());
  for (int i : {0, 1}) {
    // A workbook's payload sits in the write section of each sheet, unlike the CSV input, whose
    // payload is in "data_reader".
    const std::string section = "sheet_" + std::to_string(i) + "_read_write";
    ASSERT_TRUE(r["sheets"].contains(section)) << r["sheets"].dump(2);
    const Json rows = check_payload(r["sheets"][section], section);
    ASSERT_EQ(rows.size(), 3u) << section;
    EXPECT_EQ(rows[0], Json::parse(R"(["Товар","Цена"])"));
    // The semicolon and the quotes in this value survive only if the CSV writer quotes the field
    // and doubles its quotes.
    EXPECT_EQ(rows[2][0], "Гайка; \"М6\"");
  }
}

// A two-sheet workbook converted to XLSX: one workbook a sheet, each read back by openpyxl and by the
// npm package xlsx with its texts, numbers, dates and booleans, formula-like texts staying texts.
TEST_F(WritersE2E, TwoSheetsBecomeTwoWorkbooksReadBackByTwoPeers) {
  const std::string input = write_input("book.xlsx", test::xlsxwriter_workbook([](lxw_workbook* wb) {
    // A spreadsheet date is a plain number that only its cell format marks as a date, so the third
    // column needs this format to be read as one.
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd.mm.yyyy");
    // The counter makes the sheets differ: 12.5 and true on the first, 13.5 and false on the
    // second, so swapped or repeated sheets are noticed.
    int n = 0;
    for (const char* name : {"Первый", "Second"}) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, name);
      worksheet_write_string(ws, 0, 0, "Товар", nullptr);
      worksheet_write_string(ws, 0, 1, "Цена", nullptr);
      worksheet_write_string(ws, 0, 2, "Дата", nullptr);
      worksheet_write_string(ws, 0, 3, "Есть", nullptr);
      worksheet_write_string(ws, 1, 0, n == 0 ? "Болт <M6>" : "=SUM(A1)", nullptr);
      worksheet_write_number(ws, 1, 1, 12.5 + n, nullptr);
      // Serial 45352 is 1 March 2024 in the 1900 date system, and 45353 on the second sheet is the
      // day after.
      worksheet_write_number(ws, 1, 2, 45352 + n, date);
      worksheet_write_boolean(ws, 1, 3, n == 0, nullptr);
      ++n;
    }
  }));
  const Json r = run(R"({"write":{"format":"xlsx"}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  ASSERT_EQ(out_files(), (std::set<std::string>{"sheet_0.xlsx", "sheet_1.xlsx"}));
  for (int i : {0, 1}) {
    const std::string path = (std::filesystem::path(out_) / ("sheet_" + std::to_string(i) + ".xlsx")).string();
    const auto [status, out] = run_with_file("/usr/bin/python3 tests/formats/peers/read_back.py xlsx '" + path + "'");
    ASSERT_EQ(status, 0) << out;
    const Json wb = Json::parse(out);
    const Json& row = wb["rows"][1];
    EXPECT_EQ(row[0]["value"], i == 0 ? "Болт <M6>" : "=SUM(A1)");
    EXPECT_EQ(row[0]["data_type"], "s");
    EXPECT_EQ(row[1]["value"], 12.5 + i);
    EXPECT_EQ(row[2]["value"], i == 0 ? "2024-03-01T00:00:00" : "2024-03-02T00:00:00");
    EXPECT_EQ(row[3]["value"], i == 0);
    const auto [js_status, js_out] = run_with_file("node ../tests/peers/workbook_cells.js '" + path + "'");
    ASSERT_EQ(js_status, 0) << js_out;
    const Json cells = Json::parse(js_out)["sheets"][0]["cells"];
    // Two rows of four columns are listed row by row, so the data row takes indexes 4 to 7.
    ASSERT_EQ(cells.size(), 8u) << js_out;
    EXPECT_EQ(cells[4], Json::array({1, 0, "s", i == 0 ? "Болт <M6>" : "=SUM(A1)"}));
    EXPECT_EQ(cells[5], Json::array({1, 1, "n", 12.5 + i}));
    // This peer gives the date as its serial number with type "d", where the other one gives an
    // ISO timestamp.
    EXPECT_EQ(cells[6], Json::array({1, 2, "d", 45352 + i}));
    EXPECT_EQ(cells[7], Json::array({1, 3, "b", i == 0}));
  }
}

}  // namespace
}  // namespace gw
