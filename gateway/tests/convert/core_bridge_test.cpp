// The core bridge's readers, the fixed answers of Convert, and the FIFO conversion slots.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "../archive_fixtures.h"
#include "../test_support.h"
#include "convert/core_bridge.h"
#include "convert/slots.h"
#include "util/log.h"

namespace {

using namespace gw;
using namespace gw;
using gw::config::Value;

TEST(CoreBridge, ReportErrors) {
  struct Case {
    std::string report, want;
  };
  std::vector<Case> cases = {
      {R"({"status":"ERROR","msg":"  boom  "})", "boom"},
      {R"({"status":"error","msg":"","global_logs":[{"level":"WARN","msg":"w"},{"level":"error","msg":"  first  "},{"level":"ERROR","msg":"second"}]})",
       "  first  "},
      {R"({"status":"error","global_logs":[{"level":"ERROR","msg":"  "}]})", "conversion failed"},
      {R"({"status":"success","msg":"fine"})", ""},
      {"", ""},
      {"not json", ""},
      {R"({"status":"error","msg":5})", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(convert::core_report_error(c.report), c.want) << c.report;
  EXPECT_EQ(convert::core_error_status("строк: файл превышает лимит тарифа"), 413u);
  EXPECT_EQ(convert::core_error_status("file too large"), 413u);
  EXPECT_EQ(convert::core_error_status("column missing"), 400u);
  auto r = convert::write_core_error("column missing");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"error", "column missing"}}));
}

TEST(CoreBridge, OutputHasDataOnlyForFinishedNonEmptyFiles) {
  gwtest::TempDir t;
  std::string out = t.path() + "/out";
  EXPECT_FALSE(convert::output_has_data(out));
  std::filesystem::create_directories(out + "/data/deep");
  apitest::write_all(out + "/metadata.json", "{}");
  apitest::write_all(out + "/data/metadata.json", "{}");
  apitest::write_all(out + "/data/sheet_0.csv", "");
  apitest::write_all(out + "/data/.sheet_1.csv.tmp-x1Y2z3", "partial rows");
  std::filesystem::create_symlink("/etc/hostname", out + "/data/sheet_2.csv");
  EXPECT_FALSE(convert::output_has_data(out));
  apitest::write_all(out + "/data/deep/sheet_3.csv", "a");
  EXPECT_TRUE(convert::output_has_data(out));
}

TEST(CoreBridge, InvalidUtf8ArgumentsNeverReachTheCore) {
  log::capture_for_tests(true);
  EXPECT_EQ(convert::convert_in_core("{\"a\":\"\xff\"}", "\xfe", "/tmp"),
            R"({"status":"error","msg":"config contains invalid UTF-8"})");
  EXPECT_EQ(convert::convert_in_core("{}", "in\xc3", "/tmp"),
            R"({"status":"error","msg":"input path contains invalid UTF-8"})");
  EXPECT_EQ(convert::convert_in_core("{}", "in", "out\xff"),
            R"({"status":"error","msg":"output path contains invalid UTF-8"})");
  // The stand-in core answers a success report; its text is copied and released.
  std::string r = convert::convert_in_core("{}", "in", "out");
  EXPECT_NE(r.find(R"("status":"success")"), std::string::npos) << r;
  std::string logs = log::captured();
  log::capture_for_tests(false);
  EXPECT_NE(logs.find("[FFI] Convert called | config_len=2 | input=in | output=out"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[FFI] Convert completed | result_len="), std::string::npos);
}

TEST(ConversionSlots, FreedSlotsGoToTheLongestWaiter) {
  convert::ConversionSlots slots(1);
  ASSERT_TRUE(slots.try_acquire());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (slots.acquire_for(std::chrono::seconds(10))) {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      slots.release();
    });
    while (slots.waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(slots.try_acquire()) << "a newcomer does not overtake waiting requests";
  slots.release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots.held(), 0);
  EXPECT_EQ(convert::ConversionSlots(0).capacity(), 1);
  EXPECT_EQ(convert::ConversionSlots(-3).capacity(), 1);
}

TEST(ConversionSlots, WaitTimeAndRefusal) {
  auto check = [](int64_t setting, int64_t want_wait, const std::string& want_header) {
    gwtest::reset_config({{"app.queue_wait_seconds", Value(setting)}});
    EXPECT_EQ(convert::queue_wait_seconds(gw::config::settings().conversions.queue_wait_seconds), want_wait);
    const int64_t configured = gw::config::settings().conversions.queue_wait_seconds;
    convert::ConversionSlots slots(1, convert::queue_wait_seconds(configured));
    ASSERT_TRUE(slots.try_acquire());
    auto req = gwtest::make_request("POST", "/api/v1/convert");
    auto start = std::chrono::steady_clock::now();
    auto r = convert::acquire_conversion_slot(req, slots);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.refusal.has_value());
    EXPECT_FALSE(r.lease.held());
    EXPECT_EQ(r.refusal->status, 429u);
    EXPECT_EQ(nlohmann::json::parse(r.refusal->body),
              (nlohmann::json{{"error", "все слоты конвертации заняты, повторите позже"}, {"retry_after", want_wait}}));
    EXPECT_EQ(req.response_headers.value("Retry-After"), want_header);
    EXPECT_GE(waited, std::chrono::seconds(want_wait));
  };
  check(1, 1, "1");
  check(-1, 0, "");
  gwtest::reset_config({{"app.queue_wait_seconds", Value(int64_t{0})}});
  EXPECT_EQ(convert::queue_wait_seconds(gw::config::settings().conversions.queue_wait_seconds), 3);
  // A slot freed during the wait is taken.
  gwtest::reset_config({{"app.queue_wait_seconds", Value(int64_t{5})}});
  convert::ConversionSlots slots(1, convert::queue_wait_seconds(gw::config::settings().conversions.queue_wait_seconds));
  ASSERT_TRUE(slots.try_acquire());
  std::thread t([&] {
    // Freed once the request below is waiting for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (slots.waiting() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    slots.release();
  });
  auto req = gwtest::make_request("POST", "/api/v1/convert");
  {
    convert::SlotRequest got = convert::acquire_conversion_slot(req, slots);
    EXPECT_FALSE(got.refusal.has_value());
    EXPECT_TRUE(got.lease.held());
    EXPECT_EQ(slots.held(), 1);
    // The lease moves without giving the slot back twice, and gives it back once when it goes.
    convert::SlotLease moved = std::move(got.lease);
    EXPECT_FALSE(got.lease.held());
    EXPECT_EQ(slots.held(), 1);
  }
  EXPECT_EQ(slots.held(), 0);
  t.join();
}

TEST(ConversionSlots, EarlySizeRefusal) {
  gwtest::reset_config();
  auto req = gwtest::make_request("POST", "/api/v1/convert");
  req.content_length = 5 * 1048576;
  EXPECT_FALSE(convert::reject_oversize_early(req, 5, "config").has_value()) << "exactly the limit passes";
  req.content_length = 5 * 1048576 + 1;
  auto r = convert::reject_oversize_early(req, 5, "user");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413u);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["limit_source"], "user");
  EXPECT_EQ(j["limit_mb"], 5);
  EXPECT_EQ(j["file_size_bytes"], 5 * 1048576 + 1);
  EXPECT_EQ(j["limit_size_bytes"], 5 * 1048576);
  req.content_length.reset();
  EXPECT_FALSE(convert::reject_oversize_early(req, 5, "user").has_value())
      << "no declared length: the later checks apply";
  EXPECT_FALSE(convert::reject_oversize_early(req, 0, "user").has_value());
}

}  // namespace
