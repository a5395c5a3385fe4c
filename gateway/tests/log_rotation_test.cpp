// The log file's rotation: time-stamped backups, pruning of the oldest, and the request-log
// line's latency text.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "app/server.h"
#include "archive_fixtures.h"
#include "test_support.h"
#include "base/text/utf8.h"
#include "util/log.h"
#include "util/log_rotation.h"

namespace {

using namespace gw;
using namespace std::chrono;

// Lines logged from many threads at once are written in rounds by whichever caller is writing:
// every line arrives once, whole, and each thread's lines keep their order.
TEST(LogLines, ConcurrentLinesArriveWholeOnceAndInOrder) {
  log::capture_for_tests(true);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log::raw("t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string all = log::captured();
  log::capture_for_tests(false);
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  std::regex shape("t([0-9]+) n([0-9]+) x{100}");
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string line = all.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// A line of any length is written within the logger's bound, cut at a character with a marker.
TEST(LogLines, LongLinesAreCutWithAMarker) {
  log::capture_for_tests(true);
  std::string name;
  while (name.size() < (1u << 20)) name += "имя";
  log::printf("[security] file {}", name);
  log::raw(name);
  std::string all = log::captured();
  log::capture_for_tests(false);
  size_t first_end = all.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string first = all.substr(0, first_end), second = all.substr(first_end + 1);
  ASSERT_FALSE(second.empty());
  second.pop_back();
  for (const std::string& line : {first, second}) {
    EXPECT_LE(line.size(), log::kMaxLineBytes + 20);  // the date prefix of printf lines
    EXPECT_NE(line.find("… [обрезано: всего "), std::string::npos);
    EXPECT_TRUE(gw::is_valid_utf8(line));
  }
  EXPECT_NE(first.find("[security] file имя"), std::string::npos);
  EXPECT_EQ(log::capped_line("short"), "short");
}

TEST(LogRotation, BackupsCarryTheTimeAndTheOldestGo) {
  gwtest::TempDir t;
  std::string log = t.path() + "/server.log";
  auto t0 = system_clock::from_time_t(1700000000) + milliseconds(42);
  std::string name = log::rotated_log_name(log, t0);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(name).filename().string(),
                               std::regex(R"(server-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.042\.log)")))
      << name;
  apitest::write_all(t.path() + "/server-notes.log", "not a backup");
  for (int i = 0; i < 4; ++i) {
    apitest::write_all(log, "generation " + std::to_string(i));
    ASSERT_TRUE(log::rotate_log_file(log, 2, t0 + seconds(i)).ok());
  }
  auto backups = log::log_backups(log);
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(apitest::read_all(backups[0]), "generation 2");
  EXPECT_EQ(apitest::read_all(backups[1]), "generation 3");
  EXPECT_TRUE(std::filesystem::exists(t.path() + "/server-notes.log"));
  // Zero keeps every backup; two rotations in one millisecond keep both.
  apitest::write_all(log, "a");
  ASSERT_TRUE(log::rotate_log_file(log, 0, t0 + seconds(9)).ok());
  apitest::write_all(log, "b");
  ASSERT_TRUE(log::rotate_log_file(log, 0, t0 + seconds(9)).ok());
  EXPECT_EQ(log::log_backups(log).size(), 4u);
}

TEST(LogRotation, TheLoggerRotatesWhenTheNextLineWouldNotFit) {
  gwtest::TempDir t;
  std::string log = t.path() + "/gw.log";
  log::setup(log, 1, 3);
  // Lines just under the logger's bound: 68 fit in 1 MB, so 160 of them make two rotations.
  std::string line(15 * 1024, 'x');
  for (int i = 0; i < 160; ++i) log::raw(line);
  log::setup("", 0, 0);
  EXPECT_EQ(log::log_backups(log).size(), 2u);
  for (const auto& b : log::log_backups(log)) EXPECT_LE(std::filesystem::file_size(b), 1u << 20);
}

TEST(RequestLogLine, LatencyText) {
  EXPECT_EQ(app::format_latency(nanoseconds(800)), "800ns");
  EXPECT_EQ(app::format_latency(microseconds(250)), "250µs");
  EXPECT_EQ(app::format_latency(microseconds(1500)), "1.5ms");
  EXPECT_EQ(app::format_latency(milliseconds(2500)), "2.5s");
  EXPECT_EQ(app::format_latency(seconds(60)), "1m0s");
  EXPECT_EQ(app::format_latency(hours(1) + milliseconds(500)), "1h0m0.5s");
}

}  // namespace
