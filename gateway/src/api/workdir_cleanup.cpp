// The delayed-removal thread.
#include "api/workdir_cleanup.h"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "util/log.h"

namespace gw::api {

namespace {

// Deletes request work directories, either at a deadline on one detached thread or right away on
// the caller's thread. scheduleWorkDirRemoval files a deadline in a map guarded by one mutex;
// run() sleeps until the earliest entry is due, takes it out and deletes the directory with the
// mutex released. drainScheduledRemovals waits on that same state, while removeWorkDirAfterError
// bypasses the thread altogether.
struct Remover {
  std::mutex mu;
  std::condition_variable cv, idle;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<std::string, std::string>> due;
  bool busy = false;

  Remover() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu);
    while (true) {
      if (due.empty()) {
        idle.notify_all();
        cv.wait(lk);
        continue;
      }
      auto first = due.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        idle.notify_all();
        cv.wait_until(lk, first->first);
        continue;
      }
      auto [rid, dir] = first->second;
      // rid and dir are copies, so they outlive the erased entry. busy then marks the removal
      // still under way, which an empty map alone would hide from drainScheduledRemovals.
      due.erase(first);
      busy = true;
      lk.unlock();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) {
        log::printf("[{}] Failed to cleanup {}: {}", rid, dir, ec.message());
      } else {
        log::printf("[{}] Cleaned up workspace: {}", rid, dir);
      }
      lk.lock();
      busy = false;
    }
  }
};

Remover& remover() {
  static Remover* r = new Remover();  // lives as long as the process
  return *r;
}

}  // namespace

void scheduleWorkDirRemoval(const std::string& request_id, const std::string& dir, std::chrono::milliseconds delay) {
  Remover& r = remover();
  std::lock_guard lk(r.mu);
  auto when = std::chrono::steady_clock::now() + (delay.count() > 0 ? delay : std::chrono::milliseconds(0));
  r.due.emplace(when, std::make_pair(request_id, dir));
  // Wakes run() to look again at the earliest deadline: the new entry may be due before the one it
  // sleeps for.
  r.cv.notify_all();
}

void removeWorkDirAfterError(const std::string& request_id, const std::string& dir) {
  if (!config::cfg().bool_with_default("app.cleanup_enabled", true)) {
    log::printf("[{}] Debug mode: keeping workspace after error at {}", request_id, dir);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    log::printf("[{}] failed to cleanup workspace: {}", request_id, ec.message());
  } else {
    log::printf("[{}] Cleaned up workspace after error: {}", request_id, dir);
  }
}

void drainScheduledRemovals() {
  Remover& r = remover();
  std::unique_lock lk(r.mu);
  r.idle.wait(lk, [&] { return !r.busy && (r.due.empty() || r.due.begin()->first > std::chrono::steady_clock::now()); });
}

}  // namespace gw::api
