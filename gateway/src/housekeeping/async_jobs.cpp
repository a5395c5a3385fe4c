// The async-job clean-up task, job file removal and the orphan sweep.
#include "housekeeping/async_jobs.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "intake/workdir_cleanup.h"
#include "intake/limits.h"
#include "config/settings.h"
#include "housekeeping/housekeeping.h"
#include "housekeeping/in_progress.h"
#include "util/log.h"

namespace gw::housekeeping {

namespace fs = std::filesystem;

namespace {

// Deletes finished jobs past their retention together with their directories, then removes
// directories that no job record claims. AsyncJobCleanup runs cleanup_async_jobs_once() on its own
// thread once per period; that function collects a batch, removes its files, deletes rows and
// repeats until nothing is left, and the orphan sweep comes last. Helpers that remove files return
// a pair of directories removed and bytes freed. fail_stale_jobs() and job_files_kept() work on
// the same async_jobs table but are not called by the cleanup loop.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The canonical 36-character form (8-4-4-4-12 hexadecimal digits) that request and job ids use.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes stand at 8, 13, 18 and 23, after groups of 8, 4, 4 and 4 digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// lstat reports a symbolic link as a link, so a link that points to a directory does not count as
// one.
bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns an SQL expression, not a value, so the database's own clock decides; 30 days on SQLite
// gives datetime('now', '-30 days').
std::string db_cutoff(const std::string& driver, int64_t days) {
  if (driver == db::kPostgres) return fmt::format("CURRENT_TIMESTAMP - INTERVAL '{} days'", days);
  return fmt::format("datetime('now', '-{} days')", days);
}

}  // namespace

std::string async_job_status_text(std::string_view status) {
  if (status.empty()) return "—";
  if (status == "queued") return "В очереди";
  if (status == "processing") return "В обработке";
  if (status == "completed") return "Выполнено";
  if (status == "failed") return "Ошибка";
  if (status == "cancelled") return "Отменено";
  return std::string(status);
}

// Adds up file sizes without following symbolic links; a link counts with its own size. A missing
// path gives 0, and an error during the walk ends it with the total so far, so the result serves
// for reporting only.
int64_t dir_size(const std::string& path) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    total += static_cast<int64_t>(st.st_size);
  }
  return total;
}

std::pair<int64_t, int64_t> remove_expired_job_files_at(const std::string& root,
                                                        const std::vector<ExpiredJobFiles>& jobs) {
  if (root.empty()) return {0, 0};
  std::error_code ec;
  fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  if (ec) return {0, 0};
  std::string prefix = abs_root.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash makes the comparison respect whole names: with the root /data/jobs, the path
  // /data/jobs-old/a does not match "/data/jobs/".
  prefix += '/';
  int64_t removed = 0, bytes = 0;
  for (const ExpiredJobFiles& j : jobs) {
    std::vector<std::string> candidates;
    if (!j.job_id.empty()) candidates.push_back((abs_root / j.job_id).string());
    if (!j.output_path.empty()) candidates.push_back(j.output_path);
    for (const std::string& c : candidates) {
      // Normalizing resolves ".." before the prefix test, so a job id such as "../x" ends up
      // outside the root and is skipped.
      fs::path abs = fs::absolute(c, ec).lexically_normal();
      if (ec) continue;
      std::string a = abs.string();
      while (a.size() > 1 && a.back() == '/') a.pop_back();
      // Strictly inside the root: the root itself and anything outside it are never removed.
      if (a.size() <= prefix.size() || a.compare(0, prefix.size(), prefix) != 0) continue;
      // Also skips an output path that is a file, and a directory already removed as the job's
      // first candidate, so nothing is counted twice.
      if (!is_real_dir(abs)) continue;
      int64_t size = dir_size(a);
      std::string why;
      if (!intake::remove_tree_no_follow(a, &why)) {
        log::printf("[async-jobs-cleanup] не удалось удалить {}: {}", a, why);
        continue;
      }
      ++removed;
      bytes += size;
    }
  }
  return {removed, bytes};
}

std::pair<int64_t, int64_t> cleanup_orphan_job_dirs_at(db::Executor* ex, const std::string& root) {
  if (root.empty() || !ex) return {0, 0};
  std::error_code ec;
  fs::path abs_root = fs::absolute(root, ec);
  if (ec) return {0, 0};
  fs::directory_iterator it(abs_root, ec);
  if (ec) return {0, 0};
  auto rows = ex->query("SELECT job_id FROM async_jobs");
  // Must stop here: with an empty set of known ids, every directory named like a job would look
  // like an orphan.
  if (!rows.ok()) return {0, 0};
  std::set<std::string, std::less<>> known;
  for (const db::Row& r : *rows) {
    if (!r.is_null(0) && !r.get_string(0).empty()) known.insert(r.get_string(0));
  }
  int64_t removed = 0, bytes = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Names that are not in id form are left alone, so other content under the root survives the
    // sweep.
    if (!is_uuid(name) || known.count(name) || !is_real_dir(it->path())) continue;
    // A request converting in process has no job record: its work directory is not an orphan.
    if (entry_in_use(name)) continue;
    int64_t size = dir_size(it->path().string());
    std::string why;
    if (!intake::remove_tree_no_follow(it->path().string(), &why)) {
      log::printf("[async-jobs-cleanup] не удалось удалить сироту {}: {}", it->path().string(), why);
      continue;
    }
    ++removed;
    bytes += size;
  }
  return {removed, bytes};
}

// The query must take three statuses and then the limit, and return id, input path and output path
// in that order.
Result<std::vector<ExpiredJobFiles>> collect_expired_jobs(db::Executor& ex, const std::string& query, int64_t batch) {
  auto rows = ex.query(query, {std::string("completed"), std::string("failed"), std::string("cancelled"), batch});
  if (!rows.ok()) return rows.error();
  std::vector<ExpiredJobFiles> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) out.push_back({r.get_string(0), r.get_string(1), r.get_string(2)});
  return out;
}

Status cleanup_async_jobs_once(db::Executor* ex, const std::string& driver, int64_t retention_days, int64_t batch,
                               const std::string& root) {
  if (!ex) return make_error("database not initialized");
  // A row whose completed_at is NULL is never selected, because the comparison is then not true.
  const std::string cond = "status IN (?, ?, ?) AND " +
                           (driver == db::kPostgres ? std::string("completed_at") : std::string("datetime(completed_at)")) +
                           " < " + db_cutoff(driver, retention_days);
  const std::string select = "SELECT job_id, COALESCE(input_path, ''), COALESCE(output_path, '') FROM async_jobs WHERE " +
                             cond + " LIMIT ?";
  const std::string del = "DELETE FROM async_jobs WHERE job_id IN (SELECT job_id FROM async_jobs WHERE " + cond + " LIMIT ?)";
  while (true) {
    auto jobs = collect_expired_jobs(*ex, select, batch);
    if (!jobs.ok()) return jobs.error();
    if (jobs->empty()) break;
    // Files go before rows: if the delete fails, the rows remain and the next run selects them
    // again. With an empty root no files are touched, but the rows are still deleted.
    auto [dirs, bytes] = remove_expired_job_files_at(root, *jobs);
    auto r = ex->exec(del, {std::string("completed"), std::string("failed"), std::string("cancelled"), batch});
    if (!r.ok()) return r.error();
    // Ends the loop when a round achieves nothing, which would otherwise repeat forever. Normally
    // the empty select ends it: 250 expired rows with a batch of 100 take three rounds and a
    // fourth select.
    if (r->rows_affected == 0 && dirs == 0) break;
    log::printf("[async-jobs-cleanup] deleted {} old async jobs, removed {} file dirs ({:.2f} MB)", r->rows_affected, dirs,
                static_cast<double>(bytes) / 1048576.0);
  }
  auto [orphans, orphan_bytes] = cleanup_orphan_job_dirs_at(ex, root);
  if (orphans > 0) {
    log::printf("[async-jobs-cleanup] removed {} orphan file dirs ({:.2f} MB)", orphans,
                static_cast<double>(orphan_bytes) / 1048576.0);
  }
  return {};
}

AsyncJobCleanup::~AsyncJobCleanup() { stop(); }

bool job_files_kept(db::Executor* ex, const std::string& id) {
  if (!ex) return false;
  auto row = ex->query_row("SELECT status FROM async_jobs WHERE job_id = ?", {id});
  // A missing row means the files may go; any other database error counts as "keep", so a failed
  // query does not cost a job its files.
  if (!row.ok()) return !db::is_no_rows(row.error());
  const std::string status = row->get_string(0);
  return status == "queued" || status == "processing" || status == "completed";
}

Result<int64_t> fail_stale_jobs(db::Executor& ex, const std::string& driver, std::chrono::seconds sync_age,
                                std::chrono::seconds async_age) {
  const std::string older = older_than(driver, "created_at");
  // Jobs marked 'sync' and the others have separate age limits. COALESCE puts rows without a
  // backend in the second group; a bare NULL <> 'sync' would not be true and would leave them out.
  // The arguments follow the placeholders: message, completion time, sync cutoff, async cutoff.
  auto r = ex.exec("UPDATE async_jobs SET status = 'failed', error_message = ?, completed_at = ? "
                   "WHERE status IN ('queued', 'processing') AND ((converter_backend = 'sync' AND " + older +
                       ") OR (COALESCE(converter_backend, '') <> 'sync' AND " + older + "))",
                   {std::string(kWorkerDidNotAnswer), cutoff_text(Clock::now()), cutoff_text(Clock::now() - sync_age),
                    cutoff_text(Clock::now() - async_age)});
  if (!r.ok()) return r.error();
  if (r->rows_affected > 0) log::printf("[async-jobs] {} jobs without an answer marked failed", r->rows_affected);
  return r->rows_affected;
}

void AsyncJobCleanup::start(std::shared_ptr<db::Pool> pool, std::string driver, const config::Settings::Housekeeping& c,
                            std::string temp_root, std::chrono::milliseconds period) {
  if (!c.async_jobs_cleanup_enabled) {
    log::line("[async-jobs-cleanup] disabled");
    return;
  }
  int64_t days = c.async_jobs_retention_days;
  // The specific setting wins, then the general one, then 30 days; values below 1 count as not
  // set.
  if (days < 1) days = c.retention_async_jobs_days;
  if (days < 1) days = 30;
  int64_t batch = c.cleanup_batch_size;
  if (batch < 1) batch = 10000;
  log::printf("[async-jobs-cleanup] started with retention={} days, batch={}", days, batch);
  {
    std::lock_guard lk(mu_);
    stop_ = false;
  }
  // A previous thread must have been stopped first, since assigning over a running std::thread
  // ends the program. The lambda holds its own share of the pool, but uses this object directly,
  // which is why the destructor joins.
  thread_ = std::thread([this, pool = std::move(pool), driver = std::move(driver), temp_root = std::move(temp_root),
                         period, days, batch] {
    std::unique_lock lk(mu_);
    while (true) {
      // The first purge comes one period after the start.
      if (cv_.wait_for(lk, period, [&] { return stop_; })) break;
      // The purge runs without the lock so that stop() can set its flag meanwhile; the wait checks
      // the flag before sleeping, so the request is not missed.
      lk.unlock();
      if (Status st = cleanup_async_jobs_once(pool.get(), driver, days, batch, temp_root); !st.ok()) {
        log::printf("[async-jobs-cleanup] error: {}", st.error().message());
      }
      lk.lock();
    }
    log::line("[async-jobs-cleanup] stopped");
  });
}

void AsyncJobCleanup::stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock so that the change cannot fall between the thread's check of the flag and
    // its sleep.
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a running purge to finish. Calling stop() again, or without a started thread, does
  // nothing here.
  if (thread_.joinable()) thread_.join();
}

}  // namespace gw::housekeeping
