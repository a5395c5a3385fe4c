// Plugin steps end to end through the C interface, on both roads: a CSV table and the sheets of an
// XLSX workbook are reshaped after the transformer and written; an invalid plugins section fails the
// run before anything is read; a failing step fails the table (or only its sheet) with its message.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;
using test::has_msg;

// The fig row has qty 1 and is the only one that the filter in kPipeline removes. All columns but
// price reach the output.
constexpr const char* kCsv = "name,city,qty,price\napple,Moscow,3,1.5\npear,Kazan,5,2.25\nplum,Moscow,7,0.75\nfig,Kazan,1,4\n";

// The argument is spliced in as raw JSON, so a plain string must bring its own quotes, as
// "garbage" does below.
std::string config(const std::string& plugins) {
  return R"({"write":{"format":"json"},"plugins":)" + plugins + "}";
}

// The totals are 4.5 for apple, 11.25 for pear and 5.25 for plum, so the descending order is pear,
// plum, apple. The price column is used for the total and dropped in the same step, which leaves
// four columns.
const std::string kPipeline = R"([{"name":"transform","steps":[
    {"filter":{"where":"qty > 1"}},
    {"transform":{"assign":[{"as":"total","expr":"qty * price"}],"drop":["price"]}},
    {"sort":{"by":["total"],"desc":true}}]}])";

class PluginsE2E : public test::ConversionTest {};

TEST_F(PluginsE2E, InvalidSectionFailsBeforeTheInputIsRead) {
  // The input is not even a CSV table: a run that read it would fail differently.
  const std::string input = write_input("in.csv", std::string("\x00\x01\x02", 3));
  // The cases cover a section of the wrong type, a bad step argument and an unknown plugin name.
  // Steps are numbered from 1 in the messages.
  const struct {
    std::string plugins;
    std::string msg;
  } cases[] = {
      {R"("garbage")", "plugins config error: plugins must be an array of plugin objects"},
      {R"([{"name":"transform","steps":[{"limit":{"n":0}}]}])",
       "plugins config error: plugin 'transform' step 1: limit: 'n' must be a positive integer"},
      {R"([{"name":"sql","steps":[{"limit":{"n":1}}]}])", "plugins config error: unknown plugin 'sql' (available: transform)"},
  };
  for (const auto& c : cases) {
    const Json r = run(config(c.plugins), input, out_);
    EXPECT_EQ(r["status"], "error") << c.plugins;
    EXPECT_EQ(r["msg"], c.msg);
    // No section at all shows that the run stopped before the reader started its own.
    EXPECT_TRUE(r["sheets"].empty()) << r["sheets"].dump();
    EXPECT_TRUE(out_files().empty());
  }
}

TEST_F(PluginsE2E, CsvTableIsReshaped) {
  const Json r = run(config(kPipeline), write_input("in.csv", kCsv), out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json rows = Json::parse(read("sheet_0.json"));
  // Both sides keep key order when compared, so this checks the order of the columns as well as
  // rows and values.
  EXPECT_EQ(rows, Json::parse(R"([{"name":"pear","city":"Kazan","qty":5,"total":11.25},
                                  {"name":"plum","city":"Moscow","qty":7,"total":5.25},
                                  {"name":"apple","city":"Moscow","qty":3,"total":4.5}])"));
  // Plugin logs go to a section of their own, named after the reader's section with _plugins
  // added.
  const Json& section = r["sheets"]["data_reader_plugins"];
  ASSERT_TRUE(section.is_object()) << r["sheets"].dump();
  EXPECT_TRUE(has_msg(section["logs"], "INFO", "plugin 'transform': starting (3 steps)"));
  EXPECT_TRUE(has_msg(section["logs"], "INFO", "plugin 'transform' step 2 [transform]: ok"));
  EXPECT_TRUE(has_msg(section["logs"], "INFO", "plugin 'transform': done, 3 rows x 4 cols"));
}

TEST_F(PluginsE2E, CsvStepFailureFailsTheRun) {
  // The first step succeeds and the second names a column that the CSV lacks, so the test can
  // check that the log of the finished step survives the failure.
  const Json r = run(config(R"([{"name":"transform","steps":[{"limit":{"n":2}},{"filter":{"where":"weight > 1"}}]}])"),
                     write_input("in.csv", kCsv), out_);
  const std::string msg = "plugin 'transform' step 2: column 'weight' not found (referenced in 'weight > 1')";
  EXPECT_EQ(r["status"], "error");
  // The same text must reach the top-level message, the file processor's section and the global
  // log.
  EXPECT_EQ(r["msg"], msg);
  EXPECT_TRUE(has_msg(r["sheets"]["file_processor"]["logs"], "ERROR", msg));
  EXPECT_TRUE(has_msg(r["global_logs"], "ERROR", msg));
  EXPECT_TRUE(has_msg(r["sheets"]["data_reader_plugins"]["logs"], "INFO", "plugin 'transform' step 1 [limit]: ok"));
  EXPECT_TRUE(r["sheets"].contains("data_reader"));
  EXPECT_TRUE(out_files().empty());
}

// Two sheets with the same items but different quantities. The third header is price on the first
// sheet and cost on the second, so an expression that uses price can fail on the second sheet
// alone.
std::string workbook() {
  return test::xlsxwriter_workbook([](lxw_workbook* wb) {
    const char* names[] = {"Первый", "Second"};
    for (int s = 0; s < 2; ++s) {
      lxw_worksheet* ws = workbook_add_worksheet(wb, names[s]);
      worksheet_write_string(ws, 0, 0, "name", nullptr);
      worksheet_write_string(ws, 0, 1, "qty", nullptr);
      worksheet_write_string(ws, 0, 2, s == 0 ? "price" : "cost", nullptr);
      const char* items[] = {"a", "b", "c", "d"};
      for (int i = 0; i < 4; ++i) {
        worksheet_write_string(ws, static_cast<lxw_row_t>(i + 1), 0, items[i], nullptr);
        // The remainder keeps quantities between 0 and 4 and out of order, which gives the filter
        // and the sort something to do.
        worksheet_write_number(ws, static_cast<lxw_row_t>(i + 1), 1, (i * 3 + s) % 5, nullptr);
        worksheet_write_number(ws, static_cast<lxw_row_t>(i + 1), 2, 1.25 * (i + 1), nullptr);
      }
    }
  });
}

TEST_F(PluginsE2E, WorkbookSheetsEachRunThePlugins) {
  const std::string input = write_input("book.xlsx", workbook());
  // Names are unique within a sheet, so each sum equals the row's own qty. The filter keeps b and
  // d on the first sheet and b and c on the second.
  const std::string plugins = R"([{"name":"transform","steps":[
      {"filter":{"where":"qty >= 2"}},
      {"aggregate":{"by":["name"],"agg":["sum(qty) as q"]}},
      {"sort":{"by":["q"]}}]}])";
  const Json r = run(R"({"read":{"sheet_ids":[0,1]},"write":{"format":"json"},"plugins":)" + plugins + "}", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json", "sheet_1.json"}));
  // qty per row: sheet 0: 0, 3, 1, 4; sheet 1: 1, 4, 2, 0.
  EXPECT_EQ(Json::parse(read("sheet_0.json")), Json::parse(R"([{"name":"b","q":3},{"name":"d","q":4}])"));
  // Row c comes before b although it follows it in the sheet, which shows that the sort ran.
  EXPECT_EQ(Json::parse(read("sheet_1.json")), Json::parse(R"([{"name":"c","q":2},{"name":"b","q":4}])"));
  // Each sheet has its own plugin section, so the steps are logged once per sheet.
  for (const char* s : {"sheet_0_read_plugins", "sheet_1_read_plugins"}) {
    ASSERT_TRUE(r["sheets"].contains(s)) << s;
    EXPECT_TRUE(has_msg(r["sheets"][s]["logs"], "INFO", "plugin 'transform': done, 2 rows x 2 cols")) << s;
  }
}

TEST_F(PluginsE2E, WorkbookStepFailureFailsOnlyItsSheet) {
  const std::string input = write_input("book.xlsx", workbook());
  const Json r = run(R"({"read":{"sheet_ids":[0,1]},"write":{"format":"json"},"plugins":[{"name":"transform","steps":[
      {"transform":{"assign":[{"as":"total","expr":"qty * price"}]}}]}]})",
                     input, out_);
  const std::string msg = "plugin 'transform' step 1: column 'price' not found (referenced in 'qty * price')";
  EXPECT_TRUE(has_msg(r["sheets"]["sheet_1_read_plugins"]["logs"], "ERROR", msg)) << r["sheets"].dump();
  // The sheet whose step failed leaves no file, while the other one is still written.
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json rows = Json::parse(read("sheet_0.json"));
  ASSERT_EQ(rows.size(), 4u);
  // Row b has qty 3 and price 2.5, so its total is 7.5.
  EXPECT_EQ(rows[1]["total"], 7.5);
}

}  // namespace
}  // namespace gw
