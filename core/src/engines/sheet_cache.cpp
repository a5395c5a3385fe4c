// The per-run sheet cache and its lock holder.
#include "engines/sheet_cache.h"

#include <exception>

#include "logging/diag_log.h"

namespace gw {
namespace {
// Keeps sheets by index, with their names, labels and an engine name, behind a reader-writer lock.
// SharedCache takes no lock itself; the guards that SharedCacheHandle gives out hold the lock
// along with a pointer to the cache. Names are mapped in both directions, so insert and
// remove_sheet must update both maps. A write guard destroyed by an exception sets a poisoned
// flag, which read turns into an error, while write and read_recovering log it and carry on.
constexpr std::string_view kTarget = "gridwell_core::engines::shared_cache";
}  // namespace

// ---- CachedData ----------------------------------------------------------------------------------------

const CellGrid* CachedData::as_cell_range() const {
  // Alternatives are picked by position, so the 0, 1 and 2 in these accessors must match their
  // order in payload. The returned pointer is borrowed from the payload, and is null when another
  // alternative is held.
  auto* p = std::get_if<0>(&payload);
  return p != nullptr ? p->get() : nullptr;
}

const DataFrame* CachedData::as_frame() const {
  auto* p = std::get_if<1>(&payload);
  return p != nullptr ? p->get() : nullptr;
}

const RowList* CachedData::as_row_list() const {
  auto* p = std::get_if<2>(&payload);
  return p != nullptr ? p->get() : nullptr;
}

// At most one accessor yields a pointer, so the order of the tests does not matter; a payload with
// none counts as 0 rows.
uint64_t CachedData::row_count() const {
  if (const CellGrid* g = as_cell_range()) return g->height();
  if (const DataFrame* f = as_frame()) return f->num_rows();
  if (const RowList* r = as_row_list()) return r->size();
  return 0;
}

// ---- SharedCache ---------------------------------------------------------------------------------------

void SharedCache::clear() {
  diag::trace(kTarget, "[SHARED_CACHE] Clearing {} sheets", sheets_.size());
  // Swapping with empty maps also gives back the storage the maps had grown to.
  std::map<uint64_t, CachedData>().swap(sheets_);
  std::map<uint64_t, std::string>().swap(names_by_index_);
  std::unordered_map<std::string, uint64_t>().swap(sheet_index_by_name_);
  std::map<uint64_t, std::string>().swap(sheet_labels_);
  engine_name_.reset();
  extra_label_.reset();
}

void SharedCache::insert(uint64_t index, std::string name, CachedData data) {
  // A name replaced under this index no longer points here.
  auto old = names_by_index_.find(index);
  if (old != names_by_index_.end() && old->second != name) {
    // Two indices may share a name, and the name map then holds the one inserted last. With sheet
    // 0 and then sheet 1 stored as A, A leads to 1, so renaming 0 must leave that entry alone.
    auto back = sheet_index_by_name_.find(old->second);
    if (back != sheet_index_by_name_.end() && back->second == index) sheet_index_by_name_.erase(back);
  }
  // Must copy the name before the next line moves it away.
  sheet_index_by_name_[name] = index;
  names_by_index_[index] = std::move(name);
  // A label already set for this index is kept.
  sheets_[index] = std::move(data);
}

void SharedCache::store_single_table(DataFrame frame, std::string sheet_name, std::string engine_name) {
  // Has to come first, since clearing also resets the engine name set below.
  clear();
  insert(0, std::move(sheet_name), CachedData::frame(std::move(frame)));
  engine_name_ = std::move(engine_name);
}

// An index that is not held is no error; the erasures then find nothing.
void SharedCache::remove_sheet(uint64_t index) {
  auto name = names_by_index_.find(index);
  if (name != names_by_index_.end()) {
    auto back = sheet_index_by_name_.find(name->second);
    if (back != sheet_index_by_name_.end() && back->second == index) sheet_index_by_name_.erase(back);
    names_by_index_.erase(name);
  }
  sheets_.erase(index);
  sheet_labels_.erase(index);
  // The engine name and extra label belong to the cache as a whole, so they go once no sheet is
  // left.
  if (sheets_.empty()) {
    engine_name_.reset();
    extra_label_.reset();
  }
}

// Returned by value, so the result stays usable after the entry is replaced or removed.
std::optional<CachedData> SharedCache::get(uint64_t index) const {
  auto it = sheets_.find(index);
  if (it == sheets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SharedCache::sheet_name(uint64_t index) const {
  auto it = names_by_index_.find(index);
  if (it == names_by_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> SharedCache::sheet_index(const std::string& name) const {
  auto it = sheet_index_by_name_.find(name);
  if (it == sheet_index_by_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> SharedCache::sheet_names_in_order() const {
  std::vector<std::string> out;
  out.reserve(names_by_index_.size());
  // std::map iterates by ascending key, so the names come in index order, not in order of
  // insertion.
  for (const auto& [index, name] : names_by_index_) out.push_back(name);
  return out;
}

std::vector<std::pair<uint64_t, std::string>> SharedCache::sheets_in_order() const {
  return {names_by_index_.begin(), names_by_index_.end()};
}

std::vector<uint64_t> SharedCache::sheet_indices() const {
  std::vector<uint64_t> out;
  out.reserve(sheets_.size());
  for (const auto& [index, data] : sheets_) out.push_back(index);
  return out;
}

// Unknown indices add nothing, and an index listed twice is counted twice.
uint64_t SharedCache::total_rows(const std::vector<uint64_t>& indices) const {
  uint64_t total = 0;
  for (uint64_t i : indices) {
    auto it = sheets_.find(i);
    if (it != sheets_.end()) total += it->second.row_count();
  }
  return total;
}

std::optional<std::string> SharedCache::set_sheet_label(uint64_t index, std::string text) {
  // try_emplace leaves text unmoved when the key exists, so it can still be stored below; plain
  // emplace does not promise that. The index need not belong to a held sheet.
  auto [it, inserted] = sheet_labels_.try_emplace(index, std::move(text));
  if (inserted) return std::nullopt;
  std::string previous = std::move(it->second);
  it->second = std::move(text);
  return previous;
}

std::optional<std::string> SharedCache::sheet_label(uint64_t index) const {
  auto it = sheet_labels_.find(index);
  if (it == sheet_labels_.end()) return std::nullopt;
  return it->second;
}

// ---- SharedCacheHandle ---------------------------------------------------------------------------------

SharedCacheHandle::WriteGuard::WriteGuard(std::unique_lock<std::shared_mutex> lock, SharedCache* cache,
                                          std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), cache_(cache), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Counts are compared because a guard may be created while another exception is already unwinding:
// 1 at entry and 1 at exit is a normal end, 0 then 1 is not. The body runs before lock_ is
// released, so the next holder sees the flag.
SharedCacheHandle::WriteGuard::~WriteGuard() {
  // Left by an exception while holding the write lock: the contents may be half-changed.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
}

SharedCacheHandle::SharedCacheHandle() : state_(std::make_shared<State>()) {}

// Waits for exclusive access. A set flag does not stop a writer, and taking the lock does not
// clear it.
SharedCacheHandle::WriteGuard SharedCacheHandle::write() const {
  std::unique_lock lock(state_->mu);
  if (state_->poisoned.load()) diag::trace(kTarget, "[SHARED_CACHE] ⚠️ Write lock poisoned, attempting recovery");
  return WriteGuard(std::move(lock), &state_->cache, &state_->poisoned);
}

// The flag is tested after locking, because a failing writer sets it while still holding the lock.
// On the error path the shared lock is released on return.
Result<SharedCacheHandle::ReadGuard> SharedCacheHandle::read() const {
  std::shared_lock lock(state_->mu);
  if (state_->poisoned.load()) return Error("Poisoned lock");
  return ReadGuard(std::move(lock), &state_->cache);
}

// Gives access even when the flag is set, so the caller must cope with half-changed contents.
SharedCacheHandle::ReadGuard SharedCacheHandle::read_recovering() const {
  std::shared_lock lock(state_->mu);
  if (state_->poisoned.load()) diag::trace(kTarget, "[SHARED_CACHE] ⚠️ Lock poisoned, attempting recovery");
  return ReadGuard(std::move(lock), &state_->cache);
}

// Takes no lock, so the answer may be out of date as soon as a writer fails.
bool SharedCacheHandle::is_poisoned() const { return state_->poisoned.load(); }

}  // namespace gw
