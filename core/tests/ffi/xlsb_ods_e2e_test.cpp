// XLSB and ODS workbooks end to end through the C interface: every sheet read, typed and written, files
// found by content when the extension lies, and a damaged binary sheet reported without a crash.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"
#include "support/xlsb_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;
using test::has_msg;

class XlsbOdsE2E : public test::ConversionTest {
 protected:
  // Each call writes into the same out_ directory, so a test that converts several inputs has to
  // empty it between them, or leftover files would blur the out_files() check.
  Json convert(const std::string& config, const std::string& input) { return run(config, input, out_); }
};

// Builds a two-sheet workbook in memory. The first sheet takes its headers from the shared string
// table by index and mixes RK integers, an RK float and plain reals; the second holds its text in
// the cells. With damaged set, only the first sheet is spoiled.
std::string ledger_xlsb(bool damaged = false) {
  using namespace test;
  XlsbParts p;
  p.shared_strings = {"Счёт", "Сумма", "Дата"};
  std::string rows = xlsb_row(0) + xlsb_isst(0, 0) + xlsb_isst(1, 1) + xlsb_isst(2, 2);
  // The last argument of the third cell is an index into cell_xf_formats below: 1 picks format 14,
  // a built-in date format, so serial 45306 reads as 2024-01-15 and not as a number.
  rows += xlsb_row(1) + xlsb_rk_int(0, 6001) + xlsb_real(1, 150.25) + xlsb_rk_int(2, 45306, 1);
  rows += xlsb_row(2) + xlsb_rk_int(0, 6002) + xlsb_rk_float(1, -20.5) + xlsb_rk_int(2, 45307, 1);
  // Six bytes cannot hold a record with an eight-byte double, so the sheet data breaks off inside
  // this cell, after two complete data rows.
  if (damaged) rows += xlsb_real(3, 1).substr(0, 6);
  p.sheets.push_back({"Проводки", rows});
  std::string notes = xlsb_row(0) + xlsb_text(0, "Текст") + xlsb_text(1, "Номер");
  for (uint32_t r = 1; r <= 3; ++r) notes += xlsb_row(r) + xlsb_text(0, "строка " + std::to_string(r)) + xlsb_rk_int(1, static_cast<int32_t>(r));
  p.sheets.push_back({"Примечания", notes});
  p.cell_xf_formats = {0, 14};
  return build_xlsb(p);
}

// Flattens a document to the set of its values as text, dropping nulls, positions and repeats. The
// number 6001 and the string "6001" give the same entry, but 6001.0 gives a different one.
std::set<std::string> leaves(const Json& j) {
  std::set<std::string> out;
  std::function<void(const Json&)> walk = [&](const Json& v) {
    if (v.is_structured()) {
      // Iterating a JSON object this way visits its values and not its keys, so column names used
      // as keys never satisfy a check.
      for (const auto& item : v) walk(item);
    } else if (v.is_string()) {
      out.insert(v.get<std::string>());
    } else if (!v.is_null()) {
      out.insert(v.dump());
    }
  };
  walk(j);
  return out;
}

TEST_F(XlsbOdsE2E, XlsbSheetsToJson) {
  const Json r = convert(R"({"write":{"format":"json"}})", write_input("ledger.xlsb", ledger_xlsb()));
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_1.json"}));
  const auto values = leaves(Json::parse(read("sheet_0.json")));
  // Account numbers from RK records stay integers; the dates are dates.
  for (const char* v : {"6001", "6002", "150.25", "-20.5"}) EXPECT_TRUE(values.count(v)) << v << " in " << read("sheet_0.json");
  // Only the start is compared, so a time part after the date is accepted.
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](const std::string& s) { return s.rfind("2024-01-15", 0) == 0; }))
      << read("sheet_0.json");
  EXPECT_TRUE(leaves(Json::parse(read("sheet_1.json"))).count("строка 3")) << "[" << read("sheet_1.json") << "]" << r["sheets"]["sheet_1_read"].dump();
}

TEST_F(XlsbOdsE2E, OdsFromEachWriterToJson) {
  for (const char* name : {"parity_ssconvert.ods", "parity_libreoffice.ods"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(out_);
    const std::string input = write_input(name, test::read_file_bytes(std::string("tests/fixtures/ods/") + name));
    const Json r = convert(R"({"write":{"format":"json"}})", input);
    ASSERT_EQ(r["status"], "success") << r.dump(2);
    EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_1.json"}));
    const auto values = leaves(Json::parse(read("sheet_0.json")));
    // "1012.0" shows that a whole number in a fractional column stays a float; an integer would be
    // dumped as 1012.
    for (const char* v : {"Товар №12", "2116.2857", "1012.0"}) EXPECT_TRUE(values.count(v)) << v << " in " << read("sheet_0.json");
    EXPECT_TRUE(leaves(Json::parse(read("sheet_1.json"))).count("a & b < c"));
  }
}

TEST_F(XlsbOdsE2E, FormatsFoundByContentWhenTheExtensionLies) {
  struct Case {
    std::string file, bytes, warn;
  };
  // The warn text is the start of a log message, matched as a prefix below, so whatever detail
  // follows it may vary. Each input has two sheets, as the common file check at the end of the
  // loop requires.
  const std::vector<Case> cases = {
      {"ods_named.xlsx", test::read_file_bytes("tests/fixtures/ods/shapes.ods"), "[CALAMINE] Direct Xlsx open failed"},
      {"xlsb_named.ods", ledger_xlsb(), "[CALAMINE] Direct Ods open failed"},
      {"xlsb_without_extension", ledger_xlsb(), "[CALAMINE] Unknown extension, using auto-detection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(out_);
    const Json r = convert(R"({"write":{"format":"json"}})", write_input(c.file, c.bytes));
    ASSERT_EQ(r["status"], "success") << r.dump(2);
    bool warned = false;
    for (const auto& e : r["sheets"]["file_load"]["logs"]) {
      warned = warned || e["msg"].get<std::string>().rfind(c.warn, 0) == 0;
    }
    EXPECT_TRUE(warned) << r["sheets"]["file_load"]["logs"].dump(2);
    EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_1.json"}));
  }
}

TEST_F(XlsbOdsE2E, ADamagedBinarySheetIsReportedAndTheOthersConvert) {
  const Json r = convert(R"({"write":{"format":"json"}})", write_input("damaged.xlsb", ledger_xlsb(true)));
  // The good sheet keeps its own number: it is still sheet_1.json although no sheet_0.json is
  // written.
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_1.json"})) << r.dump(2);
  bool reported = false;
  for (const auto& e : r["sheets"]["file_load"]["logs"]) {
    const std::string msg = e["msg"].get<std::string>();
    // One log entry must meet all three conditions, so an error that names the sheet but not the
    // cause does not count.
    reported = reported || (e["level"] == "ERROR" && msg.find("Проводки") != std::string::npos &&
                            msg.find("truncated record 5") != std::string::npos);
  }
  EXPECT_TRUE(reported) << r["sheets"]["file_load"]["logs"].dump(2);
}

}  // namespace
}  // namespace gw
