// SharedCache: the per-run store of loaded sheets. An engine's load_file_into_cache fills it once; the
// reader threads copy one sheet's CachedData at a time under the read lock and read it without the
// lock; the pipeline evicts sheets as it finishes them and clears the cache at the end of the run.
// SharedCacheHandle is the reference-counted holder of the cache and its one reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engines/cell_grid.h"
#include "frame/dataframe.h"
#include "base/result.h"

namespace gw {

enum class CachedKind : uint8_t { CellRange = 0, Frame = 1, RowList = 2 };

// One cached sheet: a kind and a shared, read-only payload. Copies share the payload, which lives as
// long as its last holder, also after the sheet has left the cache.
struct CachedData {
  std::variant<std::shared_ptr<const CellGrid>, std::shared_ptr<const DataFrame>, std::shared_ptr<const RowList>>
      payload;

  static CachedData cell_range(std::shared_ptr<const CellGrid> grid) { return {std::move(grid)}; }
  static CachedData frame(std::shared_ptr<const DataFrame> f) { return {std::move(f)}; }
  static CachedData frame(DataFrame f) { return {std::make_shared<const DataFrame>(std::move(f))}; }
  static CachedData row_list(std::shared_ptr<const RowList> rows) { return {std::move(rows)}; }

  CachedKind kind() const { return static_cast<CachedKind>(payload.index()); }
  // The payload of that kind, or null for another kind.
  const CellGrid* as_cell_range() const;
  const DataFrame* as_frame() const;
  const RowList* as_row_list() const;
  // Range height, frame height or number of rows.
  uint64_t row_count() const;
};

class SharedCache {
 public:
  SharedCache() = default;

  // Empties every map and both texts (trace "[SHARED_CACHE] Clearing {} sheets").
  void clear();
  // Stores `data` and `name` under `index`, replacing what was there.
  void insert(uint64_t index, std::string name, CachedData data);
  // clear(), then the frame under index 0 with `sheet_name`, then engine_name = `engine_name`.
  void store_single_table(DataFrame frame, std::string sheet_name, std::string engine_name);
  // Removes the sheet from every map; when no sheet remains, resets both texts. Unknown index: no change.
  void remove_sheet(uint64_t index);

  std::optional<CachedData> get(uint64_t index) const;
  bool contains(uint64_t index) const { return sheets_.count(index) != 0; }
  size_t sheet_count() const { return sheets_.size(); }
  std::optional<std::string> sheet_name(uint64_t index) const;
  std::optional<uint64_t> sheet_index(const std::string& name) const;
  // Names and indices ordered by ascending sheet index.
  std::vector<std::string> sheet_names_in_order() const;
  std::vector<std::pair<uint64_t, std::string>> sheets_in_order() const;
  std::vector<uint64_t> sheet_indices() const;
  // Sum of row_count() of the given sheets that are present.
  uint64_t total_rows(const std::vector<uint64_t>& indices) const;

  const std::optional<std::string>& engine_name() const { return engine_name_; }
  void set_engine_name(std::optional<std::string> name) { engine_name_ = std::move(name); }
  const std::optional<std::string>& extra_label() const { return extra_label_; }
  void set_extra_label(std::optional<std::string> label) { extra_label_ = std::move(label); }

  // Free-form per-sheet labels; set answers the text it replaced.
  std::optional<std::string> set_sheet_label(uint64_t index, std::string text);
  std::optional<std::string> sheet_label(uint64_t index) const;

 private:
  std::optional<std::string> engine_name_;
  std::optional<std::string> extra_label_;
  std::map<uint64_t, CachedData> sheets_;
  std::map<uint64_t, std::string> names_by_index_;
  std::unordered_map<std::string, uint64_t> sheet_index_by_name_;
  std::map<uint64_t, std::string> sheet_labels_;
};

// Shared holder of one SharedCache and its reader-writer lock. Copies refer to the same cache.
// The lock is marked poisoned when an exception leaves a write guard's scope; the mark stays. Writers
// recover (write() goes on with the current contents after a trace event); readers choose: read() fails
// on a poisoned lock, read_recovering() goes on like the writers.
class SharedCacheHandle {
 public:
  class WriteGuard {
   public:
    SharedCache& operator*() const { return *cache_; }
    SharedCache* operator->() const { return cache_; }
    ~WriteGuard();
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) = delete;

   private:
    friend class SharedCacheHandle;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, SharedCache* cache, std::atomic<bool>* poisoned);
    std::unique_lock<std::shared_mutex> lock_;
    SharedCache* cache_;
    std::atomic<bool>* poisoned_;
    int exceptions_at_entry_;
  };

  class ReadGuard {
   public:
    const SharedCache& operator*() const { return *cache_; }
    const SharedCache* operator->() const { return cache_; }

   private:
    friend class SharedCacheHandle;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const SharedCache* cache)
        : lock_(std::move(lock)), cache_(cache) {}
    std::shared_lock<std::shared_mutex> lock_;
    const SharedCache* cache_;
  };

  // A new, empty cache.
  SharedCacheHandle();

  WriteGuard write() const;
  // Fails with "Poisoned lock" when the lock is poisoned.
  Result<ReadGuard> read() const;
  // Goes on after the trace event "[SHARED_CACHE] ⚠️ Lock poisoned, attempting recovery".
  ReadGuard read_recovering() const;

  bool is_poisoned() const;
  long use_count() const { return state_.use_count(); }

 private:
  struct State {
    std::shared_mutex mu;
    std::atomic<bool> poisoned{false};
    SharedCache cache;
  };
  std::shared_ptr<State> state_;
};

}  // namespace gw
