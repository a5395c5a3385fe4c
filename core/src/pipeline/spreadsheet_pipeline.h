// The workbook road of a run (XLSX, XLSM, XLSB, XLS, ODS): the file is read once into the run's sheet
// cache, reader threads deliver the requested sheets, each sheet is transformed on the calling thread
// and handed to the writer pool, and the run waits for every write before it ends. process_file calls
// process_excel with its "file_processor" section and the pool it created or was given.
//
// Phases of process_excel, in order: file checks -> ReaderOrchestrator and Transformer -> read_all_sheets
// -> run_sheet_loop (reader results, write replies and a 100 ms tick) -> late writes -> reader clean-up
// -> result. The loop keeps receiving write replies while a submission waits for queue room, so a
// writer thread waiting to deliver its reply never holds up the submission that waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/report.h"
#include "pipeline/orchestrator.h"
#include "pipeline/reader_orchestrator.h"
#include "pipeline/writer_pool.h"
#include "preprocessing/transformer/transformer.h"
#include "util/channel.h"
#include "base/result.h"

namespace gw {

// Converts every requested sheet of the workbook at `input_path` into `output_dir`, entering its
// sections into `run_report`.
Status process_excel(Orchestrator& orchestrator, const std::string& input_path, const std::string& output_dir,
                     CoreReport& run_report, const ReportHandle& file_processor, WriterPool& pool);

// Time limits of the workbook road (tests shorten them).
struct PipelineLimits {
  std::chrono::milliseconds tick{100};
  std::chrono::milliseconds late_writes{60000};      // outstanding writes after the loop
  std::chrono::milliseconds cleanup{30000};          // reader clean-up at the normal end
  std::chrono::milliseconds cleanup_no_sheets{5000};
  std::chrono::milliseconds cleanup_after_panic{2000};
};

struct ExcelSetup {
  ReaderSetup reader;
  PipelineLimits limits;
};

// process_excel with its test seams.
Status process_excel_with(Orchestrator& orchestrator, const std::string& input_path, const std::string& output_dir,
                          CoreReport& run_report, const ReportHandle& file_processor, WriterPool& pool,
                          const ExcelSetup& setup);

// Where the write jobs go: the directory and whether the demo outputs are rendered instead.
struct SheetWriteTarget {
  std::string output_dir;
  bool is_demo = false;
};

// What run_sheet_loop works with; everything is borrowed from process_excel.
struct SheetLoopContext {
  Receiver<SheetReadResult>& results;
  Receiver<WriteReply>& write_replies;
  Sender<WriteReply>& reply_sender;
  CoreReport& run_report;
  Orchestrator& orchestrator;
  const Transformer& transformer;
  WriterPool& pool;
  SheetWriteTarget target;
  JobOptionsPtr options;
  ReaderOrchestrator& reader;
  const ReportHandle& file_processor;
  size_t sheet_count = 0;
  std::chrono::milliseconds tick{100};
};

struct SheetLoopCounters {
  size_t processed = 0;       // sheet packages received
  size_t read_failures = 0;   // failed reads received
  size_t errors = 0;          // sheets that failed (read, transform, submission or write)
  size_t write_failures = 0;  // failed write replies
  size_t pending_writes = 0;  // packages whose write reply has not arrived
  std::vector<std::string> error_summaries;  // "лист {}: {}" per failed sheet
};

// Takes reader results until the result channel closes, transforming and submitting each sheet and
// entering write replies as they come. Exceptions from the transformation propagate to the caller.
SheetLoopCounters run_sheet_loop(SheetLoopContext& ctx);

// Handles one write reply (counters, sections, error lines). A `late` reply (after the loop) logs its
// failure in the run's global log only.
void handle_write_reply(SheetLoopContext& ctx, SheetLoopCounters& counters, WriteReply reply, bool late = false);

// "No sheets were successfully processed[: first three summaries][ (и ещё N лист(ов) с ошибками)]".
std::string no_sheets_error_message(const std::vector<std::string>& error_summaries);

// One column of a sheet, for diagnostics.
struct ColumnSummary {
  size_t index = 0;
  std::string name;
  size_t rows = 0;
  size_t empty = 0;
  // "Col[{}]: '{}' ({} rows, {} empty)"
  std::string display() const;
};

}  // namespace gw
