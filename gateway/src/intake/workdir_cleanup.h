// Removal of request work directories: at once after a failure, or after app.cleanup_delay_ms
// once the archive was sent. Delayed removals run on one background thread in deadline order.
// At start-up, what an earlier process left behind when it ended without cleaning up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace gw::intake {

// Delayed removals of work directories, run by one background thread in deadline order. Once
// finished (at shutdown), whatever is still pending is removed at once and later requests for a
// removal are carried out on the caller's thread, so nothing is left behind when the process
// ends. Thread-safe.
class DelayedRemovals {
 public:
  DelayedRemovals();
  ~DelayedRemovals();  // stops the thread; pending removals are dropped (call finish() first)
  DelayedRemovals(const DelayedRemovals&) = delete;
  DelayedRemovals& operator=(const DelayedRemovals&) = delete;

  // Removes `dir` after `delay` (at once for zero or less); at once on the caller's thread after finish().
  void schedule(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay);
  // Waits until every removal whose time has come is done.
  void drain();
  // Removes everything still pending without waiting for its time, and runs later requests at once.
  void finish();
  size_t pending();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide removals.
DelayedRemovals& delayed_removals();
// Schedules the removal of `dir` after `delay` on the process-wide removals.
void schedule_work_dir_removal(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay);
// Removes now, on the caller's thread, with the failure log lines; with `cleanup_enabled`
// (app.cleanup_enabled) off the directory is kept and the keeping logged.
void remove_work_dir_after_error(const std::string& request_id, const std::string& dir, bool cleanup_enabled);
// Waits until every scheduled removal whose time has come is done (tests).
void drain_scheduled_removals();

struct Leftovers {
  int work_dirs = 0;
  int spool_files = 0;
};
// Removes the request work directories and upload spool files lying directly in `root`, the
// temporary root. Call before serving, when no request of this process owns any of them. Only
// entries of the names and shapes the gateway itself creates are touched (a work directory, or
// one that holds nothing but its result.zip); symbolic links are never followed, neither an entry
// itself nor anything below it. A work directory for whose request id `keep` answers true stays
// (an asynchronous job still owns it). Failures are logged.
Leftovers remove_startup_leftovers(const std::string& root,
                                   const std::function<bool(const std::string&)>& keep = {});

// The request id an entry of the temporary root belongs to: a work directory's own name, or the
// id inside an upload spool file's name; "" for any other name.
std::string request_id_of_entry(std::string_view name);
// Removes `path` with everything below it without following any symbolic link (a link is removed
// as a link). A path that does not exist is no failure.
bool remove_tree_no_follow(const std::string& path, std::string* why);

}  // namespace gw::intake
