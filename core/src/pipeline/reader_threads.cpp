// The reader control thread, the reader workers and the read of one cached sheet.
#include "pipeline/reader_threads.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "logging/diag_log.h"
#include "pipeline/orchestrator.h"
#include "util/executor.h"
#include "util/run_context.h"
#include "util/task_run.h"

namespace gw {
namespace {

// Reads the chosen sheets out of the shared cache on several workers and sends a package or a
// failure for each one read. reader_control_thread queues positions in the sheet list, starts
// workers on the run's executor, or works through the queue itself if none starts, and joins them.
// A worker takes positions until the queue is dry or the shared stop flag is set. Failed reads
// travel as values rather than exceptions, so one bad sheet does not stop the rest.
// ReaderControlHandle owns the thread around all this and detaches it unless join is called.
constexpr std::string_view kTarget = "gridwell_core::pipeline::reader_threads";

// What one worker owns or shares. The engine must be the worker's own: read_sheet_from_cache asks
// it for the last column types after a read, and a shared engine could answer for another worker's
// sheet.
struct WorkerInputs {
  Sender<SheetReadResult> results;
  // Carries positions in sheet_list, not sheet indices: for sheets {4, 7} the queue holds 0 and 1.
  Receiver<size_t> tasks;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<const std::vector<uint64_t>> sheet_list;
  std::shared_ptr<const SheetNames> sheet_names;
  SharedCacheHandle cache;
  JobOptionsPtr options;
  std::unique_ptr<Engine> engine;
  size_t number = 0;
};

void reader_worker(WorkerInputs in) {
  const size_t w = in.number;
  diag::trace(kTarget, "[WORKER-{}] 🧵 >>> ЗАПУЩЕН <<<", w);
  while (true) {
    auto task = in.tasks.recv();
    if (!task.ok()) break;  // closed and empty: every position has been taken
    // Checked between sheets only, so a read already under way runs to its end; the position just
    // taken is dropped.
    if (in.stop_flag->load()) {
      diag::trace(kTarget, "[WORKER-{}] ⚠️ Shutdown signal", w);
      break;
    }
    const size_t position = *task.value;
    if (position >= in.sheet_list->size()) continue;
    const uint64_t sheet_index = (*in.sheet_list)[position];
    SheetReadResult result = read_sheet_from_cache(*in.engine, sheet_index, w, *in.sheet_names, in.cache, in.options);
    diag::trace(kTarget, "[WORKER-{}] 📤 Отправляю результат...", w);
    if (in.results.send(std::move(result))) {
      diag::trace(kTarget, "[WORKER-{}] ✅ Отправлено", w);
      continue;
    }
    // The pipeline let go of the results: the others stop at their next task.
    in.stop_flag->store(true);
    diag::trace(kTarget, "[WORKER-{}] ❌ Канал закрыт!", w);
    break;
  }
  diag::trace(kTarget, "[WORKER-{}] 🏁 >>> ЗАВЕРШЁН <<<", w);
}

std::string max_rows_debug(std::optional<uint64_t> rows) {
  return rows ? fmt::format("Some({})", *rows) : std::string("None");
}

}  // namespace

// Shared by the engine set-up and the per-sheet read, so both fall back to the same default when
// no sample size is set.
size_t detection_window(const SheetTransformSettings& transform) {
  return transform.sample_size ? static_cast<size_t>(*transform.sample_size) : kDefaultDetectWindow;
}

size_t available_reader_threads() { return run_parallelism(); }

SheetReadResult read_sheet_from_cache(Engine& engine, uint64_t sheet_index, size_t worker_number,
                                      const SheetNames& sheet_names, const SharedCacheHandle& cache,
                                      const JobOptionsPtr& options) {
  try {
    std::optional<std::string> paired;
    for (const auto& [index, sheet_name] : sheet_names) {
      if (index == sheet_index) {
        paired = sheet_name;
        break;
      }
    }
    // A sheet missing from the name list is still read, under a made-up name such as Sheet_7.
    std::string name = paired ? std::move(*paired) : fmt::format("Sheet_{}", sheet_index);
    diag::trace(kTarget, "[WORKER-{}] 📖 Читаю sheet '{}'", worker_number, name);

    ReportHandle section(fmt::format("sheet_{}_read", sheet_index));
    section.record_memory("before_read");
    std::optional<uint64_t> data_start_row;
    std::optional<uint64_t> read_limit;
    {
      StageTimer timer(section, "Reader:Read single sheet");
      section.log(LogLevel::Info,
                  fmt::format("Reading sheet '{}' (index {}) from shared cache", name, sheet_index));
      if (options) {
        const SheetReadSettings& read = options->read.sheets.for_sheet(sheet_index);
        data_start_row = read.data_start_row;
        const std::optional<uint64_t> max_read_rows = read.max_read_rows;
        const size_t window = detection_window(options->transform.sheets.for_sheet(sheet_index));
        // The engine reads at least the detection window so that type detection sees its whole sample;
        // the pipeline cuts the frame down to max_read_rows afterwards.
        if (max_read_rows) read_limit = std::max<uint64_t>(*max_read_rows, window);
        section.add_stat("detect_window_rows", static_cast<double>(window));
        // With max_read_rows 10 and a window of 100 the engine is asked for 100 rows, with 5000
        // for 5000. Without a limit read_limit stays empty and the statistic records 0.
        section.add_stat("read_rows", static_cast<double>(read_limit.value_or(0)));
        section.log(LogLevel::Info,
                    fmt::format("Окно детекции: {} строк (типы колонок и разбор значений), чтение {} строк, "
                                "вывод до {} строк",
                                window, read_rows_label(read_limit), max_rows_debug(max_read_rows)));
      }
      timer.finish();
    }

    std::optional<CachedData> entry;
    {
      auto guard = cache.read();
      if (!guard.ok()) {
        section.log_error("Cache lock poisoned");
        return SheetReadFailure{sheet_index, "Cache lock poisoned"};
      }
      // Taken into a local so that the read lock is gone before the engine runs; otherwise a long
      // read would hold up evict_sheet, which needs the write lock.
      entry = (*guard)->get(sheet_index);
    }
    if (!entry) {
      std::string text = fmt::format("Sheet {} not found in cache", sheet_index);
      section.log_error(text);
      return SheetReadFailure{sheet_index, std::move(text)};
    }

    // A placeholder, as the variable must outlive the try block. Each path that goes on past the
    // block replaces it.
    Result<SheetFrame> read = Error("");
    try {
      check_cancelled();
      read = engine.read_sheet_from_cached_data(*entry, sheet_index, data_start_row, read_limit, section);
    } catch (const RunLimitExceeded& e) {
      // A run limit keeps its own message and follows the ordinary error path below; any other
      // exception gets the fixed panic text.
      read = Error(e.what());
    } catch (...) {
      section.log_error(fmt::format("PANIC in engine: {}", kOpaquePanic));
      return SheetReadFailure{sheet_index, fmt::format("Panic in engine: {}", kOpaquePanic)};
    }
    // This worker's hold on the cached data ends here, before the package is built and sent.
    entry.reset();
    if (!read.ok()) {
      section.log_error(fmt::format("Engine error: {}", read.error().message()));
      return SheetReadFailure{sheet_index, read.error().message()};
    }
    SheetFrame sheet = std::move(read).value();
    // The column types and rule indices belong to the engine's latest read, so they must be
    // fetched before this engine reads another sheet.
    SheetPackage package{
        std::move(name),
        std::move(sheet.frame),
        sheet.header_row_index,
        std::move(sheet.column_names),
        engine.last_column_types().value_or(ColumnKinds{}),
        engine.last_rule_indices(),
        std::move(section),
        sheet_index,
    };
    return package;
  } catch (...) {
    // Catches what is thrown outside the engine call, so the worker still has a result to send for
    // this sheet.
    return SheetReadFailure{sheet_index, "Panic in read thread"};
  }
}

void reader_control_thread(ReaderControlInputs in) {
  diag::trace(kTarget, "[ORCH-INNER] 🧵 Управляющий поток запущен");
  const size_t n = in.worker_count > 0 ? in.worker_count : available_reader_threads();
  const size_t positions = in.sheet_list ? in.sheet_list->size() : 0;
  // Null lists become empty ones because the workers dereference both without a check.
  if (!in.sheet_list) in.sheet_list = std::make_shared<const std::vector<uint64_t>>();
  if (!in.sheet_names) in.sheet_names = std::make_shared<const SheetNames>();

  // Every position is queued before any worker starts, and the sending end goes at once: the workers
  // end by themselves when the queue runs dry.
  auto [task_tx, task_rx] = make_channel<size_t>(positions > 0 ? positions : 1);
  // The queue has room for each position, so these sends cannot fill it although nobody receives
  // yet: three sheets give a capacity of three. An empty list gets capacity 1 and no tasks.
  for (size_t p = 0; p < positions; ++p) task_tx.send(p);
  task_tx.reset();
  diag::trace(kTarget, "[ORCH-INNER] 🧵 Dropped task_tx");

  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // task_rx is a structured binding, which C++17 does not let a lambda capture by name, hence the
  // alias. The results sender is copied for each worker, and the original lives until this
  // function returns, so the channel stays open while workers are being started.
  auto make_inputs = [&, &tasks = task_rx](size_t number, std::unique_ptr<Engine> engine) {
    return WorkerInputs{in.results, tasks,  stop_flag, in.sheet_list, in.sheet_names,
                        in.cache,   in.options, std::move(engine), number};
  };

  // The workers are helpers of the run's executor: as many as it has idle, up to n.
  struct Started {
    size_t number;
    std::shared_ptr<std::atomic<bool>> panicked;
  };
  std::vector<Started> workers;
  workers.reserve(n);
  TaskGroup helpers(current_executor());
  for (size_t w = 0; w < n; ++w) {
    try {
      auto panicked = std::make_shared<std::atomic<bool>>(false);
      // Held through a shared_ptr to keep the closure below copyable, although the inputs are
      // move-only.
      auto inputs = std::make_shared<WorkerInputs>(make_inputs(w, in.engine->clone_box()));
      // A refusal ends the search for helpers, and the workers already running share the whole
      // queue: with n = 8, three helpers and ten sheets, three workers read all ten.
      if (!helpers.try_start([inputs, panicked] {
            try {
              reader_worker(std::move(*inputs));
            } catch (...) {
              panicked->store(true);
            }
          })) {
        break;
      }
      workers.push_back(Started{w, std::move(panicked)});
    } catch (...) {
      diag::error(kTarget, "[ORCH-INNER] ❌ Cannot start reader worker {}: {}", w,
                  diag::panic_message(std::current_exception()));
      break;
    }
  }
  if (workers.empty()) {
    // No worker could be started: read on this thread rather than leave the sheets unread.
    try {
      // The engine is moved rather than cloned, as no other worker will need it.
      reader_worker(make_inputs(0, std::move(in.engine)));
    } catch (...) {
      diag::trace(kTarget, "[ORCH-INNER] ❌ Worker {} panic: {}", 0, kOpaquePanic);
    }
  }
  task_rx.reset();
  diag::trace(kTarget, "[ORCH-INNER] ⏳ Ожидание {} рабочих потоков...", n);

  helpers.join();  // each body catches everything
  for (auto& worker : workers) {
    if (worker.panicked->load()) {
      diag::trace(kTarget, "[ORCH-INNER] ❌ Worker {} panic: {}", worker.number, kOpaquePanic);
    } else {
      diag::trace(kTarget, "[ORCH-INNER] ✅ Worker {} завершён", worker.number);
    }
  }
  diag::trace(kTarget, "[ORCH-INNER] 🏁 Управляющий поток ЗАВЕРШЁН");
}

ReaderControlHandle ReaderControlHandle::spawn(std::function<void()> body) {
  ReaderControlHandle handle;
  handle.panicked_ = std::make_shared<std::atomic<bool>>(false);
  // current_run_shared() is evaluated on the calling thread and its run entered on the new one, so
  // the body works under the caller's run. The flag is shared because a detached thread may
  // outlive the handle.
  handle.thread_ = std::thread([body = std::move(body), panicked = handle.panicked_, run = current_run_shared()] {
    RunScope scope(run);
    try {
      body();
    } catch (...) {
      // An exception leaving a std::thread's function would end the process, so it is recorded for
      // join instead.
      panicked->store(true);
    }
  });
  return handle;
}

ReaderControlHandle& ReaderControlHandle::operator=(ReaderControlHandle&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread calls std::terminate, so the old thread is first left
    // to finish on its own.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

ReaderControlHandle::~ReaderControlHandle() {
  // Destroying a joinable std::thread would terminate the process as well. The detached body goes
  // on with the state it owns.
  if (thread_.joinable()) thread_.detach();
}

bool ReaderControlHandle::join() {
  // A default, moved-from or already joined handle has nothing to wait for and counts as normal,
  // so an abnormal end is reported by the first join only.
  if (!thread_.joinable()) return true;
  thread_.join();
  return !(panicked_ && panicked_->load());
}

}  // namespace gw
