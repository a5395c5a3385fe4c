// Housekeeping on a real SQLite database and a real temporary root: retention in batches, the CSV
// archive (read back by Python's csv module) written before any row is deleted, the temporary
// directory and job directories (never those of a request in progress), the emergency run kept
// apart from a run in progress, and the hourly async-job task.
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "housekeeping/async_jobs.h"
#include "housekeeping/housekeeping.h"
#include "housekeeping/in_progress.h"
#include "intake/limits.h"
#include "test_support.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace gw::housekeeping {
namespace {

namespace fs = std::filesystem;

std::string ago_text(int64_t days) { return timefmt::utc_text(std::time(nullptr) - days * 86400); }

// Inserts `n` request-log rows `days` old with ids "<prefix><i>", 500 per statement.
void seed_logs(db::Executor& ex, const std::string& prefix, int n, int64_t days, bool rejection = false) {
  for (int i = 0; i < n; i += 500) {
    std::string q = "INSERT INTO logs (request_id, timestamp, status, file_name, file_size_mb, user_id, api_key) VALUES ";
    std::vector<db::Value> args;
    for (int k = i; k < std::min(n, i + 500); ++k) {
      q += k == i ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
      args.insert(args.end(), {prefix + std::to_string(k), ago_text(days), std::string(rejection ? "rejected" : "completed"),
                               std::string("book.xlsx"), 1.5, int64_t{7},
                               rejection ? db::Value(db::Null{}) : db::Value(std::string("internal"))});
    }
    ASSERT_TRUE(ex.exec(q, args).ok());
  }
}

int64_t count(db::Executor& ex, const std::string& sql) {
  auto r = ex.query_row(sql);
  return r.ok() ? r->get_int(0) : -1;
}

// Runs `py`, written into the test's own folder `dir`, with the file path as argv[1]; returns its
// standard output. A fixed name in the shared temp folder would be raced by parallel runs, and one
// left there by another user could not be replaced: its stale script would run instead.
std::string python(const std::string& dir, const std::string& py, const std::string& arg) {
  std::string script = dir + "/check.py";
  std::ofstream(script) << py;
  std::string out;
  FILE* f = popen(("python3 " + script + " '" + arg + "'").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

void set_mtime_days_ago(const std::string& path, int64_t days) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - days * 86400;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void make_dir_with_file(const std::string& dir, size_t bytes = 100) {
  fs::create_directories(dir + "/out/data");
  std::ofstream(dir + "/out/data/sheet_1.json") << std::string(bytes, 'x');
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = tmp.path() + "/temp";
    fs::create_directories(temp);
    pool = gwtest::schema_pool(tmp.path());
    ASSERT_TRUE(pool);
  }
  void config(std::map<std::string, config::Value> extra) {
    extra.emplace("app.temp_dir", temp);
    gwtest::reset_config(std::move(extra));
  }
  gwtest::TempDir tmp;
  std::string temp;
  std::shared_ptr<db::Pool> pool;
};

TEST_F(HousekeepingTest, DeletesOldLogRowsInBatchesAndKeepsNewOnes) {
  config({{"app.cleanup_batch_size", int64_t{10000}}});
  seed_logs(*pool, "old-", 25000, 40);
  seed_logs(*pool, "new-", 10, 2);
  log::capture_for_tests(true);
  EXPECT_TRUE(run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), false));
  std::string out = log::captured();
  log::capture_for_tests(false);
  EXPECT_NE(out.find("[hk] purged 25000 log entries"), std::string::npos) << out;
  EXPECT_NE(out.find("[MEM] Before housekeeping"), std::string::npos);
  EXPECT_NE(out.find("[MEM] After housekeeping"), std::string::npos);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM logs"), 10);

  // An emergency run forces one day: the two-day-old rows go too.
  log::capture_for_tests(true);
  EXPECT_TRUE(run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), true));
  EXPECT_NE(log::captured().find("EMERGENCY Housekeeping: forcing retention to 1 day"), std::string::npos);
  log::capture_for_tests(false);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM logs"), 0);
}

TEST_F(HousekeepingTest, ArchivesEveryOldRowBeforeDeletingIt) {
  std::string archives = tmp.path() + "/archives/deep";
  config({{"app.archive_enabled", true}, {"app.archive_path", archives}, {"app.cleanup_batch_size", int64_t{1000}}});
  seed_logs(*pool, "old-", 2500, 40);
  seed_logs(*pool, "rej-", 3, 40, /*rejection=*/true);
  seed_logs(*pool, "new-", 5, 1);
  ASSERT_TRUE(pool->exec("UPDATE logs SET file_name = ? WHERE request_id = 'old-0'", {std::string(" a,\"b\"\nc")}).ok());
  log::capture_for_tests(true);
  run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), false);
  std::string out = log::captured();
  log::capture_for_tests(false);
  EXPECT_NE(out.find("[hk] purged 2503 log entries"), std::string::npos) << out;
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM logs"), 5);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(archives)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().size(), std::string("logs_20240101_120000.csv").size());
  struct stat st {};
  ASSERT_EQ(::stat(archives.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~gwtest::process_umask());
  // Read back by another CSV reader: header, every row, the awkward field intact.
  std::string py = R"(import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='')))
print(rows[0])
print(len(rows) - 1)
by_id = {r[0]: r for r in rows[1:]}
print(repr(by_id['old-0'][3]))
print(by_id['old-1'][1][10], by_id['old-1'][1][-1], by_id['old-1'][4], by_id['old-1'][5], by_id['old-1'][6])
print(repr(by_id['rej-0'][6]))
)";
  std::string got = python(tmp.path(), py, files[0].string());
  EXPECT_EQ(got,
            "['request_id', 'timestamp', 'status', 'file_name', 'file_size_mb', 'user_id', 'api_key']\n"
            "2503\n"
            "' a,\"b\"\\nc'\n"
            "T Z 1.50 7 internal\n"
            "''\n");

  // With no old rows the run still writes a file with only the header.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), false);
  size_t header_only = 0;
  for (const auto& e : fs::directory_iterator(archives)) {
    if (fs::file_size(e.path()) == std::string("request_id,timestamp,status,file_name,file_size_mb,user_id,api_key\n").size()) {
      ++header_only;
    }
  }
  EXPECT_EQ(header_only, 1u);
}

TEST_F(HousekeepingTest, NoArchiveNoDeletion) {
  // The archive directory cannot be created (a file stands in the way): every row stays.
  std::string blocker = tmp.path() + "/blocker";
  std::ofstream(blocker) << "x";
  config({{"app.archive_enabled", true}, {"app.archive_path", blocker + "/archives"}});
  seed_logs(*pool, "old-", 20, 40);
  log::capture_for_tests(true);
  run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), false);
  EXPECT_NE(log::captured().find("[hk] failed to create archive dir:"), std::string::npos);
  log::capture_for_tests(false);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM logs"), 20);
}

TEST_F(HousekeepingTest, WithoutDatabaseNothingIsTouched) {
  config({});
  std::string old_entry = temp + "/stale";
  fs::create_directories(old_entry);
  set_mtime_days_ago(old_entry, 90);
  log::capture_for_tests(true);
  run_housekeeping_with(nullptr, "sqlite", Options::from(config::settings()), false);
  EXPECT_NE(log::captured().find("[hk] skipped: DB is nil"), std::string::npos);
  log::capture_for_tests(false);
  EXPECT_TRUE(fs::exists(old_entry));
}

TEST_F(HousekeepingTest, TempDirSweepByAgeSparesRequestsInProgress) {
  config({});
  const std::string busy = "5f1c2b4e-8d3a-4c1e-9b7f-2a6d8e0c4b11", done = "7a2d3c5f-9e4b-4d2f-8c1a-3b7e9f1d5c22";
  make_dir_with_file(temp + "/" + busy);
  make_dir_with_file(temp + "/" + done);
  std::ofstream(temp + "/.upload-" + busy + "-0") << "part";
  fs::create_directories(temp + "/fresh");
  std::string outside = tmp.path() + "/outside";
  make_dir_with_file(outside);
  fs::create_symlink(outside, temp + "/link");
  for (const std::string& n : {busy, done, ".upload-" + busy + "-0", std::string("link")}) {
    set_mtime_days_ago(temp + "/" + n, 40);
  }
  RequestLease lease = hold_request(busy);
  ASSERT_TRUE(entry_in_use(".upload-" + busy + "-0"));
  ASSERT_TRUE(fs::exists(temp + "/.upload-" + busy + "-0"));
  cleanup_temp_dir(temp, days_ago(30));
  EXPECT_TRUE(fs::exists(temp + "/" + busy + "/out/data/sheet_1.json"));
  EXPECT_TRUE(fs::exists(temp + "/.upload-" + busy + "-0"));
  EXPECT_FALSE(fs::exists(temp + "/" + done));
  EXPECT_TRUE(fs::exists(temp + "/fresh"));
  EXPECT_FALSE(fs::is_symlink(temp + "/link"));            // the link itself goes,
  EXPECT_TRUE(fs::exists(outside + "/out/data/sheet_1.json"));  // what it points at stays
  lease.reset();
  EXPECT_FALSE(request_in_progress(busy));
  cleanup_temp_dir(temp, days_ago(30));
  EXPECT_FALSE(fs::exists(temp + "/" + busy));

  log::capture_for_tests(true);
  cleanup_temp_dir("", days_ago(30));
  EXPECT_NE(log::captured().find("[hk] failed to read temp dir:"), std::string::npos);
  log::capture_for_tests(false);
}

TEST_F(HousekeepingTest, JobFilesAreRemovedOnlyStrictlyInsideTheRoot) {
  config({});
  std::string outside = tmp.path() + "/elsewhere";
  make_dir_with_file(outside, 10);
  make_dir_with_file(temp + "/job-a", 1000);
  make_dir_with_file(temp + "/results/job-b", 24);
  fs::create_symlink(outside, temp + "/job-link");
  std::vector<ExpiredJobFiles> jobs = {
      {"job-a", temp + "/job-a/input.xlsx", ""},          // its directory under the root; input not a candidate
      {"", "", temp + "/results/job-b"},                   // an output path inside the root
      {"x", "", outside},                                  // outside the root: kept
      {"", "", temp},                                      // the root itself: kept
      {"", "", temp + "/../elsewhere"},                    // outside after normalisation: kept
      {"job-link", "", ""},                                // a link, not a directory: kept
  };
  auto [dirs, bytes] = remove_expired_job_files_at(temp, jobs);
  EXPECT_EQ(dirs, 2);
  EXPECT_EQ(bytes, 1024);
  EXPECT_FALSE(fs::exists(temp + "/job-a"));
  EXPECT_FALSE(fs::exists(temp + "/results/job-b"));
  EXPECT_TRUE(fs::exists(temp + "/results"));
  EXPECT_TRUE(fs::exists(outside + "/out/data/sheet_1.json"));
  EXPECT_TRUE(fs::is_symlink(temp + "/job-link"));
  EXPECT_EQ(remove_expired_job_files_at("", jobs), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(HousekeepingTest, AsyncJobPurgeAndOrphanSweep) {
  config({});
  auto job = [&](const std::string& id, const std::string& status, int64_t days_done) {
    ASSERT_TRUE(pool->exec("INSERT INTO async_jobs (job_id, status, output_path, created_at, completed_at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           {id, status, temp + "/" + id + "/out", ago_text(days_done + 1), ago_text(days_done)})
                    .ok());
    make_dir_with_file(temp + "/" + id);
  };
  const std::string old_done = "11111111-1111-4111-8111-111111111111", old_failed = "22222222-2222-4222-8222-222222222222",
                    old_running = "33333333-3333-4333-8333-333333333333", recent = "44444444-4444-4444-8444-444444444444",
                    orphan = "55555555-5555-4555-8555-555555555555", busy = "66666666-6666-4666-8666-666666666666";
  job(old_done, "completed", 40);
  job(old_failed, "cancelled", 35);
  job(old_running, "processing", 40);
  job(recent, "completed", 2);
  make_dir_with_file(temp + "/" + orphan);
  make_dir_with_file(temp + "/" + busy);
  make_dir_with_file(temp + "/results");
  RequestLease lease = hold_request(busy);
  log::capture_for_tests(true);
  ASSERT_TRUE(cleanup_async_jobs_once(pool.get(), "sqlite", 30, 1, temp).ok());
  std::string out = log::captured();
  log::capture_for_tests(false);
  EXPECT_NE(out.find("[async-jobs-cleanup] deleted 1 old async jobs, removed 1 file dirs"), std::string::npos) << out;
  EXPECT_NE(out.find("[async-jobs-cleanup] removed 1 orphan file dirs"), std::string::npos) << out;
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM async_jobs"), 2);
  EXPECT_FALSE(fs::exists(temp + "/" + old_done));
  EXPECT_FALSE(fs::exists(temp + "/" + old_failed));
  EXPECT_TRUE(fs::exists(temp + "/" + old_running));
  EXPECT_TRUE(fs::exists(temp + "/" + recent));
  EXPECT_FALSE(fs::exists(temp + "/" + orphan));
  EXPECT_TRUE(fs::exists(temp + "/" + busy));  // a request converting in process
  EXPECT_TRUE(fs::exists(temp + "/results"));
  EXPECT_FALSE(cleanup_async_jobs_once(nullptr, "sqlite", 30, 1, temp).ok());

  // Housekeeping's own purge goes by creation time and takes completed and failed records.
  ASSERT_TRUE(pool->exec("UPDATE async_jobs SET status = 'failed'").ok());
  EXPECT_EQ(cleanup_async_jobs(*pool, "sqlite", days_ago(30), 10000, temp), 1);
  EXPECT_FALSE(fs::exists(temp + "/" + old_running));
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM async_jobs"), 1);
}

// Jobs nobody answered: a waiting job is failed soon after its wait, an asynchronous one only after
// a long limit; what the start-up sweep keeps follows the record.
TEST_F(HousekeepingTest, UnansweredJobsAreFailedAndKeptFilesFollowTheRecord) {
  config({});
  auto job = [&](const std::string& id, const std::string& status, const std::string& backend,
                 std::chrono::seconds age) {
    ASSERT_TRUE(pool->exec("INSERT INTO async_jobs (job_id, status, converter_backend, created_at) VALUES (?, ?, ?, ?)",
                           {id, status, backend, cutoff_text(Clock::now() - age)})
                    .ok());
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  job("sync-old", "processing", "sync", minutes(10));
  job("sync-new", "processing", "sync", std::chrono::seconds(10));
  job("async-old", "queued", "async", hours(48));
  job("async-new", "queued", "async", hours(2));
  job("done-old", "completed", "async", hours(48));
  auto n = fail_stale_jobs(*pool, "sqlite", minutes(5), hours(24));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto status = [&](const std::string& id) {
    auto r = pool->query_row("SELECT status, COALESCE(error_message, '') FROM async_jobs WHERE job_id = ?", {id});
    return r.ok() ? r->get_string(0) + "|" + r->get_string(1) : std::string("?");
  };
  EXPECT_EQ(status("sync-old"), "failed|the worker did not answer in time");
  EXPECT_EQ(status("async-old"), "failed|the worker did not answer in time");
  EXPECT_EQ(status("sync-new"), "processing|");
  EXPECT_EQ(status("async-new"), "queued|") << "an asynchronous job may wait behind a backlog";
  EXPECT_EQ(status("done-old"), "completed|");

  EXPECT_TRUE(job_files_kept(pool.get(), "async-new"));
  EXPECT_TRUE(job_files_kept(pool.get(), "sync-new"));
  EXPECT_TRUE(job_files_kept(pool.get(), "done-old")) << "its archive waits to be fetched";
  EXPECT_FALSE(job_files_kept(pool.get(), "async-old"));
  EXPECT_FALSE(job_files_kept(pool.get(), "no-such-job"));
  EXPECT_FALSE(job_files_kept(nullptr, "async-new"));
}

TEST_F(HousekeepingTest, RefundAddressesAreBlankedAfterTheSecurityRetention) {
  config({});
  ASSERT_TRUE(pool->exec("INSERT INTO refund_events (ip, created_at) VALUES ('203.0.113.7', ?), ('198.51.100.1', ?)",
                         {ago_text(31), ago_text(2)})
                  .ok());
  EXPECT_EQ(cleanup_refund_event_ips(pool.get(), "sqlite", days_ago(30)), 1);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM refund_events WHERE ip = ''"), 1);
  EXPECT_EQ(cleanup_refund_event_ips(nullptr, "sqlite", days_ago(30)), 0);
}

TEST(AsyncJobStatus, DisplayTexts) {
  const std::pair<const char*, const char*> cases[] = {{"", "—"},
                                                       {"queued", "В очереди"},
                                                       {"processing", "В обработке"},
                                                       {"completed", "Выполнено"},
                                                       {"failed", "Ошибка"},
                                                       {"cancelled", "Отменено"},
                                                       {"paused", "paused"}};
  for (auto [in, want] : cases) EXPECT_EQ(async_job_status_text(in), want) << in;
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""}, {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""}, {"trail ", "trail "}};
  for (auto [in, want] : cases) EXPECT_EQ(csv_field(in), want) << in;
}

// A pool whose first statement waits until released: a run that stays in progress.
class GatePool : public db::Pool {
 public:
  explicit GatePool(std::shared_ptr<db::Pool> inner) : inner_(std::move(inner)) {}
  const std::string& driver() const override { return inner_->driver(); }
  Result<db::ExecResult> exec(const std::string& q, const std::vector<db::Value>& a) override {
    wait();
    return inner_->exec(q, a);
  }
  Result<std::vector<db::Row>> query(const std::string& q, const std::vector<db::Value>& a) override {
    wait();
    return inner_->query(q, a);
  }
  Status ping() override { return inner_->ping(); }
  Result<std::unique_ptr<db::Tx>> begin() override { return inner_->begin(); }
  Result<std::unique_ptr<db::Executor>> pin() override { return inner_->pin(); }
  void configure(const db::PoolLimits& l) override { inner_->configure(l); }
  std::promise<void> entered, release;

 private:
  void wait() {
    if (first_.exchange(false)) {
      entered.set_value();
      release.get_future().wait();
    }
  }
  std::shared_ptr<db::Pool> inner_;
  std::atomic<bool> first_{true};
};

TEST_F(HousekeepingTest, AnEmergencyRunNeverOverlapsARunInProgress) {
  config({});
  auto gate = std::make_shared<GatePool>(pool);
  auto entered = gate->entered.get_future();
  const Options options = Options::from(config::settings());
  auto running = std::async(std::launch::async, [&] { return run_housekeeping_with(gate.get(), "sqlite", options, false); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  log::capture_for_tests(true);
  EXPECT_FALSE(run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), true));
  EXPECT_EQ(log::captured().find("EMERGENCY"), std::string::npos);
  log::capture_for_tests(false);
  gate->release.set_value();
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(run_housekeeping_with(pool.get(), "sqlite", Options::from(config::settings()), true));  // nothing in progress now
}

TEST_F(HousekeepingTest, AsyncJobTaskStartsPurgesAndStops) {
  config({});
  log::capture_for_tests(true);
  AsyncJobCleanup off;
  off.start(pool, "sqlite", config::settings().housekeeping, intake::temp_dir_root(config::settings().limits.temp_dir),
            std::chrono::milliseconds(10));
  EXPECT_FALSE(off.running());
  EXPECT_NE(log::captured().find("[async-jobs-cleanup] disabled"), std::string::npos);

  config({{"async_jobs.cleanup.enabled", true}, {"app.retention_async_jobs_days", int64_t{0}}});
  const std::string orphan = "77777777-7777-4777-8777-777777777777";
  make_dir_with_file(temp + "/" + orphan);
  AsyncJobCleanup task;
  task.start(pool, "sqlite", config::settings().housekeeping, intake::temp_dir_root(config::settings().limits.temp_dir),
             std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && fs::exists(temp + "/" + orphan); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  task.stop();
  std::string out = log::captured();
  log::capture_for_tests(false);
  EXPECT_FALSE(fs::exists(temp + "/" + orphan));
  EXPECT_NE(out.find("[async-jobs-cleanup] started with retention=30 days, batch=10000"), std::string::npos) << out;
  EXPECT_NE(out.find("[async-jobs-cleanup] stopped"), std::string::npos);
}

}  // namespace
}  // namespace gw::housekeeping
