// Process diagnostic log: filter directives, dropping without a collector, console colours,
// init_logging file set-up and the terminate hook.
#include "logging/diag_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

namespace gw::diag {
namespace {

// Reads back what was written through the same handle. The flush and rewind must come first,
// because C requires a flush or reposition between writing and reading, and reading has to start
// at the beginning.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(DiagFilter, Directives) {
  const auto def = Filter::parse(kDefaultDirectives);
  ASSERT_TRUE(def);
  // The longest matching target decides, so ffi=off wins over the level of gridwell_core. Targets
  // match only at a "::" boundary. A target that matches nothing is silent unless a bare level
  // such as "warn" covers it. Level names ignore case, and spaces and empty items between commas
  // are skipped.
  const struct {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool shown;
  } cases[] = {
      {kDefaultDirectives, Level::Debug, "gridwell_core::ffi", true},
      {kDefaultDirectives, Level::Trace, "gridwell_core::ffi", false},
      {kDefaultDirectives, Level::Debug, "gridwell_core", true},
      {kDefaultDirectives, Level::Debug, "other::module", false},
      {kDefaultDirectives, Level::Info, "other::module", true},
      {kDefaultDirectives, Level::Debug, "gridwell_core_extra", false},  // not a sub-module
      {"warn,gridwell_core::settings=trace", Level::Trace, "gridwell_core::settings", true},
      {"warn,gridwell_core::settings=trace", Level::Info, "gridwell_core::ffi", false},
      {"gridwell_core=info,gridwell_core::ffi=off", Level::Error, "gridwell_core::ffi", false},
      {"gridwell_core=info,gridwell_core::ffi=off", Level::Info, "gridwell_core::settings", true},
      {"gridwell_core", Level::Trace, "gridwell_core::x", true},  // a bare target enables everything
      {"gridwell_core", Level::Error, "elsewhere", false},
      {" ERROR , ", Level::Error, "elsewhere", true},
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.shown) << c.directives << " / " << c.target;
  }
  // An unknown level, an empty text or a missing target name fails the whole parse.
  EXPECT_FALSE(Filter::parse("gridwell_core=loud"));
  EXPECT_FALSE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse("=debug"));
}

TEST(DiagLog, DroppedWithoutCollectorAndShownWithOne) {
  // The collector is shared by the whole process, so the test first clears whatever an earlier one
  // installed.
  uninstall_collector();
  EXPECT_FALSE(enabled(Level::Error, "gridwell_core::x"));
  std::ostringstream out;
  // The sink keeps a reference to out, so the collector has to be uninstalled before out goes out
  // of scope.
  install_collector({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, *Filter::parse(kDefaultDirectives));
  debug("gridwell_core::settings", "Core config loaded from: {}", "/etc/x.toml");
  debug("other", "hidden {}", 1);
  info("other", "shown {}", 2);
  uninstall_collector();
  // Logging without a collector is allowed, and the message is dropped.
  error("gridwell_core::x", "after uninstall");
  const std::string text = out.str();
  EXPECT_NE(text.find("gridwell_core::settings: Core config loaded from: /etc/x.toml"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("other: shown 2"), std::string::npos);
  EXPECT_EQ(text.find("after uninstall"), std::string::npos);
}

TEST(DiagLog, ConsoleColours) {
  for (const bool colors : {true, false}) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    install_collector({make_console_sink(f, colors)}, *Filter::parse("trace"));
    warn("gridwell_core::x", "coloured?");
    // The sink writes to f, so it is uninstalled before the file is read and closed.
    uninstall_collector();
    const std::string text = read_all(f);
    std::fclose(f);
    EXPECT_NE(text.find("coloured?"), std::string::npos);
    // Escape followed by "[" begins a terminal colour sequence; it must be present exactly when
    // colours were requested.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, colors) << text;
  }
}

TEST(DiagLog, NoColorVariable) {
  const char* saved = std::getenv("NO_COLOR");
  // The text is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved_text = saved ? saved : "";
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(console_colors_wanted());
  ::setenv("NO_COLOR", "", 1);
  // An empty value counts the same as an unset variable.
  EXPECT_TRUE(console_colors_wanted());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(console_colors_wanted());
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (saved) ::setenv("NO_COLOR", saved_text.c_str(), 1);
}

// Gives each test an empty directory and leaves no collector behind. The process id in its name
// keeps parallel runs apart.
class InitLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("gw_diag_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Logging stops before the directory is removed, so nothing is written there during the
    // removal.
    uninstall_collector();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(InitLoggingTest, CreatesDirectoryAndAppends) {
  const auto file = dir_ / "a" / "b" / "core.log";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "earlier line\n";
  std::filesystem::remove(file);
  // The steps above end with no "a" directory at all, so init_logging has to create both missing
  // levels.
  std::filesystem::remove_all(dir_ / "a");  // the directory does not exist before init_logging

  ASSERT_TRUE(init_logging(file.string(), true).ok());
  info("gridwell_core::test", "to the file");
  uninstall_collector();
  ASSERT_TRUE(init_logging(file.string(), true).ok());  // appends to the same file
  info("gridwell_core::test", "second line");
  uninstall_collector();
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("gridwell_core::test: to the file"), std::string::npos) << text;
  // Finding both lines in this order shows that the second init_logging did not truncate the file.
  EXPECT_LT(text.find("to the file"), text.find("second line"));
}

TEST_F(InitLoggingTest, Failures) {
  // A regular file stands where a directory is needed, so creating "sub" below it must fail. Only
  // the start of the message is compared, which leaves room for details after the path.
  std::ofstream(dir_ / "plain") << "x";
  const Status dir_error = init_logging((dir_ / "plain" / "sub" / "core.log").string(), true);
  ASSERT_FALSE(dir_error.ok());
  EXPECT_EQ(dir_error.error().message().rfind("Не удалось создать директорию логов: " + (dir_ / "plain" / "sub").string(), 0), 0u)
      << dir_error.error().message();

  // Here the parent directory exists but the log path is itself a directory, so the failure comes
  // from opening the file.
  std::filesystem::create_directories(dir_ / "isdir");
  const Status open_error = init_logging((dir_ / "isdir").string(), true);
  ASSERT_FALSE(open_error.ok());
  EXPECT_EQ(open_error.error().message().rfind("Не удалось открыть лог-файл: " + (dir_ / "isdir").string(), 0), 0u)
      << open_error.error().message();
  EXPECT_FALSE(enabled(Level::Error, "gridwell_core"));  // nothing installed after a failure
}

// Text is taken from standard exceptions, strings and C strings; other payloads get the fixed
// placeholder. A null exception_ptr needs its own handling, since rethrowing it is undefined.
TEST(PanicMessage, Payloads) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_message(std::make_exception_ptr("static")), "static");
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "<паника без строкового сообщения>");
  EXPECT_EQ(panic_message(nullptr), "<паника без строкового сообщения>");
}

TEST(ThreadName, NamedUnnamedAndMain) {
  // This holds only while the test runs on the process's main thread.
  EXPECT_EQ(current_thread_name(), "main");
  std::string unnamed, named;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    // At 25 characters the name exceeds the 15 that Linux keeps for a thread, yet the full text
    // must come back. It is read inside the thread because it belongs to the calling thread.
    set_thread_name("reader-worker-3-long-name");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<безымянный>");
  EXPECT_EQ(named, "reader-worker-3-long-name");
}

// Runs in the death test's child process. An exception that leaves a thread's function calls
// std::terminate, so the join never returns. The log goes to stderr because that is the stream
// EXPECT_DEATH matches.
void die_in_thread(bool text_payload) {
  install_collector({make_console_sink(stderr, false)}, *Filter::parse("error"));
  install_panic_hook();
  install_panic_hook();  // repeated calls change nothing
  std::thread t([text_payload] {
    set_thread_name("reader-1");
    if (text_payload) throw std::runtime_error("sheet exploded");
    throw 7;
  });
  t.join();
}

TEST(PanicHookDeathTest, ReportsThenRunsPreviousHandler) {
  // This style runs the test program afresh for the child instead of continuing from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The logged line must come before the C++ runtime's own "terminate called" text, which proves
  // that the earlier handler still runs after the hook.
  EXPECT_DEATH(die_in_thread(true),
               "PANIC \\(FILES-09\\): sheet exploded \\| поток: reader-1 \\| место: .*"
               "terminate called after throwing an instance of 'std::runtime_error'");
  EXPECT_DEATH(die_in_thread(false), "PANIC \\(FILES-09\\): <паника без строкового сообщения> \\| поток: reader-1");
}

}  // namespace
}  // namespace gw::diag
