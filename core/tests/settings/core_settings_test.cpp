// Core settings: dotted-key lookups and their type rules, the file search order, the load events,
// the process-wide table with its test hook, and reload.
#include "settings/core_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/diag_log.h"
#include "settings/core_options.h"
#include "settings/settings_table.h"

namespace gw::settings {
namespace {

// A text that does not parse marks the test as failed but still yields an empty table, so callers
// can dereference the result at once. ASSERT_TRUE is no option here, because it needs a function
// returning void.
SettingsPtr parse(std::string_view text) {
  auto t = parse_core_config_text(text);
  EXPECT_TRUE(t) << text;
  return t ? t : std::make_shared<const SettingsTable>();
}

// Reads all typed parts twice, first from an empty text to pin the defaults, then from a text that
// overrides some keys in each section. Keys left out of the second text must still give their
// defaults.
TEST(CoreSettings, TypedPartsReadEveryKeyOnce) {
  const CoreSettings d = CoreSettings::from_table(*parse(""));
  EXPECT_EQ(d.type_detection.sample_size, 200u);
  EXPECT_EQ(d.type_detection.strategy, "string_priority");
  EXPECT_EQ(d.header_detection.max_rows_to_scan, 100u);
  EXPECT_EQ(d.header_detection.fallback_max_rows, 50u);
  EXPECT_EQ(d.sql_filter.blocked_tokens, SqlFilterSettings::default_blocked_tokens());
  EXPECT_TRUE(d.sql_filter.enabled);
  EXPECT_EQ(d.performance.writer_queue_size, 10u);
  EXPECT_EQ(d.workbook_engine.parallel_loading_threshold, 3u);
  EXPECT_FALSE(d.workbook_engine.use_fast_parser);
  EXPECT_EQ(d.logging.level, "debug");
  EXPECT_EQ(d.logging.diagnostics_level, "normal");

  // Besides ordinary overrides this text holds awkward values: a word in place of a count, a whole
  // number in place of a ratio, and a weight of 2^32 + 1, of which 1 remains in 32 bits. The
  // inline auto table is read like a [type_detection.auto] section.
  const CoreSettings c = CoreSettings::from_table(*parse(R"(
[type_detection]
sample_size = 7
date_threshold = 0.5
strategy = "auto"
auto = { sample_lines_for_auto = 3 }
[header_detection]
max_rows_to_scan = 9
max_empty_streak = "many"
translit_ratio_threshold = 1
fallback_max_rows = 4
[security.sql_filter]
enabled = false
blocked_tokens = " drop ,exec"
timeout_ms = 5
complexity_weights = { join = 4294967297 }
[performance]
parallel_column_threshold = 1
writer_pool_size = 3
[engine.calamine]
parallel_loading_threshold = 8
use_fast_parser = true
[logging]
level = "trace"
[diagnostics]
enabled = true
level = "full"
)"));
  EXPECT_EQ(c.type_detection.sample_size, 7u);
  EXPECT_DOUBLE_EQ(c.type_detection.date_threshold, 0.5);
  EXPECT_EQ(c.type_detection.strategy, "auto");
  EXPECT_EQ(c.type_detection.sample_lines_for_auto, 3u);
  EXPECT_EQ(c.header_detection.max_rows_to_scan, 9u);
  EXPECT_EQ(c.header_detection.max_empty_streak, 5u) << "a text where a count belongs gives the default";
  EXPECT_FLOAT_EQ(c.header_detection.translit_ratio_threshold, 1.0f);
  EXPECT_EQ(c.header_detection.fallback_max_rows, 4u);
  EXPECT_FALSE(c.sql_filter.enabled);
  // The list is split at the comma and put in capitals. The space before drop goes, but the one
  // after it stays part of the token.
  EXPECT_EQ(c.sql_filter.blocked_tokens, (std::vector<std::string>{"DROP ", "EXEC"}));
  // Setting the blocked tokens does not touch the blocked functions, which keep their own default
  // list.
  EXPECT_EQ(c.sql_filter.blocked_functions, SqlFilterSettings::default_blocked_functions());
  EXPECT_EQ(c.sql_filter.timeout_ms, 5u);
  EXPECT_EQ(c.sql_filter.weights.join, 1u) << "the low 32 bits";
  EXPECT_EQ(c.performance.parallel_column_threshold, 1u);
  EXPECT_EQ(c.performance.writer_pool_size, 3u);
  EXPECT_EQ(c.workbook_engine.parallel_loading_threshold, 8u);
  EXPECT_TRUE(c.workbook_engine.use_fast_parser);
  EXPECT_EQ(c.logging.level, "trace");
  EXPECT_TRUE(c.logging.diagnostics_enabled);
  EXPECT_EQ(c.logging.diagnostics_level, "full");

  // The process-wide snapshot follows the table it was read from.
  set_core_config_for_testing("[type_detection]\nsample_size = 11");
  EXPECT_EQ(core_settings()->type_detection.sample_size, 11u);
  // An empty text brings the defaults back, which also keeps the 11 from reaching later tests in
  // this process.
  set_core_config_for_testing("");
  EXPECT_EQ(core_settings()->type_detection.sample_size, 200u);
}

// The fallback of 2 appears in no case as a configured value, so getting 2 means the setting was
// refused or absent. Zero is a real value and is returned as such. Section, dotted and inline
// spellings all lead to the same key.
TEST(CoreSettings, CountsOnlyNonNegativeIntegers) {
  const struct {
    const char* toml;
    size_t expected;
  } cases[] = {
      {"[performance]\nwriter_pool_size = 4", 4},
      {"[performance]\nwriter_pool_size = 0", 0},
      {"[performance]\nwriter_pool_size = -1", 2},
      {"[performance]\nwriter_pool_size = 4.0", 2},
      {"[performance]\nwriter_pool_size = \"4\"", 2},
      {"[performance]\nwriter_pool_size = true", 2},
      {"performance.writer_pool_size = 6", 6},
      {"performance = { writer_pool_size = 7 }", 7},
      {"", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(get_usize(*parse(c.toml), "performance.writer_pool_size", 2), c.expected) << c.toml;
}

// Getters accept a number of either kind where a fraction is wanted, but do not convert between
// text and other types: "0.5" is no number, "true" is no boolean and 5 is no text.
TEST(CoreSettings, NumbersTextsAndBooleans) {
  const auto t = parse(R"(
[type_detection]
date_threshold = 1
number_threshold = "0.5"
strategy = "auto"
[type_detection.auto]
purity_threshold = 0.9
[header_detection]
translit_ratio_threshold = 0.7
[engine.calamine]
use_fast_parser = "true"
parallel_loading_threshold = 3
[diagnostics]
enabled = true
level = 5
)");
  // The whole number 1 is widened to 1.0 and does not fall back to 0.9.
  EXPECT_EQ(get_f64(*t, "type_detection.date_threshold", 0.9), 1.0);
  EXPECT_EQ(get_f64(*t, "type_detection.number_threshold", 0.95), 0.95);
  EXPECT_EQ(get_f64(*t, "type_detection.auto.purity_threshold", 0.95), 0.9);
  EXPECT_EQ(get_f64(*t, "type_detection.bool_threshold", 0.8), 0.8);
  EXPECT_EQ(get_string(*t, "type_detection.strategy", "string_priority"), "auto");
  EXPECT_EQ(get_string(*t, "diagnostics.level", "normal"), "normal");  // numbers are not texts
  // The value is stored as a double and narrowed to float, so it equals 0.7f exactly and no
  // tolerance is needed.
  EXPECT_EQ(get_f32(*t, "header_detection.translit_ratio_threshold", 0.6f), 0.7f);
  EXPECT_EQ(get_f32(*t, "engine.calamine.parallel_loading_threshold", 0.6f), 3.0f);
  // get_bool takes no fallback and gives false for a wrong type as well as for a missing key;
  // has_setting can tell whether a key is there.
  EXPECT_FALSE(get_bool(*t, "engine.calamine.use_fast_parser"));
  EXPECT_TRUE(get_bool(*t, "diagnostics.enabled"));
  EXPECT_FALSE(get_bool(*t, "diagnostics.missing"));
  // Tables count as settings too, not only the values inside them.
  EXPECT_TRUE(has_setting(*t, "engine"));
  EXPECT_TRUE(has_setting(*t, "engine.calamine"));
  EXPECT_FALSE(has_setting(*t, "engine.calamine.nope"));
}

// A path is cut at its dots and each part is looked up in the table found so far. With
// type_detection set to 5, the walk to sample_size has no table to enter and the fallback is used.
TEST(CoreSettings, DottedKeyWalk) {
  const auto t = parse("type_detection = 5\n\"a.b\" = 1\n[x]\n\"\" = 2\n");
  EXPECT_FALSE(has_setting(*t, "type_detection.sample_size"));  // not a table
  EXPECT_EQ(get_usize(*t, "type_detection.sample_size", 200), 200u);
  EXPECT_EQ(get_usize(*t, "type_detection", 1), 5u);
  EXPECT_FALSE(has_setting(*t, "a.b"));  // a quoted key with a dot cannot be reached
  EXPECT_EQ(get_usize(*t, "x.", 9), 2u);  // an empty part is an ordinary key
  // The only empty key in this text is inside x, not at the top level.
  EXPECT_FALSE(has_setting(*t, ""));
}

// Gives each test its own directory. The process id and test name in its path keep tests running
// in parallel apart, and clearing it first removes anything left by an earlier process with the
// same id.
class SearchOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("gw_settings_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The collector's sink refers to a string stream local to the test body, so it must be taken
    // out before anything else logs through it.
    diag::uninstall_collector();
    std::filesystem::remove_all(dir_);
  }
  // Binary mode writes bytes such as 0xE9 unchanged. The temporary stream closes at the end of its
  // statement, so the file is complete when its path is returned. Subdirectories have to exist
  // already, since opening a stream does not create them.
  std::string write(const std::string& name, const std::string& text) {
    const auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// The places fail in different ways: no file, broken syntax, and a byte that is not valid UTF-8.
// The fourth holds just a comment but parses, so it wins and ends the search; the lookup then
// gives the fallback 2, not the 8 from the last file.
TEST_F(SearchOrderTest, FirstLoadableFileWins) {
  const std::string broken = write("broken.toml", "[performance\nwriter_pool_size = 9\n");
  const std::string latin1 = write("latin1.toml", "name = \"caf\xE9\"\n");
  const std::string empty_valid = write("core.toml", "# only a comment\n");
  const std::string later = write("core_config.toml", "[performance]\nwriter_pool_size = 8\n");
  const std::vector<std::string> places = {path("missing.toml"), broken, latin1, empty_valid, later};

  const auto found = load_first_core_config(places);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, empty_valid);
  EXPECT_EQ(get_usize(*found->first, "performance.writer_pool_size", 2), 2u);

  const auto skip = load_first_core_config({broken, later});
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->second, later);
  EXPECT_EQ(get_usize(*skip->first, "performance.writer_pool_size", 2), 8u);

  EXPECT_FALSE(load_first_core_config({path("missing.toml"), broken, latin1}));
  EXPECT_FALSE(load_core_config_file(dir_.string()));  // a directory is not readable as text
}

TEST_F(SearchOrderTest, LoadEvents) {
  std::ostringstream out;
  // The collector has to be installed before the loads, as their outcome is checked through the
  // captured text.
  diag::install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, *diag::Filter::parse("trace"));
  // With nothing to load, the result is still a usable table, just an empty one, so callers need
  // no null check.
  const auto none = load_core_config_from({path("a.toml"), path("b.toml")});
  EXPECT_FALSE(has_setting(*none, "performance"));
  const std::string good = write("good.toml", "[performance]\nwriter_pool_size = 4\n");
  const auto loaded = load_core_config_from({path("a.toml"), good});
  EXPECT_EQ(get_usize(*loaded, "performance.writer_pool_size", 2), 4u);
  const std::string text = out.str();
  EXPECT_NE(text.find("gridwell_core::settings: No core config found, using defaults"), std::string::npos) << text;
  EXPECT_NE(text.find("gridwell_core::settings: Core config loaded from: " + good), std::string::npos) << text;
}

TEST_F(SearchOrderTest, ReloadSearchesWorkingDirectoryAndKeepsTableOnFailure) {
  // The steps below expect the first reload to find nothing, which holds only if no config exists
  // outside the test's own directory.
  if (std::filesystem::exists("/etc/core/config.toml") || std::filesystem::exists("/usr/local/etc/core/config.toml")) {
    GTEST_SKIP() << "a system-wide core config exists on this machine";
  }
  std::ostringstream out;
  diag::install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, *diag::Filter::parse("trace"));
  // The working directory belongs to the whole process and the relative search places depend on
  // it, so it is saved here and restored at the end.
  const auto saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);

  // The value 3 differs from the fallback 2, so reading 3 after the failed reload proves that the
  // old table is still in place.
  set_core_config_for_testing("[performance]\nwriter_pool_size = 3\n");
  const Status none = reload_core_config();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No valid config found");
  EXPECT_EQ(get_usize("performance.writer_pool_size", 2), 3u);

  // The reload's fourth place is ./config/core.toml (not core_config.toml).
  std::filesystem::create_directories(dir_ / "config");
  write("config/core_config.toml", "[performance]\nwriter_pool_size = 5\n");
  EXPECT_FALSE(reload_core_config().ok());
  write("config/core.toml", "[performance]\nwriter_pool_size = 6\n");
  EXPECT_TRUE(reload_core_config().ok());
  EXPECT_EQ(get_usize("performance.writer_pool_size", 2), 6u);
  EXPECT_NE(out.str().find("Core config reloaded from: ./config/core.toml"), std::string::npos) << out.str();

  // Both ./core.toml and ./config/core.toml exist now; getting 7 and not 6 shows that the working
  // directory itself is searched first.
  write("core.toml", "[performance]\nwriter_pool_size = 7\n");
  EXPECT_TRUE(reload_core_config().ok());
  EXPECT_EQ(get_usize("performance.writer_pool_size", 2), 7u);

  // Leaves the test directory before TearDown deletes it, so later tests do not start in a
  // directory that is gone.
  std::filesystem::current_path(saved_cwd);
  set_core_config_for_testing("");
}

// A change installs a new table instead of editing the current one. The pointer taken before it
// keeps the old table alive and still reads 12, while lookups without a table argument go to the
// current one and fall back to 10.
TEST(CoreSettings, SnapshotsAreIndependentOfLaterChanges) {
  set_core_config_for_testing("[performance]\nwriter_queue_size = 12\n");
  const SettingsPtr before = core_config();
  EXPECT_EQ(get_usize("performance.writer_queue_size", 10), 12u);
  set_core_config_for_testing("");
  EXPECT_EQ(get_usize(*before, "performance.writer_queue_size", 10), 12u);
  EXPECT_EQ(get_usize("performance.writer_queue_size", 10), 10u);
  EXPECT_EQ(get_string("logging.level", "debug"), "debug");
  EXPECT_FALSE(get_bool("diagnostics.enabled"));
}

}  // namespace
}  // namespace gw::settings
