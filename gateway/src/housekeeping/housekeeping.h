// Housekeeping: applies the retention settings to the temporary root and the database. A run
// removes old entries of app.temp_dir, archives old request-log rows to CSV when
// app.archive_enabled is on, deletes old request-log rows and finished job records with their
// files, blanks old refund-event addresses and compacts the tables. A run applies the Options its
// caller gives; every step works in batches of app.cleanup_batch_size rows. Two runs never
// overlap: an ordinary run waits for one in progress, an emergency run is skipped then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "db/db.h"

namespace gw::housekeeping {

using Clock = std::chrono::system_clock;

// What a run applies: the retention settings and the temporary root it clears (app.temp_dir; the
// job directories it removes lie below intake::temp_dir_root of the same value).
struct Options {
  config::Settings::Housekeeping retention;
  std::string temp_dir;

  static Options from(const config::Settings& s) { return {s.housekeeping, s.limits.temp_dir}; }
};

// One run on the caller's thread over the shared database. Emergency runs force a retention of
// one day. Returns false when an emergency run was skipped because another run was in progress.
bool run_housekeeping(const Options& options, bool emergency);
// The same over `pool` (null: "[hk] skipped: DB is nil").
bool run_housekeeping_with(db::Pool* pool, const std::string& driver, const Options& options, bool emergency);
// The hourly task: an ordinary run every `period`, the first one period after the call. It runs
// for the life of the process.
void start_hourly(Options options, std::chrono::milliseconds period = std::chrono::hours(1));

// The run's pieces, exposed for tests.
Clock::time_point days_ago(int64_t days);
// The text a cut-off is compared as: UTC "YYYY-MM-DD HH:MM:SS", the form stored timestamps take.
std::string cutoff_text(Clock::time_point t);
// "column < ?" (postgres) or "datetime(column) < datetime(?)" (sqlite).
std::string older_than(std::string_view driver, std::string_view column);
int64_t batch_size(int64_t configured);  // app.cleanup_batch_size, 10000 when below 1

void cleanup_temp_dir(const std::string& dir, Clock::time_point cutoff);

struct ArchiveOutcome {
  bool file_created = false;
  std::string path;
  int64_t archived = 0;  // rows written to the file
  int64_t deleted = 0;   // rows deleted after they were written
};
// Writes every request-log row older than `cutoff` to a new CSV file in `archive_dir`, batch by
// batch, and deletes each batch only once it is written and synced to disk. When the directory or
// the file cannot be created, or writing fails, nothing more is deleted.
ArchiveOutcome archive_and_delete_logs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff,
                                       int64_t batch, const std::string& archive_dir, Clock::time_point run_time);
// Deletes request-log rows older than `cutoff` in batches; returns the number deleted.
int64_t cleanup_logs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff, int64_t batch);
// Deletes completed and failed job records created before `cutoff` with their directories inside
// `root`; returns the number of records selected for deletion.
int64_t cleanup_async_jobs(db::Executor& ex, const std::string& driver, Clock::time_point cutoff, int64_t batch,
                           const std::string& root);
int64_t cleanup_refund_event_ips(db::Executor* ex, const std::string& driver, Clock::time_point cutoff);
void maintenance_tables(db::Executor& ex, const std::string& driver);

// One CSV field: quoted when it holds a comma, a quote or a line break or begins with white space.
std::string csv_field(std::string_view v);

}  // namespace gw::housekeeping
