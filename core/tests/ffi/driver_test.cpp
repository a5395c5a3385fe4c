// Conversion driver and C entry points: refusals in their order and exact layout, status
// finalisation, error counting, output directory, settings steps and the exception wall.
#include "ffi/driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "gridwell_core.h"
#include "logging/diag_log.h"
#include "settings/core_settings.h"
#include "support/xlsx_fixture.h"
#include "util/executor.h"

namespace gw {
namespace {

// Runs conversions both through the C entry run_conversion and through the C++ functions behind
// it, and checks the JSON answers, the files written and the threads used. Calls through the C
// entry copy the returned string and hand the pointer back to free_rust_string. The fixture gives
// each test its own directory with a small CSV and an empty file, then resets the process-wide
// state a test may change: run hook, core settings, report verbosity and log collector. The
// cancellation and executor tests use core_execute_without_pool, because their flag and executor
// travel in ConvertOptions, which the C call has no parameter for.
std::string call(const char* config, const char* input, const char* output) {
  char* p = run_conversion(config, input, output);
  EXPECT_NE(p, nullptr);
  std::string s = p ? p : "";
  free_rust_string(p);
  return s;
}

// Expected refusals are built with the same function the driver exposes, so they cannot prove its
// layout; ErrorAnswerLayoutAndEscaping pins that against literal text.
std::string answer(std::string_view msg) { return error_answer(msg); }

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Verbosity is process-wide and run_conversion sets it again at every call, so even a test
    // that never mentions it would leave it changed.
    saved_verbosity_ = report_verbosity();
    // Process id and test name together keep test processes running side by side, and tests within
    // one process, out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("gw_ffi_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that died before its TearDown can leave a directory behind, and a later one may
    // get the same id.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    input_ = (dir_ / "in.csv").string();
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the test body reads it.
    std::ofstream(input_) << "a,b\n1,2\n";
    empty_ = (dir_ / "empty.csv").string();
    // Opening the stream is what creates the file; nothing is written, so it exists with zero
    // bytes.
    std::ofstream(empty_).flush();
    // The path is only named here, not created: the successful runs have to make the directory
    // themselves.
    out_ = (dir_ / "out").string();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT has left the test early, so the resets belong here
    // and not at the end of the test bodies.
    set_run_hook_for_testing(nullptr);
    settings::set_core_config_for_testing("");
    set_report_verbosity(saved_verbosity_);
    // Collectors installed by the tests write to a stream local to the test body, so none may stay
    // in place for the next test.
    diag::uninstall_collector();
    std::filesystem::remove_all(dir_);
  }
  // Turns the whole path round, so /tmp/x/in.csv becomes \tmp\x\in.csv, while the expected answers
  // keep the forward form.
  static std::string backslashed(std::string p) {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }
  uint8_t saved_verbosity_ = 3;
  std::filesystem::path dir_;
  std::string input_, empty_, out_;
};

// Several rows are wrong in two ways at once, and the answer shows which check comes first: a
// broken configuration with a missing or empty file is answered for the file. The null
// configuration is reached only with a good input file.
TEST_F(DriverTest, RefusalsInTheirOrder) {
  const std::string missing = (dir_ / "missing.csv").string();
  const struct {
    std::string config, input, expected;
  } cases[] = {
      {"{oops", missing, answer("File not found: " + missing)},                 // files before config
      {"{oops", backslashed(missing), answer("File not found: " + missing)},    // reverse solidi normalised
      {"{oops", empty_, answer("File is empty: " + empty_)},
      {"{oops", backslashed(empty_), answer("File is empty: " + empty_)},
      {"null", input_, R"({ "status": "error", "msg": "Config is null" })"},
      {" \n null \t", input_, R"({ "status": "error", "msg": "Config is null" })"},
      {"", "", answer("File not found: ")},
  };
  // The complete text is compared, spaces included, so a change of layout fails here as well as a
  // change of wording.
  for (const auto& c : cases) EXPECT_EQ(call(c.config.c_str(), c.input.c_str(), out_.c_str()), c.expected) << c.config;
}

TEST_F(DriverTest, JsonErrorsNameLineAndColumn) {
  // Empty text, text after a finished value, a missing value on the second line, and 200 nested
  // arrays. The last is well formed and refused for its depth alone; the next test accepts 100
  // levels, so the limit lies between the two.
  for (const std::string& config : std::vector<std::string>{"", "{} x", "{\n  \"a\": }", std::string(200, '[') + std::string(200, ']')}) {
    const auto v = nlohmann::json::parse(call(config.c_str(), input_.c_str(), out_.c_str()));
    const std::string msg = v["msg"];
    // Two members mean a bare refusal: status and msg, with none of the fields of a run report.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v["status"], "error");
    EXPECT_TRUE(std::regex_search(msg, std::regex("^JSON error: .*line [0-9]+, column [0-9]+"))) << msg;
  }
  // A null configuration pointer is the empty text, which is not a JSON document.
  const auto v = nlohmann::json::parse(call(nullptr, input_.c_str(), out_.c_str()));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(v["msg"].get<std::string>().rfind("JSON error: ", 0), 0u);
}

TEST_F(DriverTest, AnyNonNullConfigRunsAndReportsTheRun) {
  for (const std::string& config : std::vector<std::string>{"{}", "[]", "5", "\"text\"", std::string(100, '[') + std::string(100, ']')}) {
    const std::string text = call(config.c_str(), input_.c_str(), out_.c_str());
    const auto v = nlohmann::ordered_json::parse(text);
    ASSERT_TRUE(v.is_object()) << text;
    // start_time and sheets exist in a run report but not in a refusal, so they show that the
    // conversion was really started.
    EXPECT_TRUE(v.contains("start_time")) << config;
    EXPECT_TRUE(v.contains("sheets"));
    // A configuration that is not an object carries no settings: the run takes every default.
    EXPECT_EQ(v["status"], "success") << text;
    EXPECT_FALSE(v.contains("msg"));
  }
}

TEST_F(DriverTest, ErrorAnswerLayoutAndEscaping) {
  EXPECT_EQ(error_answer(R"(a"b\c)"), R"({ "status": "error", "msg": "a\"b\\c" })");
  EXPECT_EQ(error_answer("Файл\n"), "{ \"status\": \"error\", \"msg\": \"Файл\\n\" }");
  const std::string odd = (dir_ / "quote\"d.csv").string();
  // Parsing the answer shows that the escaping also covers a path: the quote in the file name
  // would otherwise end the msg string early.
  const auto v = nlohmann::json::parse(call("{}", odd.c_str(), out_.c_str()));
  EXPECT_EQ(v["msg"], "File not found: " + odd);
}

TEST_F(DriverTest, InvalidUtf8BecomesReplacementCharacter) {
  // Byte E9 opens a three-byte UTF-8 sequence, but a dot follows, so the byte is invalid and is
  // answered as EF BF BD, the replacement character. The dot also ends the hex escape in the
  // literal, which would swallow any further hex digits.
  const std::string bad = (dir_ / "caf\xE9.csv").string();
  const std::string text = call("{}", bad.c_str(), out_.c_str());
  EXPECT_EQ(text, answer("File not found: " + (dir_ / "caf\xEF\xBF\xBD.csv").string()));
}

TEST_F(DriverTest, NullPointersAndPing) {
  // A null input counts as the empty path and is refused before the null configuration is looked
  // at.
  EXPECT_EQ(call(nullptr, nullptr, nullptr), answer("File not found: "));
  char* pong = ping_rust();
  EXPECT_STREQ(pong, "pong");
  free_rust_string(pong);
  // Callers may hand back a null pointer, so freeing one has to be accepted.
  free_rust_string(nullptr);
}

void throwing_hook() { throw std::runtime_error("internal fault"); }
// bad_alloc is not a runtime_error, so a handler that caught just that family would let this one
// escape through the C boundary.
void bad_alloc_hook() { throw std::bad_alloc(); }

// Each hook is tried through the C entry and through core_execute, since both have to stop the
// exception. The fixed answer leaves out the exception's own text, here "internal fault".
TEST_F(DriverTest, FaultDuringRunGivesThePanicAnswer) {
  for (auto hook : {&throwing_hook, &bad_alloc_hook}) {
    set_run_hook_for_testing(hook);
    EXPECT_EQ(call("{}", input_.c_str(), out_.c_str()),
              R"({ "status": "error", "msg": "Panic occurred during execution" })");
    const CoreOutcome o = core_execute(ConvertOptions::make("{}"), input_, out_);
    EXPECT_EQ(o.kind, CoreOutcome::Kind::Refusal);
  }
  set_run_hook_for_testing(nullptr);
  // With the hook gone the same call gives a report again, so a fault does not spoil later runs in
  // the process.
  EXPECT_EQ(core_execute(ConvertOptions::make("{}"), input_, out_).kind, CoreOutcome::Kind::Report);
}

// Builds a sheet section with the given log entries in order, so that complete_report can be
// tested without running a conversion.
SheetReport section(const std::string& name, std::vector<std::pair<LogLevel, std::string>> entries) {
  SheetReport s;
  s.name = name;
  for (auto& [l, m] : entries) s.logs.push_back({l, m, 1.0});
  return s;
}

// Returns the member names in the order they were written. This needs ordered_json: the plain json
// type sorts its keys and would hide a wrong order.
std::vector<std::string> keys(const nlohmann::ordered_json& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

TEST_F(DriverTest, StatusOfACompletedRun) {
  set_report_verbosity(3);
  {
    // The run itself succeeded, yet two ERROR entries turn the status to error. The warning is not
    // counted, and first_error comes from the section added first.
    CoreReport r;
    r.add_section(section("a_first", {{LogLevel::Warn, "w"}, {LogLevel::Error, "first problem"}}));
    r.add_section(section("b_second", {{LogLevel::Error, "second problem"}}));
    const CoreOutcome o = complete_report(std::move(r), Status::success());
    EXPECT_EQ(o.kind, CoreOutcome::Kind::Report);
    const auto v = nlohmann::ordered_json::parse(o.json);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"start_time", "end_time", "global_logs", "sheets", "status",
                                                 "errors_count", "first_error"}));
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["errors_count"], 2);
    EXPECT_EQ(v["first_error"], "first problem");
    EXPECT_EQ(v["global_logs"][0]["msg"], "Processing completed");
    // The search text includes the closing brace, so it also proves that these two fields end the
    // report and are written without spaces.
    EXPECT_NE(o.json.find(R"("errors_count":2,"first_error":"first problem"})"), std::string::npos);
  }
  {
    // Warnings alone leave the run a success, and then the error fields are absent, not zero.
    CoreReport r;
    r.add_section(section("a", {{LogLevel::Warn, "only a warning"}}));
    const auto v = nlohmann::ordered_json::parse(complete_report(std::move(r), Status::success()).json);
    EXPECT_EQ(v["status"], "success");
    EXPECT_FALSE(v.contains("errors_count"));
    EXPECT_FALSE(v.contains("msg"));
  }
  {
    // When the run itself failed, msg takes the place of errors_count and first_error, even though
    // a sheet also logged an error.
    CoreReport r;
    r.add_section(section("a", {{LogLevel::Error, "sheet problem"}}));
    const auto o = complete_report(std::move(r), Error("Unsupported format: ipc"));
    const auto v = nlohmann::ordered_json::parse(o.json);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"start_time", "end_time", "global_logs", "sheets", "status", "msg"}));
    EXPECT_EQ(v["status"], "error");
    EXPECT_EQ(v["msg"], "Unsupported format: ipc");
    // The failure entry replaces "Processing completed"; the two do not appear together.
    ASSERT_EQ(v["global_logs"].size(), 1u);
    EXPECT_EQ(v["global_logs"][0]["level"], "ERROR");
    EXPECT_EQ(v["global_logs"][0]["msg"], "Processing failed: Unsupported format: ipc");
  }
}

TEST_F(DriverTest, ProcessingCompletedNeedsInfoVerbosity) {
  for (uint8_t verbosity : {0, 1, 2, 4}) {
    set_report_verbosity(verbosity);
    const auto v = nlohmann::ordered_json::parse(complete_report(CoreReport(), Status::success()).json);
    // The completion entry is of Info level, which is verbosity 2: at 0 and 1 it is dropped, at 2
    // and 4 it is kept. The status does not depend on it.
    EXPECT_EQ(v["global_logs"].size(), verbosity >= 2 ? 1u : 0u);
    EXPECT_EQ(v["status"], "success");
  }
}

TEST_F(DriverTest, FinalTextKeepsReportNumberForms) {
  CoreReport r;
  SheetReport s = section("s", {});
  // Added out of alphabetical order on purpose: stats come out sorted by name, while the payload
  // below keeps z before a.
  s.stats["rate"] = 2000.0;
  s.stats["big"] = 1e16;
  s.stats["tiny"] = 1.5e-7;
  // JSON has no NaN, so the value is written as null and the report stays parseable.
  s.stats["nan"] = std::nan("");
  // The second number is the largest unsigned 64-bit value; passing through a signed integer or a
  // double would change its digits.
  s.payload = nlohmann::ordered_json{{"z", 1}, {"a", 18446744073709551615ull}};
  r.add_section(std::move(s));
  const std::string text = complete_report(std::move(r), Status::success()).json;
  // Pins the number forms: a whole double keeps its .0, and exponents have neither a plus sign nor
  // a leading zero, unlike the JSON library's own 1e+16 and 1.5e-07.
  EXPECT_NE(text.find(R"("stats":{"big":1e16,"nan":null,"rate":2000.0,"tiny":1.5e-7},"payload":{"z":1,"a":18446744073709551615}})"),
            std::string::npos)
      << text;
}

// Counting and the first message are separate. An ERROR entry with no msg, or with a msg that is
// not a string, still counts but cannot supply the message, so the second row gives 2 and
// "second". Levels match in any letter case but only as a whole word, so ERRORS is not counted,
// and entries of the wrong type are passed over.
TEST(CountReportErrors, Walk) {
  const struct {
    const char* json;
    size_t count;
    std::optional<std::string> first;
  } cases[] = {
      {R"({"global_logs":[{"level":"ERROR","msg":"g"}],"sheets":{"s":{"logs":[{"level":"error","msg":"s"}]}}})", 2, "g"},
      {R"({"sheets":{"s":{"logs":[{"level":"Error"},{"level":"ERROR","msg":"second"}]}}})", 2, "second"},
      {R"({"logs":[{"level":"ERRORS","msg":"x"},{"level":"WARN","msg":"w"},{"level":1},"ERROR"]})", 0, std::nullopt},
      {R"({"logs":{"inner":{"logs":[{"level":"ERROR","msg":"hidden"}]}}})", 0, std::nullopt},  // not an array: not walked
      {R"([{"a":[{"logs":[{"level":"eRRoR","msg":7},{"level":"ERROR","msg":"deep"}]}]}])", 2, "deep"},
      {R"({"payload":{"level":"ERROR","msg":"not in a log list"}})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = count_report_errors(nlohmann::ordered_json::parse(c.json));
    EXPECT_EQ(r.count, c.count) << c.json;
    EXPECT_EQ(r.first_message, c.first) << c.json;
  }
}

// A last component with an extension is taken for a file and dropped: /srv/out/result.zip gives
// /srv/out, and a bare result.zip gives the empty path. A leading dot and ".." are not extensions,
// a trailing dot is one, and dots in earlier components do not matter.
TEST(OutputDir, FromOutputPath) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/srv/out", "/srv/out"},
      {"/srv/out/", "/srv/out/"},
      {"/srv/out/result.zip", "/srv/out"},
      {"/srv/out//result.zip", "/srv/out"},
      {"/result.zip", "/"},
      {"result.zip", ""},
      {"out", "out"},
      {"/srv/.hidden", "/srv/.hidden"},
      {"/srv/a.", "/srv"},
      {"/srv/..", "/srv/.."},
      {"/srv/a.b/c", "/srv/a.b/c"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(output_dir_for(c.path), c.dir) << c.path;
}

TEST_F(DriverTest, LogLevelSetting) {
  std::ostringstream out;
  // The trace filter lets all levels through, so a text missing from the stream was not logged,
  // rather than filtered out.
  diag::install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, *diag::Filter::parse("trace"));
  // No level, or one that is not text, gives 3 whatever was set before; so the number 2 leads to
  // 3, not to 2. An unknown word leaves the old value, and " info" is unknown because spaces are
  // not trimmed. Letter case is ignored.
  const struct {
    const char* toml;
    uint8_t before, after;
  } cases[] = {
      {"", 0, 3},
      {"[logging]\nlevel = \"warning\"", 3, 1},
      {"[logging]\nlevel = \"INFO\"", 3, 2},
      {"[logging]\nlevel = \"error\"", 3, 0},
      {"[logging]\nlevel = \"trace\"", 3, 4},
      {"[logging]\nlevel = \"loud\"", 1, 1},
      {"[logging]\nlevel = \" info\"", 4, 4},
      {"[logging]\nlevel = 2", 1, 3},
  };
  for (const auto& c : cases) {
    settings::set_core_config_for_testing(c.toml);
    // The starting value differs from the expected one wherever the setting should act, so a call
    // that did nothing would be noticed.
    set_report_verbosity(c.before);
    apply_log_level_setting();
    EXPECT_EQ(report_verbosity(), c.after) << c.toml;
  }
  EXPECT_NE(out.str().find("[LOG] Sheet log level set to trace"), std::string::npos) << out.str();
  // The "warning" row did take effect, but the log does not repeat the setting's word in this
  // form.
  EXPECT_EQ(out.str().find("[LOG] Sheet log level set to warning"), std::string::npos);

  // run_conversion applies it at every call.
  settings::set_core_config_for_testing("[logging]\nlevel = \"warn\"");
  // Starts from 3, so the 1 below can come only from the call itself.
  set_report_verbosity(3);
  call("{}", input_.c_str(), out_.c_str());
  EXPECT_EQ(report_verbosity(), 1);
  // core_execute alone leaves it as it is.
  settings::set_core_config_for_testing("");
  // With empty settings, applying the level would give 3; finding 1 still in place shows that
  // core_execute did not touch it.
  core_execute(ConvertOptions::make("{}"), input_, out_);
  EXPECT_EQ(report_verbosity(), 1);
}

TEST_F(DriverTest, DiagnosticsSettings) {
  std::ostringstream out;
  diag::install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, *diag::Filter::parse("info"));
  settings::set_core_config_for_testing("[diagnostics]\nenabled = true\nlevel = \"подробно\"");
  // Unlike the log level, the diagnostics settings are applied by core_execute itself. The level
  // is free text, kept and logged as it was written.
  core_execute(ConvertOptions::make("{}"), input_, out_);
  EXPECT_TRUE(diagnostics_enabled());
  EXPECT_EQ(diagnostics_level(), "подробно");
  EXPECT_NE(out.str().find("[DIAG] Диагностика включена, уровень: подробно"), std::string::npos) << out.str();
  settings::set_core_config_for_testing("");
  // Settings without a diagnostics table switch it off again and bring back the level "normal", so
  // nothing carries over from the run before.
  apply_diagnostics_settings();
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_EQ(diagnostics_level(), "normal");
}

TEST(LogLevels, VerbosityConversions) {
  // This test runs without the fixture, so it has to save and restore the process-wide verbosity
  // itself.
  const uint8_t saved = report_verbosity();
  const std::pair<LogLevel, uint8_t> table[] = {{LogLevel::Error, 0}, {LogLevel::Warn, 1}, {LogLevel::Info, 2},
                                                {LogLevel::Debug, 3}, {LogLevel::Trace, 4}};
  for (const auto& [level, v] : table) {
    set_log_level(level);
    EXPECT_EQ(report_verbosity(), v);
    EXPECT_EQ(current_log_level(), level);
  }
  // Values above the highest level are accepted and read back as Trace.
  set_report_verbosity(9);
  EXPECT_EQ(current_log_level(), LogLevel::Trace);
  set_report_verbosity(saved);
}

TEST(ConvertOptionsTest, DefaultsAndStorage) {
  ConvertOptions o = ConvertOptions::make("{}");
  EXPECT_EQ(o.staging_dir, "/tmp/excel-staging");
  EXPECT_EQ(o.zip_mode, ZipResultMode::Never);
  // The mode is replaced at each call, but the directory only by a non-empty text: both "" and no
  // value keep the one already set. The result is assigned back to o, so each step starts from the
  // one before.
  o = std::move(o).set_storage(ZipResultMode::Always, "");
  EXPECT_EQ(o.zip_mode, ZipResultMode::Always);
  EXPECT_EQ(o.staging_dir, "/tmp/excel-staging");
  o = std::move(o).set_storage(ZipResultMode::Auto, std::nullopt);
  EXPECT_EQ(o.staging_dir, "/tmp/excel-staging");
  o = std::move(o).set_storage(ZipResultMode::Auto, "/var/stage");
  EXPECT_EQ(o.zip_mode, ZipResultMode::Auto);
  EXPECT_EQ(o.staging_dir, "/var/stage");
}

TEST_F(DriverTest, ConcurrentCallsKeepTheirOwnState) {
  std::vector<std::thread> threads;
  // One slot for each thread, sized before any starts, so the threads need no lock: none writes to
  // another's slot and the vector never grows.
  std::vector<std::string> answers(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads get a refusal naming their own path while odd ones run a conversion, so a
        // mix-up between calls would show in the text.
        const std::string path = t % 2 == 0 ? (dir_ / ("missing_" + std::to_string(t))).string() : input_;
        const std::string text = call("{}", path.c_str(), out_.c_str());
        if (t % 2 == 0) {
          // A slot is filled only by a wrong answer, so an empty one means that all 20 calls of
          // its thread were right.
          if (text != answer("File not found: " + path)) answers[t] = text;
        } else {
          const auto v = nlohmann::ordered_json::parse(text);
          // Each report carries exactly its own run's completion entry.
          if (v["global_logs"].size() != 1 || v["status"] != "success") answers[t] = text;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& a : answers) EXPECT_EQ(a, "");
}

// A run stopped from another thread ends at its next checkpoint with the stop's text, well before
// the same conversion would have finished; a flag set before the run starts refuses all its work.
TEST_F(DriverTest, CancelledRunEndsPromptlyWithTheStopText) {
  {
    // Replaces the fixture's two-line CSV with 400,000 rows. The block closes the stream, so the
    // whole file is on disk before the run is timed.
    std::ofstream big(input_);
    big << "id,name,amount,note\n";
    for (int r = 0; r < 400000; ++r) big << r << ",name " << r << "," << r * 3 << ".25,some text of the row\n";
  }
  const std::string config = R"({"read":{"format":"csv"},"write":{"format":"csv"}})";
  using Clock = std::chrono::steady_clock;
  // The full run is timed first and serves as the yardstick, so the limits below adapt to the
  // speed of the machine.
  const auto full_start = Clock::now();
  const CoreOutcome full = core_execute_without_pool(ConvertOptions::make(config), input_, out_ + "/full");
  const auto full_time = Clock::now() - full_start;
  ASSERT_NE(full.json.find("\"status\":\"success\""), std::string::npos) << full.json.substr(0, 500);

  ConvertOptions stopped = ConvertOptions::make(config);
  // The flag is held by a shared pointer so that this thread can set it while the run reads it.
  stopped.cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> returned{false};
  CoreOutcome outcome;
  const auto start = Clock::now();
  std::thread run([&] {
    outcome = core_execute_without_pool(stopped, input_, out_ + "/stopped");
    returned.store(true);
  });
  // If the full run takes 1 s, the stop comes after 0.1 s and the run has to be back before 0.5 s,
  // which leaves about 0.4 s to reach a checkpoint.
  std::this_thread::sleep_for(full_time / 10);
  // Read before the flag is set; afterwards a run that had finished by itself could not be told
  // from one that was stopped.
  const bool ended_early = returned.load();
  stopped.cancel->store(true);
  // The join also makes outcome readable here, as the other thread wrote it without a lock.
  run.join();
  const auto stopped_time = Clock::now() - start;
  EXPECT_FALSE(ended_early) << "the conversion ended before it was stopped; make the input larger";
  EXPECT_LT(stopped_time, full_time / 2) << "full run " << std::chrono::duration<double>(full_time).count() << "s";
  EXPECT_NE(outcome.json.find("\"status\":\"error\""), std::string::npos) << outcome.json.substr(0, 500);
  EXPECT_NE(outcome.json.find("conversion cancelled"), std::string::npos) << outcome.json.substr(0, 2000);

  // Stopped before it starts: nothing is written.
  ConvertOptions early = ConvertOptions::make(config);
  // The flag is already true when the run begins, so the very first check has to see it.
  early.cancel = std::make_shared<std::atomic<bool>>(true);
  const CoreOutcome refused = core_execute_without_pool(early, input_, out_ + "/early");
  EXPECT_NE(refused.json.find("conversion cancelled"), std::string::npos) << refused.json.substr(0, 2000);
  EXPECT_FALSE(std::filesystem::exists(out_ + "/early/sheet_0.csv"));
}

// Inputs big enough for every parallel stage: a workbook of several wide sheets (parallel load,
// columns built in parallel, sheet parts scanned in ranges, sheets written side by side with their
// rows encoded in blocks) and a CSV file read in chunks.
struct ParallelInputs {
  // Both members are paths of files on disk, not their contents.
  std::string workbook;
  std::string csv;
};

ParallelInputs write_parallel_inputs(const std::filesystem::path& dir) {
  ParallelInputs in;
  test::XlsxParts parts;
  constexpr int kCols = 24;
  // One letter is enough for 26 columns at most; the 24 used here end at X.
  auto col_name = [](int c) { return std::string(1, static_cast<char>('A' + c)); };
  for (int s = 0; s < 4; ++s) {
    std::string rows = "<row r=\"1\">";
    for (int c = 0; c < kCols; ++c) {
      rows += fmt::format(R"(<c r="{}1" t="inlineStr"><is><t>col{}</t></is></c>)", col_name(c), c);
    }
    rows += "</row>";
    for (int r = 2; r <= 8000; ++r) {
      rows += fmt::format("<row r=\"{}\">", r);
      for (int c = 0; c < kCols; ++c) {
        // Every fourth column is text, six of 24, and no two texts are alike. The rest are
        // numbers: sheet 1, row 3, column C (c = 2) holds 1.5 + 2 + 1 = 4.5.
        if (c % 4 == 3) {
          rows += fmt::format(R"(<c r="{}{}" t="inlineStr"><is><t>s{} r{} c{}</t></is></c>)", col_name(c), r, s, r, c);
        } else {
          rows += fmt::format(R"(<c r="{}{}"><v>{}</v></c>)", col_name(c), r, r * 0.5 + c + s);
        }
      }
      rows += "</row>";
    }
    parts.sheets.emplace_back("S" + std::to_string(s), test::wrap_sheet(rows));
  }
  in.workbook = (dir / "book.xlsx").string();
  std::ofstream(in.workbook, std::ios::binary) << test::build_xlsx(parts);
  in.csv = (dir / "big.csv").string();
  std::ofstream big(in.csv);
  big << "id,name,amount,note\n";
  for (int r = 0; r < 400000; ++r) big << r << ",name " << r << "," << r * 3 << ".25,some text of the row\n";
  return in;
}

// Contents are keyed by bare file name in a sorted map, so two directories compare equal whatever
// their own names or the order in which they list their files. Subdirectories are not descended
// into.
std::map<std::string, std::string> output_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return files;
}

// Linux keeps one entry per live thread in this directory, so counting entries counts the threads
// of the whole process, the test's own included.
size_t threads_of_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// With an executor of two, a workbook and a big CSV conversion never have more than two helpers at
// work, and the process never gains more threads than those two and the run's own pipeline threads;
// the files are byte for byte those of a run with the library's default executor.
TEST_F(DriverTest, ExecutorOfTwoBoundsTheRunAndKeepsItsOutput) {
  const ParallelInputs in = write_parallel_inputs(dir_);
  const std::string config = R"({"write":{"format":"json"}})";
  struct Case {
    std::string input;
    size_t pipeline_threads;  // besides the executor's: writer pool, reader control, clean-up waiter
  };
  // Allowance for the pipeline's own threads: four for the workbook, one for the CSV.
  for (const Case& c : {Case{in.workbook, 2 + 1 + 1}, Case{in.csv, 1}}) {
    // The reference runs first, so any threads the default executor keeps are already part of the
    // count taken before the bounded run.
    const CoreOutcome reference =
        core_execute_without_pool(ConvertOptions::make(config), c.input, out_ + "/default");
    ASSERT_NE(reference.json.find("\"status\":\"success\""), std::string::npos) << reference.json.substr(0, 800);

    ConvertOptions bounded = ConvertOptions::make(config);
    bounded.executor = std::make_shared<Executor>(2);
    std::atomic<bool> running{true};
    // Taken after the reference run, which uses the default executor; from here on its job count
    // has to stand still.
    const uint64_t default_jobs = default_executor()->jobs_started();
    const size_t before = threads_of_process();
    // The sampler alone writes peak while it runs, and it is read after the join, so it needs no
    // atomic.
    size_t peak = before;
    std::thread sampler([&] {
      while (running.load()) {
        peak = std::max(peak, threads_of_process());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const CoreOutcome outcome = core_execute_without_pool(bounded, c.input, out_ + "/bounded");
    running.store(false);
    sampler.join();
    ASSERT_NE(outcome.json.find("\"status\":\"success\""), std::string::npos) << outcome.json.substr(0, 800);
    // Without this the upper limits would prove nothing, since a run that never used a helper
    // would meet them too.
    EXPECT_GE(bounded.executor->jobs_started(), 1u) << c.input << ": the run used no helper at all";
    EXPECT_LE(bounded.executor->peak_busy(), 2u) << c.input;
    EXPECT_EQ(default_executor()->jobs_started(), default_jobs) << c.input << ": work went past the run's executor";
    // One for the sampler, two helpers and the pipeline's share: at most 7 more threads than
    // before for the workbook and 4 for the CSV.
    EXPECT_LE(peak, before + 1 + 2 + c.pipeline_threads) << c.input << ": the sampler, two helpers, the pipeline's";
    EXPECT_EQ(output_files(out_ + "/bounded"), output_files(out_ + "/default")) << c.input;
    // Both runs of the next input write to the same two directories, so old files must go or they
    // would enter its comparison.
    std::filesystem::remove_all(out_);
  }
}

// A run stopped while its helpers work returns with the stop's text, and once it has returned none of
// its work runs on the executor any more.
TEST_F(DriverTest, CancelledRunLeavesNoWorkOnItsExecutor) {
  const ParallelInputs in = write_parallel_inputs(dir_);
  for (const std::string& input : {in.workbook, in.csv}) {
    ConvertOptions stopped = ConvertOptions::make(R"({"write":{"format":"json"}})");
    stopped.executor = std::make_shared<Executor>(3);
    stopped.cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> returned{false};
    CoreOutcome outcome;
    std::thread run([&] {
      outcome = core_execute_without_pool(stopped, input, out_ + "/stopped");
      returned.store(true);
    });
    // Stop it as soon as the executor has work of the run.
    while (!returned.load() && stopped.executor->jobs_started() == 0) std::this_thread::yield();
    // The wait above also ends when the run returns by itself; in that case nothing was stopped in
    // mid-work and the checks below would be empty.
    const bool started_helpers = !returned.load();
    stopped.cancel->store(true);
    run.join();
    EXPECT_TRUE(started_helpers) << input << ": the run ended before it used a helper";
    // Read at once after the join: after the pause a helper that was still busy at the return
    // could have finished unnoticed.
    const size_t busy_at_return = stopped.executor->busy();
    const uint64_t jobs_at_return = stopped.executor->jobs_started();
    // Gives a job left in a queue time to start, which would raise the count compared below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(busy_at_return, 0u) << input;
    EXPECT_EQ(stopped.executor->jobs_started(), jobs_at_return) << input << ": work started after the run returned";
    EXPECT_NE(outcome.json.find("conversion cancelled"), std::string::npos) << input << outcome.json.substr(0, 2000);
    std::filesystem::remove_all(out_);
  }
}

}  // namespace
}  // namespace gw
