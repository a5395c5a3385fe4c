// A housekeeping run and its steps.
#include "housekeeping/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "intake/workdir_cleanup.h"
#include "intake/limits.h"
#include "profiling/memory_middleware.h"
#include "housekeeping/async_jobs.h"
#include "housekeeping/in_progress.h"
#include "util/log.h"
#include "util/timefmt.h"

namespace gw::housekeeping {

namespace {

namespace fs = std::filesystem;

// Applies retention to the temporary directory and the database, one step after another on the
// calling thread. run_housekeeping_with takes the run mutex, turns the configured days into
// cut-off times and passes them to the steps: the temp sweep, log archiving or plain deletion, job
// records with their files, refund-event addresses, then table maintenance. Steps log their own
// database errors and return what they managed, so one failing step does not stop those after it.
// The row-deleting steps repeat a limited select or delete until nothing old is left or a
// statement fails.
std::mutex g_run_mu;  // two runs never overlap

// Deletes the rows of `table` whose `key` is one of `ids`, a few hundred per statement.
Result<int64_t> delete_by_keys(db::Executor& ex, const std::string& table, const std::string& key,
                               const std::vector<std::string>& ids) {
  // `table` and `key` are pasted into the SQL, so they must be fixed identifiers; only the ids are
  // bound. 1200 ids run as statements of 500, 500 and 200, and an empty list runs none. An error
  // returns at once without the count of the chunks before it.
  int64_t total = 0;
  constexpr size_t kChunk = 500;
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    size_t n = std::min(kChunk, ids.size() - i);
    std::string q = "DELETE FROM " + table + " WHERE " + key + " IN (";
    std::vector<db::Value> args;
    args.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      q += k ? ",?" : "?";
      args.emplace_back(ids[i + k]);
    }
    q += ")";
    auto r = ex.exec(q, args);
    if (!r.ok()) return r.error();
    total += r->rows_affected;
  }
  return total;
}

// Turns "2024-03-01 10:00:00" into "2024-03-01T10:00:00Z". Text that does not parse goes into the
// archive as stored, so no row is held back by an odd timestamp.
std::string rfc3339_of_stored(const std::string& stored) {
  auto secs = timefmt::parse_db_time(stored);
  if (!secs) return stored;
  std::time_t t = static_cast<std::time_t>(*secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Uses the server's local time, unlike the timestamps inside the file, which are UTC.
std::string archive_file_name(Clock::time_point run_time) {
  std::time_t t = Clock::to_time_t(run_time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "logs_%Y%m%d_%H%M%S.csv", &tm);
  return buf;
}

// Creates each missing level in turn: "/a/b" tries "/a", then "/a/b". The mode is still narrowed
// by the process umask, and levels that already exist keep theirs.
Status mkdir_all_0750(const std::string& dir) {
  std::error_code ec;
  fs::path cur;
  for (const auto& part : fs::path(dir)) {
    cur /= part;
    if (cur.string() == "/" || part.empty()) continue;
    if (::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) return make_error("mkdir " + cur.string() + ": " + std::strerror(errno));
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  if (!fs::is_directory(dir, ec)) return make_error("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

Clock::time_point days_ago(int64_t days) { return Clock::now() - std::chrono::seconds(days * 86400); }

std::string cutoff_text(Clock::time_point t) { return timefmt::utc_text(Clock::to_time_t(t)); }

// `column` becomes part of the SQL and must be a fixed name. The result holds one placeholder, for
// cutoff_text; callers that add LIMIT bind the batch second. In SQLite, datetime() brings both
// sides to one text form and yields NULL for text it cannot read, so such a row never counts as
// old.
std::string older_than(std::string_view driver, std::string_view column) {
  if (driver == db::kPostgres) return fmt::format("{} < ?", column);
  return fmt::format("datetime({}) < datetime(?)", column);
}

int64_t batch_size(int64_t configured) {
  int64_t b = configured;
  return b < 1 ? 10000 : b;
}

std::string csv_field(std::string_view v) {
  // A lone \. is quoted because PostgreSQL's COPY can take it for the end of the data.
  bool quote = v == "\\.";
  for (char c : v) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') quote = true;
  }
  if (!v.empty()) {
    unsigned char c0 = static_cast<unsigned char>(v[0]);
    if (c0 == ' ' || c0 == '\t' || c0 == '\n' || c0 == '\v' || c0 == '\f' || c0 == '\r') quote = true;
    // U+0085 and U+00A0 are white space too.
    if (v.size() >= 2 && c0 == 0xC2 && (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0)) {
      quote = true;
    }
  }
  if (!quote) return std::string(v);
  // Quotes inside the field are doubled: a"b,c is written as "a""b,c".
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void cleanup_temp_dir(const std::string& dir, Clock::time_point cutoff) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path() : fs::path(dir), ec);
  // An empty or unreadable directory is logged and nothing is swept.
  if (ec || dir.empty()) {
    log::printf("[hk] failed to read temp dir: {}", ec ? ec.message() : std::string("open : no such file or directory"));
    return;
  }
  const std::time_t cut = Clock::to_time_t(cutoff);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    struct stat st {};
    // lstat dates a symbolic link by itself, not by its target, so a fresh target does not keep an
    // old link. An entry that cannot be examined is left in place.
    if (::lstat(it->path().c_str(), &st) != 0) {
      log::printf("[hk] failed to stat {}: {}", name, std::strerror(errno));
      continue;
    }
    if (st.st_mtime >= cut) continue;
    // The work directory and spool files of a request in progress stay, however old.
    if (entry_in_use(name)) continue;
    std::string why;
    if (!intake::remove_tree_no_follow(it->path().string(), &why)) log::printf("[hk] failed to remove {}: {}", it->path().string(), why);
  }
}

ArchiveOutcome archive_and_delete_logs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff,
                                       int64_t batch, const std::string& archive_dir, Clock::time_point run_time) {
  ArchiveOutcome out;
  // Without an archive path nothing is deleted either: the caller does not fall back to
  // cleanup_logs.
  if (archive_dir.empty()) {
    log::line("[hk] archive path is empty: old request-log rows are kept until they can be archived");
    return out;
  }
  if (Status st = mkdir_all_0750(archive_dir); !st.ok()) {
    log::printf("[hk] failed to create archive dir: {}", st.error().message());
    return out;
  }
  out.path = (fs::path(archive_dir) / archive_file_name(run_time)).string();
  FILE* f = std::fopen(out.path.c_str(), "w+");
  if (!f) {
    log::printf("[hk] failed to create archive file: {}", std::strerror(errno));
    return out;
  }
  out.file_created = true;
  char buf[4096];
  // The buffer has to be set before the first output and must outlive the stream, so `f` is closed
  // before this function returns.
  std::setvbuf(f, buf, _IOFBF, sizeof buf);
  std::fputs("request_id,timestamp,status,file_name,file_size_mb,user_id,api_key\n", f);
  const std::string select =
      "SELECT request_id, timestamp, status, file_name, file_size_mb, user_id, api_key FROM logs WHERE " +
      older_than(driver, "timestamp") + " LIMIT ?";
  const std::string cut = cutoff_text(cutoff);
  // If the header line cannot be written, the loop is never entered and no row is deleted.
  bool ok = std::fflush(f) == 0;
  while (ok) {
    auto rows = ex.query(select, {cut, batch});
    if (!rows.ok()) {
      log::printf("[hk] archive select error: {}", rows.error().message());
      break;
    }
    if (rows->empty()) break;
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const db::Row& r : *rows) {
      // NULL columns (a rejection row has no api_key) are written as empty fields, so the row is
      // archived like any other before it is deleted.
      std::string line = csv_field(r.get_string(0)) + "," + csv_field(rfc3339_of_stored(r.get_string(1))) + "," +
                         csv_field(r.get_string(2)) + "," + csv_field(r.get_string(3)) + "," +
                         (r.is_null(4) ? std::string() : fmt::format("{:.2f}", r.get_double(4))) + "," +
                         (r.is_null(5) ? std::string() : std::to_string(r.get_int(5))) + "," +
                         csv_field(r.get_string(6)) + "\n";
      // A failed write here sets the stream's error flag, which stays set, so the ferror check
      // after the loop catches it before the batch is deleted.
      std::fputs(line.c_str(), f);
      ids.push_back(r.get_string(0));
    }
    // The batch is on disk before any of it is deleted.
    if (std::fflush(f) != 0 || std::ferror(f) || ::fsync(fileno(f)) != 0) {
      log::printf("[hk] failed to write archive file {}: {}", out.path, std::strerror(errno));
      ok = false;
      break;
    }
    // Counted before the delete, so `archived` exceeds `deleted` when the delete fails. Those rows
    // are still in the table and the next run archives them again.
    out.archived += static_cast<int64_t>(ids.size());
    auto del = delete_by_keys(ex, "logs", "request_id", ids);
    if (!del.ok()) {
      log::printf("[hk] logs cleanup error: {}", del.error().message());
      break;
    }
    out.deleted += *del;
    // Each pass selects from the start again and relies on the delete to move on; with nothing
    // deleted, the same rows would be written over and over.
    if (*del == 0) break;  // nothing more will go
  }
  log::printf("[hk] archived old logs to {}", out.path);
  std::fclose(f);
  return out;
}

// Stops at the first statement that deletes nothing: 25000 old rows with a batch of 10000 take
// four statements, deleting 10000, 10000, 5000 and 0.
int64_t cleanup_logs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff, int64_t batch) {
  const std::string q = "DELETE FROM logs WHERE request_id IN (SELECT request_id FROM logs WHERE " +
                        older_than(driver, "timestamp") + " LIMIT ?)";
  const std::string cut = cutoff_text(cutoff);
  int64_t total = 0;
  while (true) {
    auto r = ex.exec(q, {cut, batch});
    if (!r.ok()) {
      log::printf("[hk] logs cleanup error: {}", r.error().message());
      break;
    }
    if (r->rows_affected == 0) break;
    total += r->rows_affected;
  }
  return total;
}

// Age is counted from created_at, not from when the job finished. Queued and processing jobs are
// not selected, however old.
int64_t cleanup_async_jobs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff, int64_t batch,
                           const std::string& root) {
  const std::string q =
      "SELECT job_id, output_path FROM async_jobs WHERE job_id IN (SELECT job_id FROM async_jobs WHERE " +
      older_than(driver, "created_at") + " AND status IN ('completed', 'failed') LIMIT ?)";
  const std::string cut = cutoff_text(cutoff);
  int64_t total = 0;
  while (true) {
    auto rows = ex.query(q, {cut, batch});
    if (!rows.ok()) {
      log::printf("[hk] async jobs select error: {}", rows.error().message());
      return total;
    }
    std::vector<ExpiredJobFiles> jobs;
    std::vector<std::string> ids;
    for (const db::Row& r : *rows) {
      // A record without an id can be neither matched to a directory nor deleted by key. A batch
      // of nothing else leaves `ids` empty and ends the loop.
      if (r.is_null(0)) continue;
      jobs.push_back({r.get_string(0), "", r.get_string(1)});
      ids.push_back(r.get_string(0));
    }
    // Files go before records: if the delete then fails, the records remain and a later run
    // selects them again, whereas the reverse order could leave files no record names.
    remove_expired_job_files_at(root, jobs);
    if (ids.empty()) return total;
    auto del = delete_by_keys(ex, "async_jobs", "job_id", ids);
    if (!del.ok()) log::printf("[hk] async job delete error: {}", del.error().message());
    // Adds the records selected, even when their delete has just failed.
    total += static_cast<int64_t>(ids.size());
    if (!del.ok()) return total;
  }
}

// Keeps the event row and blanks only its address. Rows already blank are filtered out, so the
// result counts those changed by this call; a null executor or an error gives 0.
int64_t cleanup_refund_event_ips(db::Executor* ex, const std::string& driver, Clock::time_point cutoff) {
  if (!ex) return 0;
  auto r = ex->exec("UPDATE refund_events SET ip = '' WHERE ip IS NOT NULL AND ip <> '' AND " +
                        older_than(driver, "created_at"),
                    {cutoff_text(cutoff)});
  if (!r.ok()) {
    log::printf("[hk] ошибка обезличивания IP в журнале возвратов: {}", r.error().message());
    return 0;
  }
  return r->rows_affected;
}

// Results are ignored: a failed compaction does not affect the run's outcome. The SQLite VACUUM
// rewrites the whole database, while the PostgreSQL one is given a table.
void maintenance_tables(db::Executor& ex, const std::string& driver) {
  if (driver == db::kPostgres) {
    (void)ex.exec("VACUUM ANALYZE logs");
    (void)ex.exec("VACUUM ANALYZE async_jobs");
    return;
  }
  (void)ex.exec("VACUUM");
  (void)ex.exec("ANALYZE logs");
  (void)ex.exec("ANALYZE async_jobs");
}

void start_hourly(Options options, std::chrono::milliseconds period) {
  // The thread is detached and outlives the caller, so it owns its copy of the options; later
  // settings changes do not reach it.
  std::thread([options = std::move(options), period] {
    auto next = std::chrono::steady_clock::now() + period;
    while (true) {
      std::this_thread::sleep_until(next);
      // Counted from the previous due time, not from the end of the run, so run time adds no
      // drift. After a run longer than `period` the next starts at once.
      next += period;
      run_housekeeping(options, false);
    }
  }).detach();
}

bool run_housekeeping(const Options& options, bool emergency) {
  // Held in a local so that the pool stays alive while the run uses the raw pointer.
  auto pool = db::shared_pool();
  return run_housekeeping_with(pool.get(), db::shared_driver(), options, emergency);
}

bool run_housekeeping_with(db::Pool* pool, const std::string& driver, const Options& options, bool emergency) {
  // Locked by one of the two branches below and released on every return.
  std::unique_lock lk(g_run_mu, std::defer_lock);
  if (emergency) {
    // Every low-space health check asks for one; while a run is going another adds nothing.
    if (!lk.try_lock()) {
      log::line("[hk] emergency run skipped: another housekeeping run is in progress");
      return false;
    }
  } else {
    lk.lock();
  }
  if (!pool) {
    log::line("[hk] skipped: DB is nil");
    // Still true: false is reserved for a skipped emergency run.
    return true;
  }
  const auto& c = options.retention;
  profiling::log_mem_stats("Before housekeeping");
  int64_t log_days = c.retention_logs_days;
  // A specific retention below 1 day means "not set" and takes the general one.
  if (log_days < 1) log_days = c.retention_days;
  int64_t job_days = c.retention_async_jobs_days;
  if (job_days < 1) job_days = c.retention_days;
  if (emergency) {
    log::line("EMERGENCY Housekeeping: forcing retention to 1 day");
    log_days = job_days = 1;
  }
  const Clock::time_point now = Clock::now();
  const auto log_cut = days_ago(log_days), job_cut = days_ago(job_days);
  const int64_t batch = batch_size(c.cleanup_batch_size);

  // Temporary entries follow the log retention, so an emergency run also clears those older than
  // one day.
  cleanup_temp_dir(options.temp_dir, log_cut);
  int64_t purged = 0;
  if (c.archive_enabled) {
    // Rows go only once they are in an archive file.
    purged = archive_and_delete_logs(*pool, driver, log_cut, batch, c.archive_path, now).deleted;
  } else {
    purged = cleanup_logs(*pool, driver, log_cut, batch);
  }
  if (purged > 0) log::printf("[hk] purged {} log entries", purged);
  const std::string root = intake::temp_dir_root(options.temp_dir);
  if (int64_t jobs = cleanup_async_jobs(*pool, driver, job_cut, batch, root); jobs > 0) {
    log::printf("[hk] purged {} async jobs", jobs);
  }
  // Read from the settings even in an emergency, which shortens only the log and job retention.
  int64_t sec_days = c.retention_security_logs_days;
  if (sec_days < 1) sec_days = 30;
  if (int64_t n = cleanup_refund_event_ips(pool, driver, days_ago(sec_days)); n > 0) {
    log::printf("[hk] обезличено IP-адресов в журнале возвратов: {}", n);
  }
  maintenance_tables(*pool, driver);
  profiling::log_mem_stats("After housekeeping");
  return true;
}

}  // namespace gw::housekeeping
