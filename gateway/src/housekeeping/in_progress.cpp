// The lease registry.
#include "housekeeping/in_progress.h"

#include <map>
#include <mutex>

#include "intake/workdir_cleanup.h"

namespace gw::housekeeping {

namespace {
// Counts the leases of each request id in a map under one mutex. hold_request raises the count and
// returns a handle whose deleter lowers it; the lookups only ask whether the id is still in the
// map.
std::mutex g_mu;
std::map<std::string, int, std::less<>> g_held;
}  // namespace

RequestLease hold_request(const std::string& request_id) {
  {
    std::lock_guard lk(g_mu);
    ++g_held[request_id];
  }
  // The pointer is null, so a lease tests false as a bool, yet the deleter runs when the last copy
  // goes.
  return RequestLease(nullptr, [request_id](void*) {
    std::lock_guard lk(g_mu);
    auto it = g_held.find(request_id);
    // With two leases the count falls 2, 1, 0, and the id stays in progress until 0.
    if (it != g_held.end() && --it->second <= 0) g_held.erase(it);
  });
}

bool request_in_progress(std::string_view request_id) {
  std::lock_guard lk(g_mu);
  return g_held.find(request_id) != g_held.end();
}

bool entry_in_use(std::string_view name) {
  std::string rid = intake::request_id_of_entry(name);
  return !rid.empty() && request_in_progress(rid);
}

}  // namespace gw::housekeeping
