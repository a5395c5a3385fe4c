// Orchestrator record and the helpers shared by file processing and the sheet pipeline.
#include "pipeline/orchestrator.h"

#include <gtest/gtest.h>

#include <regex>

#include "frame/builder.h"
#include "ffi/driver.h"

namespace gw {
namespace {

// The orchestrator core_execute builds for a configuration.
Orchestrator make(const char* json) { return orchestrator_for_config(nlohmann::ordered_json::parse(json)); }

// Only a JSON boolean true under read.is_demo turns demo mode on. The string "true", the number 1,
// a non-object read section and a root that is an array or a number all give false without an
// exception.
TEST(OrchestratorRecord, Construction) {
  const struct {
    const char* json;
    bool demo;
  } cases[] = {
      {R"({"read":{"is_demo":true}})", true},  {R"({"read":{"is_demo":"true"}})", false},
      {R"({"read":{"is_demo":1}})", false},     {R"({"read":true})", false},
      {R"([1,2])", false},                      {R"(7)", false},
  };
  // Each case also pins the remaining defaults, which must not depend on the configuration's
  // shape.
  for (const auto& c : cases) {
    const Orchestrator o = make(c.json);
    EXPECT_EQ(o.is_demo, c.demo) << c.json;
    EXPECT_TRUE(o.direct_output);
    EXPECT_EQ(o.zip_mode, ZipResultMode::Never);
    EXPECT_EQ(o.staging_dir, "/tmp/excel-staging");
    EXPECT_EQ(o.report.section_name(), "orchestrator");
    EXPECT_FALSE(o.plugins_error);
  }
}

// The calls share one object, so each expectation depends on the state left by the call before it.
// The mode is replaced each time, while an empty or missing directory leaves the current one in
// place.
TEST(OrchestratorRecord, ConfigureStaging) {
  Orchestrator o = make("{}");
  o.configure_staging(ZipResultMode::Always, "");
  EXPECT_EQ(o.zip_mode, ZipResultMode::Always);
  EXPECT_EQ(o.staging_dir, "/tmp/excel-staging");
  o.configure_staging(ZipResultMode::Auto, "/var/stage");
  EXPECT_EQ(o.staging_dir, "/var/stage");
  // A missing directory keeps /var/stage and does not go back to the default.
  o.configure_staging(ZipResultMode::Never, std::nullopt);
  EXPECT_EQ(o.zip_mode, ZipResultMode::Never);
  EXPECT_EQ(o.staging_dir, "/var/stage");
}

TEST(OrchestratorRecord, PluginsSectionIsValidatedOnce) {
  const Orchestrator ok = make(R"({"plugins":[{"name":"transform","steps":[{"limit":{"n":3}}]}]})");
  EXPECT_FALSE(ok.plugins_error);
  // Stops the test here if the count is wrong, because the next line indexes the list.
  ASSERT_EQ(ok.plugins.size(), 1u);
  EXPECT_EQ(ok.plugins[0].name, "transform");
  // Null, an empty array, a missing key and a non-object root all mean that there are no plugins,
  // which is not an error.
  for (const char* none : {R"({"plugins":null})", R"({"plugins":[]})", "{}", "[1,2]"}) {
    const Orchestrator o = make(none);
    EXPECT_FALSE(o.plugins_error) << none;
    EXPECT_TRUE(o.plugins.empty()) << none;
  }
  // A bad section does not make construction fail: the text is kept in plugins_error, and
  // process_file reports it later.
  const Orchestrator bad = make(R"({"plugins":{"name":"transform"}})");
  EXPECT_EQ(bad.plugins_error, "plugins must be an array of plugin objects");
  EXPECT_TRUE(bad.plugins.empty());
}

TEST(OrchestratorRecord, PluginsErrorStopsProcessingBeforeAnythingElse) {
  Orchestrator o = make("{}");
  // The error is set by hand on a valid record, so only the check in process_file is tested. The
  // input does not exist, so reading it first would give a different message.
  o.plugins_error = "steps must be an array";
  CoreReport report;
  const Status st = o.process_file("/nonexistent", "/tmp", report, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "plugins config error: steps must be an array");
  EXPECT_TRUE(report.sheets().empty());
}

TEST(OrchestratorRecord, RunLogsProgressAndMemory) {
  // The verbosity is set by a free function and not held by the record, so the old level is put
  // back at the end for later tests.
  const uint8_t saved = report_verbosity();
  set_report_verbosity(3);
  Orchestrator o = make("{}");
  CoreReport report;
  (void)o.run("/nonexistent/in.csv", "/nonexistent/out", report);
  // The result of run is ignored because the paths do not exist; the log and the memory statistics
  // are expected all the same.
  const SheetReport r = o.report.snapshot();
  ASSERT_GE(r.logs.size(), 2u);
  EXPECT_EQ(r.logs.front().msg, "Processing file: /nonexistent/in.csv, output: /nonexistent/out");
  bool complete = false;
  for (const auto& e : r.logs) {
    // Timing varies, so the pattern accepts any duration with two decimals and any of the four
    // units.
    complete |= std::regex_match(e.msg, std::regex("Processing complete in [0-9]+\\.[0-9]{2}(s|ms|µs|ns)"));
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(r.stats.count("before_orchestrator_memory_mb"), 1u);
  EXPECT_EQ(r.stats.count("after_orchestrator_memory_mb"), 1u);
  set_report_verbosity(saved);
}

TEST(OrchestratorHelpers, DurationText) {
  using std::chrono::nanoseconds;
  // The unit is chosen before rounding, so 999999999 ns stays in milliseconds and prints as
  // 1000.00ms. Halves round up: 1.005 s gives 1.01s, where printf on the double would give 1.00.
  // There is no unit above seconds, so a minute and a second is 61.00s.
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {1'500'000'000, "1.50s"},     {350'200'000, "350.20ms"}, {5, "5.00ns"},
      {12'345, "12.35µs"},          {12'344, "12.34µs"},       {999'999'999, "1000.00ms"},
      {1'004'999'999, "1.00s"},     {1'005'000'000, "1.01s"},  {0, "0.00ns"},
      {61'000'000'000, "61.00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(OrchestratorHelpers, ReadRowsLabelAndStagingPath) {
  EXPECT_EQ(read_rows_label(std::nullopt), "все");
  EXPECT_EQ(read_rows_label(100), "100");
  // The outer slashes are dropped, then inner slashes and dots become underscores, so a nested
  // output path maps to one flat directory name.
  EXPECT_EQ(staging_path_for("/tmp/excel-staging", "/srv/jobs/a.b/out").string(), "/tmp/excel-staging/srv_jobs_a_b_out");
  EXPECT_EQ(staging_path_for("/st", "//x//").string(), "/st/x");
  EXPECT_EQ(staging_path_for("/st", "/данные/1").string(), "/st/_______1");  // 6 letters and the slash
  // The root path leaves an empty name, so the result is the staging root with a trailing slash.
  EXPECT_EQ(staging_path_for("/st", "/").string(), "/st/");
}

TEST(OrchestratorHelpers, NetworkFileSystems) {
  // Two of these values exceed the signed 32-bit range and must stay positive in 64 bits to match.
  for (int64_t t : {0x6969L, 0x01021997L, 0x65735546L, 0xFE534D42L, 0xFF534D42L}) EXPECT_TRUE(is_network_filesystem_type(t));
  for (int64_t t : {0L, 0xEF53L, 0x01021994L}) EXPECT_FALSE(is_network_filesystem_type(t));
  // The explicit length keeps the embedded NUL in the path; as a C string it would end at /tmp.
  EXPECT_FALSE(is_network_filesystem(std::string_view("/tmp\0x", 6)));
  EXPECT_FALSE(is_network_filesystem("relative/does/not/exist"));
  // /proc exists on every Linux and is no network file system; a missing tail uses the nearest ancestor.
  EXPECT_FALSE(is_network_filesystem("/proc/self/no/such/dir"));
}

// Each value equals its row index, so a test can tell which rows survived. A failure returns an
// empty frame because ASSERT macros cannot be used in a function that returns a value.
DataFrame frame_of(size_t rows) {
  Int64ColumnBuilder b(DType::Int64);
  for (size_t i = 0; i < rows; ++i) b.append(static_cast<int64_t>(i));
  auto f = DataFrame::make({"n"}, {b.finish()});
  EXPECT_TRUE(f.ok());
  return f.ok() ? std::move(f).value() : DataFrame();
}

TEST(OrchestratorHelpers, TruncateToMaxReadRows) {
  const uint8_t saved = report_verbosity();
  set_report_verbosity(2);
  ReportHandle h("data_reader");
  EXPECT_EQ(truncate_to_max_read_rows(frame_of(30), 50, h).num_rows(), 30u);
  EXPECT_EQ(truncate_to_max_read_rows(frame_of(100), std::nullopt, h).num_rows(), 100u);
  // A limit equal to the row count is not a cut, so nothing is logged for it.
  EXPECT_EQ(truncate_to_max_read_rows(frame_of(50), 50, h).num_rows(), 50u);
  EXPECT_TRUE(h.snapshot().logs.empty());
  const DataFrame cut = truncate_to_max_read_rows(frame_of(100), 50, h);
  EXPECT_EQ(cut.num_rows(), 50u);
  // Row 49 holding 49 shows that the first 50 rows were kept.
  EXPECT_EQ(cut.column(0)->int_at(49), 49);
  const auto logs = h.snapshot().logs;
  ASSERT_EQ(logs.size(), 1u);
  // The adjacent literals join into one string, so the run of spaces is part of the expected
  // message.
  EXPECT_EQ(logs[0].msg,
            "read.max_read_rows=50: вывод обрезан с 100 до 50 строк                  "
            "(типы колонок и разбор значений определены по полным данным)");
  set_report_verbosity(saved);
}

}  // namespace
}  // namespace gw
