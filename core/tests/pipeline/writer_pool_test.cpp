// Writer pool: replies for written and failed jobs, refusals, shutdown limits and what it reports,
// jobs released unwritten, internal faults, and submission while replies back up.
#include "pipeline/writer_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "frame/builder.h"
#include "settings/core_settings.h"
#include "support/job_options_of.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests drive a WriterPool from outside: they submit jobs that carry a copy of a reply sender,
// then read the replies from the receiver and compare the files left in the output directory. A
// job hook that blocks on a Gate holds a writer thread at a known point, so that counts and
// shutdown results do not depend on timing. Where a test expects Closed it first resets its own
// sender, because a channel closes only when the last sender copy is gone. The last test submits
// nothing and checks only how settings size the pool.
DataFrame frame_of(size_t rows) {
  std::vector<std::optional<int64_t>> v;
  for (size_t i = 0; i < rows; ++i) v.push_back(static_cast<int64_t>(i));
  return DataFrame::make({"n"}, {make_int64_column(v)}).value();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/gw_writer_pool_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Tests declare the TempDir before the pool, so the pool is destroyed first and the directory
  // still exists while it goes.
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  // A sorted set makes comparisons independent of the order in which the directory is read, which
  // the standard leaves open.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

WriteJob job(uint64_t sheet, const Sender<WriteReply>& reply, const std::string& dir) {
  WriteJob j;
  // The job holds its own copy of the sender, which keeps the channel open until the job is
  // released.
  j.reply = reply;
  j.frame = frame_of(4);
  j.output_dir = dir;
  j.sheet_index = sheet;
  j.section = ReportHandle("sheet_" + std::to_string(sheet) + "_read_write");
  return j;
}

// A gate the job hook waits on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // The entry is counted and announced before blocking, so wait_entered can tell that a writer
  // thread has really reached the hook. Both directions share one condition variable, hence
  // notify_all. Once open, the gate stays open and later callers pass straight through.
  void wait() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

bool has_log(const SheetReport& r, std::string_view prefix) {
  for (const auto& e : r.logs) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Callers pass a prefix because the message goes on with a duration that varies.
    if (e.msg.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(WriterPool, WritesJobsAndAFailureDoesNotStopTheThread) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(10);
  // With a single thread, a reply for sheet 2 proves that the thread that failed sheet 1 carried
  // on.
  WriterPool pool(1, 10);
  // Sheet 1 asks for a format no writer has.
  const auto config = test::options_of(R"({"write": {"sheets_options": {"1": {"format": "foo"}}}})");
  ASSERT_TRUE(pool.submit(job(0, tx, dir.str()), config).ok());
  ASSERT_TRUE(pool.submit(job(1, tx, dir.str()), config).ok());
  ASSERT_TRUE(pool.submit(job(2, tx, dir.str()), config).ok());

  // Keying by sheet index lets the checks below ignore the order of arrival.
  std::map<uint64_t, WriteReply> replies;
  for (int i = 0; i < 3; ++i) {
    auto r = rx.recv_timeout(10s);
    ASSERT_TRUE(r.ok());
    replies[r.value->sheet_index] = std::move(*r.value);
  }
  ASSERT_TRUE(replies[0].ok());
  EXPECT_EQ(replies[0].report->name, "sheet_0_read_write");
  EXPECT_TRUE(has_log(*replies[0].report, "Sheet 0 written in "));
  EXPECT_TRUE(replies[0].report->stats.count("write_time_ms"));
  ASSERT_FALSE(replies[1].ok());
  EXPECT_EQ(replies[1].error, "Format foo not supported");
  EXPECT_TRUE(replies[2].ok());
  // The failed sheet 1 leaves no file behind, not even a partial one.
  EXPECT_EQ(dir.files(), (std::set<std::string>{"sheet_0.1c_VT", "sheet_2.1c_VT"}));
  EXPECT_EQ(pool.shutdown(), 0u);
}

TEST(WriterPool, DemoJobStoresThePayloadWithoutWriting) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(1);
  WriterPool pool(1, 1);
  WriteJob j = job(5, tx, dir.str());
  j.is_demo = true;
  ASSERT_TRUE(pool.submit(std::move(j), nullptr).ok());
  auto r = rx.recv_timeout(10s);
  ASSERT_TRUE(r.ok());
  // There are two levels of success: the receive itself, checked above, and the outcome of the job
  // inside the reply.
  ASSERT_TRUE(r.value->ok()) << r.value->error;
  ASSERT_TRUE(r.value->report->payload.has_value());
  EXPECT_EQ(r.value->report->payload->size(), 6u);
  EXPECT_TRUE(dir.files().empty());
}

TEST(WriterPool, Refusals) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(4);
  {
    // A pool without threads has nobody to take a job, so submit must refuse at once, even though
    // the queue has room for four.
    WriterPool none(0, 4);
    EXPECT_EQ(none.submit(job(0, tx, dir.str()), nullptr).error().message(), "sending on a disconnected channel");
  }
  WriterPool pool(2, 4);
  EXPECT_EQ(pool.shutdown(), 0u);
  EXPECT_EQ(pool.shutdown(), 0u);  // twice is fine
  EXPECT_EQ(pool.submit(job(0, tx, dir.str()), nullptr).error().message(), "WriterPool is shutting down");
  // Refused jobs are released with their copy of the reply sender: only ours is left.
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Closed);
  // Idle threads end soon after the stop.
  for (int i = 0; i < 100 && pool.live_threads() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.live_threads(), 0u);
}

TEST(WriterPool, ShutdownWaitLimitReportsUnfinishedJobsAndTheReplyStillComes) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(4);
  Gate gate;
  WriterPool pool(1, 4);
  pool.set_limits_for_testing({.shutdown_wait = 150ms, .shutdown_poll = 10ms, .drop_wait = 5000ms, .drop_poll = 10ms});
  pool.set_job_hook_for_testing([&](uint64_t) { gate.wait(); });
  ASSERT_TRUE(pool.submit(job(0, tx, dir.str()), nullptr).ok());
  ASSERT_TRUE(pool.submit(job(1, tx, dir.str()), nullptr).ok());  // queued behind the held one
  // Job 0 must be in the thread's hands before shutdown starts. Otherwise it could still be
  // queued, and the active count and the late reply below would not be certain.
  gate.wait_entered(1);
  EXPECT_TRUE(pool.is_busy());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.shutdown(), 2u);  // one in progress, one never taken
  // Only a lower bound is checked, since a loaded machine may take longer than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(pool.active_jobs(), 1u);

  gate.release();
  auto r = rx.recv_timeout(10s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->sheet_index, 0u);
  EXPECT_TRUE(r.value->ok());
  // The queued job is released unwritten and without a reply.
  tx.reset();
  EXPECT_EQ(rx.recv_timeout(10s).status, RecvStatus::Closed);
  EXPECT_EQ(dir.files(), (std::set<std::string>{"sheet_0.1c_VT"}));
  EXPECT_EQ(pool.unanswered_jobs(), 1u);
}

TEST(WriterPool, InternalFaultFailsOnlyThatJob) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(4);
  WriterPool pool(1, 4);
  // The hook's exception must be caught on the writer thread, or it would end the process. The
  // reply carries a fixed message, not the text "boom".
  pool.set_job_hook_for_testing([](uint64_t sheet) {
    if (sheet == 1) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(pool.submit(job(1, tx, dir.str()), nullptr).ok());
  ASSERT_TRUE(pool.submit(job(2, tx, dir.str()), nullptr).ok());
  auto first = rx.recv_timeout(10s), second = rx.recv_timeout(10s);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value->error, "writer panic (internal error)");
  EXPECT_TRUE(second.value->ok());
  EXPECT_EQ(pool.shutdown(), 0u);
}

TEST(WriterPool, LostReplyChannelKeepsTheThreadInService) {
  TempDir dir;
  WriterPool pool(1, 4);
  Gate gate;
  pool.set_job_hook_for_testing([&](uint64_t sheet) {
    if (sheet == 0) gate.wait();
  });
  {
    auto [tx, rx] = make_channel<WriteReply>(1);
    ASSERT_TRUE(pool.submit(job(0, tx, dir.str()), nullptr).ok());
    gate.wait_entered(1);
    // The receiver goes after the thread has entered the job and before the gate opens, so the
    // reply is certain to find its channel closed.
    rx.reset();  // the caller gave up on its replies
    gate.release();
  }
  for (int i = 0; i < 100 && pool.active_jobs() > 0; ++i) std::this_thread::sleep_for(10ms);
  auto [tx, rx] = make_channel<WriteReply>(1);
  ASSERT_TRUE(pool.submit(job(1, tx, dir.str()), nullptr).ok());
  auto r = rx.recv_timeout(10s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value->ok());
  EXPECT_EQ(pool.live_threads(), 1u);
}

// One thread, a queue of one job and a reply channel of one reply: without draining the replies while
// it waits, the submitting loop would wait for queue room that the writer, blocked on a full reply
// channel, never makes.
TEST(WriterPool, SubmitWhileRepliesBackUpDrainsThemAndFinishes) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(1);
  WriterPool pool(1, 1);
  std::set<uint64_t> written;
  // rx is a structured binding. The init-capture gives the lambda an ordinary reference, which
  // also works where a binding cannot be captured directly.
  auto drain = [&, &rx = rx] {
    while (true) {
      auto r = rx.try_recv();
      if (!r.ok()) return;
      EXPECT_TRUE(r.value->ok()) << r.value->error;
      written.insert(r.value->sheet_index);
    }
  };
  constexpr uint64_t kJobs = 8;
  for (uint64_t i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.submit(job(i, tx, dir.str()), nullptr, drain).ok());
  // Replies to the last jobs may still be outstanding when the submit loop ends. Counting distinct
  // sheets means a repeated reply cannot stand in for a missing one.
  while (written.size() < kJobs) {
    auto r = rx.recv_timeout(10s);
    ASSERT_TRUE(r.ok());
    written.insert(r.value->sheet_index);
  }
  EXPECT_EQ(dir.files().size(), kJobs);
  EXPECT_EQ(pool.shutdown(), 0u);
}

TEST(WriterPool, HandOverQueueWaitsForAThread) {
  TempDir dir;
  auto [tx, rx] = make_channel<WriteReply>(4);
  // With capacity 0 there is nowhere to park a job, so the third submit has to wait for one of the
  // two threads. The reply channel holds all four replies, so the writers do not block although
  // nothing is read until the last submit.
  WriterPool pool(2, 0);
  for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit(job(i, tx, dir.str()), nullptr).ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rx.recv_timeout(10s).ok());
  EXPECT_EQ(dir.files().size(), 4u);
}

TEST(WriterPool, SizedFromSettings) {
  settings::set_core_config_for_testing("");
  auto pool = WriterPool::from_config();
  EXPECT_EQ(pool->worker_count(), 2u);
  EXPECT_EQ(pool->queue_capacity(), 10u);
  settings::set_core_config_for_testing("[performance]\nwriter_pool_size = 3\nwriter_queue_size = 0\n");
  pool = WriterPool::from_config();
  EXPECT_EQ(pool->worker_count(), 3u);
  // A configured size of 0 is kept as a real value and not replaced by the default of 10.
  EXPECT_EQ(pool->queue_capacity(), 0u);
  // The override outlives this test, so it is set back for tests that run later in the same
  // process.
  settings::set_core_config_for_testing("");
}

}  // namespace
}  // namespace gw
