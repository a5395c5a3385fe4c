// Reader threads of a workbook run: one control thread hands the selected sheets out to a pool of
// reader workers; each worker reads one sheet at a time from the shared sheet cache with its own engine
// copy and sends a SheetReadResult on the bounded result channel, in the order the reads finish. The
// channel closes once the control thread and every worker have ended. Every sheet position is read by
// exactly one worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engines/engine.h"
#include "engines/sheet_cache.h"
#include "frame/dataframe.h"
#include "logging/report.h"
#include "settings/job_options.h"
#include "util/channel.h"

namespace gw {

// One sheet read: its frame, what the engine found while reading it, and its read section
// "sheet_<index>_read", which the pipeline derives its child sections from.
struct SheetPackage {
  std::string sheet_name;
  DataFrame frame;
  uint64_t header_row_index = 0;
  std::vector<std::string> column_names;
  ColumnKinds column_kinds;                 // detected by this very read; empty when none
  std::optional<RuleIndices> rule_indices;  // number and date rule per column, when the engine keeps them
  ReportHandle section;
  uint64_t sheet_index = 0;
};

// A sheet that could not be read. Its read section is released with it.
struct SheetReadFailure {
  uint64_t sheet_index = 0;
  std::string error;
};

using SheetReadResult = std::variant<SheetPackage, SheetReadFailure>;

// (sheet index, name) pairs in ascending order of index.
using SheetNames = std::vector<std::pair<uint64_t, std::string>>;

// Capacity of the result channel: bounds the sheets read but not yet taken by the pipeline.
inline constexpr size_t kReaderResultCapacity = 100;

// Text for an abnormal end whose cause is not looked into.
inline constexpr std::string_view kOpaquePanic = "Any { .. }";

// What the control thread receives (moved into it).
struct ReaderControlInputs {
  Sender<SheetReadResult> results;
  std::shared_ptr<const std::vector<uint64_t>> sheet_list;
  std::shared_ptr<const SheetNames> sheet_names;
  std::unique_ptr<Engine> engine;  // the control thread's own copy; workers get clones of it
  SharedCacheHandle cache;
  JobOptionsPtr options;           // may be null
  size_t worker_count = 0;         // 0: available_reader_threads()
};

// Rows of the type detection window: the sheet's transform `sample_size` when it has one, else 100.
inline constexpr size_t kDefaultDetectWindow = 100;
size_t detection_window(const SheetTransformSettings& transform);

// The run's available parallelism: the size of its executor (util/executor.h).
size_t available_reader_threads();

// Body of the control thread: queues every position of the sheet list, starts the workers (helpers of
// the run's executor, as many as it has idle) and waits for them.
// When no worker can be started it reads the sheets itself, so every position still yields a result.
void reader_control_thread(ReaderControlInputs inputs);

// Reads sheet `sheet_index` from `cache` with `engine` and builds its result (never throws).
SheetReadResult read_sheet_from_cache(Engine& engine, uint64_t sheet_index, size_t worker_number,
                                      const SheetNames& sheet_names, const SharedCacheHandle& cache,
                                      const JobOptionsPtr& options);

// A joinable thread that remembers whether its body ended abnormally (an exception left it). Moving
// the handle moves the thread; a handle that holds no thread counts as ended normally.
class ReaderControlHandle {
 public:
  ReaderControlHandle() = default;
  // Starts `body` on a new thread. Throws std::system_error when the thread cannot be started.
  static ReaderControlHandle spawn(std::function<void()> body);

  ReaderControlHandle(ReaderControlHandle&&) noexcept = default;
  ReaderControlHandle& operator=(ReaderControlHandle&& other) noexcept;
  // A handle still holding its thread detaches it: the thread runs on to its end.
  ~ReaderControlHandle();

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread; true when it ended normally.
  bool join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace gw
