// Engine: the interface of every input engine. The pipeline holds one engine per run, asks it to load
// the whole input into the run's SharedCache once, then reads one cached sheet at a time into a
// SheetFrame. Each reader thread works on its own copy (clone_box); copies share read-only state and
// each keeps its own record of its latest read's column types and rule indices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "logging/report.h"
#include "settings/job_config.h"
#include "base/result.h"

namespace gw {

// Detected type of one column: 0 not determined, 1 String, 2 Number, 3 Date, 4 Boolean. Defined with the
// column type detection; declared here so the engine interface does not depend on its header.
enum class ColumnKind : uint8_t;
using ColumnKinds = std::vector<ColumnKind>;

// The whole input file, shared read-only.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class SharedCacheHandle;  // sheet_cache.h
struct CachedData;        // sheet_cache.h

// Read options of one sheet, built by the pipeline from the job configuration.
struct SheetReadOptions {
  std::optional<uint64_t> data_start_row;  // 1-based first data row; absent when not set or 0
  bool skip_empty_rows = true;
};
using SheetReadOptionsMap = std::map<uint64_t, SheetReadOptions>;

// Which configured number rule and date rule each column matched (per column, in column order).
struct RuleIndices {
  std::vector<std::optional<size_t>> number_rules;
  std::vector<std::optional<size_t>> date_rules;
  bool operator==(const RuleIndices&) const = default;
};

// One sheet read.
struct SheetFrame {
  DataFrame frame;
  uint64_t header_row_index = 0;  // 0-based row that gave the names (top row of a header block)
  std::vector<std::string> column_names;
};

// Engine defaults that nothing in the system relies on beyond these values.
struct MemoryProfile {
  uint64_t bytes = 10485760;
  float factor = 1.0f;
  bool operator==(const MemoryProfile&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // Type name and settings, for diagnostics.
  virtual std::string debug_string() const { return std::string(name()); }

  // Parses the whole file and stores its sheets in `cache` (taking the write lock itself).
  virtual Status load_file_into_cache(SharedBytes data, std::string_view path, const SharedCacheHandle& cache,
                                      const ReportHandle& report) = 0;
  // Replaces the engine's per-sheet read options. Default: discarded.
  virtual void set_sheet_read_options(SheetReadOptionsMap /*options*/) {}
  // Rows of the header and type detection window. Default: ignored.
  virtual void set_detect_sample_rows(std::optional<size_t> /*rows*/) {}
  // Reads one cached sheet; on success the column types (and rule indices) of this read are stored in
  // this object's last-read record before returning. Does not lock the cache.
  virtual Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                         std::optional<uint64_t> data_start_row,
                                                         std::optional<uint64_t> max_read_rows,
                                                         const ReportHandle& report) = 0;
  // Direct reads without the cache: refused by every engine with its own text.
  virtual Result<SheetFrame> read_sheet(std::string_view path, uint64_t sheet_index) = 0;
  virtual Status load_file(std::string_view path) = 0;
  virtual Result<std::vector<std::string>> sheet_names(std::string_view path) = 0;

  // Copies of this object's last-read record; absent before the first read.
  virtual std::optional<ColumnKinds> last_column_types() const = 0;
  virtual std::optional<RuleIndices> last_rule_indices() const { return std::nullopt; }

  // A new engine of the same kind for another thread: shared read-only state, own last-read record
  // (starting as a copy of this one's).
  virtual std::unique_ptr<Engine> clone_box() const = 0;

  virtual MemoryProfile memory_profile() const { return {}; }
  virtual void reset() {}
  // Extensions the engine reads, without the dot.
  virtual std::span<const std::string_view> supported_formats() const = 0;
  // "calamine", "polars", "csv", "vt" or "excelstream".
  virtual std::string_view name() const = 0;
  // Default: the reference is released.
  virtual void set_file_data(SharedBytes /*data*/) {}
};

// The per-copy record of an engine's latest read, guarded by its own lock. Copying takes a snapshot, so
// an engine's clone_box starts from the copied engine's record and then goes its own way.
class LastReadRecord {
 public:
  LastReadRecord() = default;
  LastReadRecord(const LastReadRecord& other);
  LastReadRecord& operator=(const LastReadRecord& other);

  void store(ColumnKinds kinds, std::optional<RuleIndices> rules = std::nullopt);
  std::optional<ColumnKinds> column_types() const;
  std::optional<RuleIndices> rule_indices() const;

 private:
  mutable std::mutex mu_;
  std::optional<ColumnKinds> kinds_;
  std::optional<RuleIndices> rules_;
};

}  // namespace gw
