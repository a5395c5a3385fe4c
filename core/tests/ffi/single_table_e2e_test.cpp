// The single-table road end to end through the C interface: a CSV file in, one sheet file out, and a
// run report whose sections, stages, statistics and status describe that run; failed runs never
// report success and leave no file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "support/conversion_fixture.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;
using test::has_msg;

// Writes a fresh three-row CSV before each test, after the base fixture is set up. A test may
// overwrite input_, since convert reads the file only when it is called. The output path is an
// argument, so a test can pass a file path in place of the directory.
class SingleTableE2E : public test::ConversionTest {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    input_ = write_input("in.csv", "name,qty,price\napple,3,1.5\npear,5,2.25\nplum,7,0.75\n");
  }

  Json convert(const std::string& config, const std::string& output) { return run(config, input_, output); }

  std::string input_;
};

// Keeps the report's order, so a test can check which stages come last.
std::vector<std::string> stage_names(const Json& section) {
  std::vector<std::string> out;
  for (const auto& s : section["stages"]) out.push_back(s["name"].get<std::string>());
  return out;
}

TEST_F(SingleTableE2E, CsvToDefaultFormat) {
  const Json r = convert("{}", out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  // An empty configuration selects the 1c_VT format.
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.1c_VT"}));
  const std::string doc = read("sheet_0.1c_VT");
  EXPECT_NE(doc.find("apple"), std::string::npos);
  EXPECT_NE(doc.find("plum"), std::string::npos);

  // The report: global entries, then exactly the two sections of the single-table road.
  ASSERT_TRUE(r["global_logs"].is_array());
  EXPECT_TRUE(has_msg(r["global_logs"], "INFO", "Processing completed"));
  std::set<std::string> sections;
  for (const auto& [name, s] : r["sheets"].items()) sections.insert(name);
  // Comparing whole sets also fails on an unexpected extra section.
  EXPECT_EQ(sections, (std::set<std::string>{"data_reader", "file_processor"}));

  const Json& reader = r["sheets"]["data_reader"];
  EXPECT_EQ(reader["rows"], 3);
  EXPECT_EQ(reader["cols"], 3);
  EXPECT_TRUE(has_msg(reader["logs"], "INFO", "CSV loaded: 3 rows, 3 columns"));
  EXPECT_TRUE(has_msg(reader["logs"], "INFO", "Writing sheet 0 as format: 1c_VT"));
  const auto stages = stage_names(reader);
  // Guards the index below: with fewer than two stages, size() - 2 would wrap around, as it is
  // unsigned.
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[stages.size() - 2], "Serializing to 1c_VT");
  EXPECT_EQ(stages.back(), "Write:Total");
  const Json& stats = reader["stats"];
  EXPECT_EQ(stats["detect_window_rows"], 100.0);
  // Without max_read_rows the statistic is 0, although three rows were loaded.
  EXPECT_EQ(stats["read_rows"], 0.0);
  EXPECT_EQ(stats["sheet_idx"], 0.0);
  EXPECT_EQ(stats["input_rows"], 3.0);
  // Times differ between runs, so only the presence of these keys is checked here.
  for (const char* key : {"write_time_ms", "file_size_mb", "1c_VT_time_ms"}) {
    EXPECT_TRUE(stats.contains(key)) << key;
  }
  // The size is in units of 1024 * 1024 bytes and must match the file that was written.
  EXPECT_DOUBLE_EQ(stats["file_size_mb"].get<double>(), static_cast<double>(doc.size()) / 1024 / 1024);
  // A successful report leaves these keys out altogether.
  EXPECT_FALSE(r.contains("errors_count"));
  EXPECT_FALSE(r.contains("msg"));
}

TEST_F(SingleTableE2E, CsvToJsonThroughAnOutputFilePath) {
  // An output path with an extension stands for its directory.
  const Json r = convert(R"({"write":{"format":"json"}})", out_ + "/result.json");
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json doc = Json::parse(read("sheet_0.json"));
  EXPECT_NE(doc.dump().find("pear"), std::string::npos) << doc.dump();
  EXPECT_TRUE(has_msg(r["sheets"]["data_reader"]["logs"], "INFO", "Writing sheet 0 as format: json"));
}

TEST_F(SingleTableE2E, FailedRunsReportErrorAndLeaveNoFile) {
  {
    // An unknown output format and, below, an unknown input format each fail the run. Both use
    // out_, so one check at the end covers them.
    const Json r = convert(R"({"write":{"format":"foo"}})", out_);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["msg"], "Format foo not supported");
    EXPECT_TRUE(has_msg(r["global_logs"], "ERROR", "Processing failed: Format foo not supported"));
    EXPECT_TRUE(r["sheets"].contains("file_processor"));
  }
  {
    const Json r = convert(R"({"read":{"format":"avro"}})", out_);
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["msg"], "Unsupported format: avro");
  }
  EXPECT_TRUE(out_files().empty());
}

// A filter that cannot be applied fails the table: unfiltered rows never pass for filtered ones.
TEST_F(SingleTableE2E, FilterThatCannotBeAppliedFailsTheTable) {
  // The first filter is refused for a forbidden token, the second because no query plan can be
  // built from it.
  const struct {
    const char* filter;
    const char* error;
  } cases[] = {
      {"qty > 0; drop table x", "SQL filter REJECTED: 'qty > 0; drop table x' — Reason: Dangerous SQL token"},
      {"qty >", "SQL filter REJECTED: 'qty >' — Reason: Failed to build query plan on sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Json config;
    // Building the configuration as JSON lets dump escape whatever the filter text contains.
    config["transform"]["filter"] = c.filter;
    config["write"]["format"] = "json";
    const Json r = convert(config.dump(), out_);
    EXPECT_EQ(r["status"], "error") << r.dump(2);
    // A missing msg reads as an empty string, so the check fails with the report printed instead
    // of throwing.
    EXPECT_NE(r.value("msg", "").find(c.error), std::string::npos) << r.dump(2);
    EXPECT_TRUE(out_files().empty());
  }
  // A valid filter still works on the same input: qty > 4 keeps pear with 5 and plum with 7.
  const Json ok = convert(R"({"transform":{"filter":"qty > 4"},"write":{"format":"json"}})", out_);
  ASSERT_EQ(ok["status"], "success") << ok.dump(2);
  EXPECT_EQ(Json::parse(read("sheet_0.json")).size(), 2u);
}

TEST_F(SingleTableE2E, MaxReadRowsCutsTheOutput) {
  // Opening the stream truncates the fixture's CSV, which is replaced by 150 numbered rows.
  std::ofstream big(input_);
  big << "n\n";
  for (int i = 0; i < 150; ++i) big << i << "\n";
  // Closing flushes the rows to disk before the conversion opens the file.
  big.close();
  const Json r = convert(R"({"read":{"max_read_rows":20}})", out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  const Json& reader = r["sheets"]["data_reader"];
  // The reader loads 100 rows although 20 were asked for, and the cut comes afterwards. The
  // section's rows therefore stay at 100, while input_rows, the count passed on for writing, is
  // 20.
  EXPECT_EQ(reader["stats"]["read_rows"], 100.0);
  EXPECT_EQ(reader["stats"]["input_rows"], 20.0);
  EXPECT_EQ(reader["rows"], 100);
}

}  // namespace
}  // namespace gw
