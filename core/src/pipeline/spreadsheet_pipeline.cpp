// The workbook road: process_excel (its phases: input, reader and transformer, write target, reader
// start, the sheet loop, late writes, packing, clean-up, outcome) and run_sheet_loop (one sheet at a
// time: transform, cut, submit; write replies as they come).
#include "pipeline/spreadsheet_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "logging/diag_log.h"
#include "pipeline/input_file.h"
#include "pipeline/result_archive.h"
#include "settings/format_registry.h"
#include "base/text/utf8.h"
#include "util/task_run.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "gridwell_core::pipeline::spreadsheet_pipeline";

// Steady clock again: these durations feed rates and the late-write limit must not depend on the
// system time.
std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// An ERROR line in "file_processor", the orchestrator's section and the run's global log.
void log_sheet_error(SheetLoopContext& ctx, const std::string& text) {
  ctx.file_processor.log_error(text);
  ctx.orchestrator.report.log_error(text);
  ctx.run_report.add_error(text);
}

// For a sheet that handle_package has already counted as a pending write but that will get no
// write reply. It gives that place back; otherwise wait_for_late_writes would wait for a reply
// that never comes and run_outcome would report an unfinished write.
void fail_sheet(SheetLoopContext& ctx, SheetLoopCounters& c, uint64_t sheet_index, const std::string& error) {
  ++c.errors;
  c.error_summaries.push_back(fmt::format("лист {}: {}", sheet_index, error));
  log_sheet_error(ctx, fmt::format("Sheet {} transform error: {} ", sheet_index, error));
  // The test keeps the count from falling below zero.
  if (c.pending_writes > 0) --c.pending_writes;
}

// Receives every write reply that is already waiting.
void drain_write_replies(SheetLoopContext& ctx, SheetLoopCounters& c) {
  while (true) {
    auto reply = ctx.write_replies.try_recv();
    // Nothing waiting and a closed channel both end the draining; this call does not block.
    if (!reply.ok()) return;
    handle_write_reply(ctx, c, std::move(*reply.value));
  }
}

// Takes one read sheet through transform, plugins, row limit and submission, on the thread that
// runs the loop. Each failing step logs into its section, enters the sections so far into the run
// report, calls fail_sheet and returns, so one bad sheet does not stop the others. The sheet's
// file is written later by the pool, and its outcome arrives through handle_write_reply.
void handle_package(SheetLoopContext& ctx, SheetLoopCounters& c, SheetPackage package) {
  const uint64_t sheet_index = package.sheet_index;
  const ReportHandle& read_section = package.section;
  ++c.processed;
  // A snapshot holds the section as it is now. The read section is entered again further down,
  // after later steps have logged into it.
  ctx.run_report.add_section(read_section.snapshot());
  // Counted before the transform so that every failure path below can undo it through fail_sheet.
  // For a submitted sheet the write reply takes it back.
  ++c.pending_writes;

  ReportHandle transform_section = read_section.child_report("transform");
  transform_section.log(LogLevel::Info,
                        fmt::format("Processing package: sheet={}, rows={}, cols={}", package.sheet_name,
                                    package.frame.num_rows(), package.frame.num_columns()));

  // Read now, because the frame is moved into the transform below.
  const size_t input_rows = package.frame.num_rows();
  const auto transform_start = Clock::now();
  // These pointers lead into the package, which lives until this function returns; only its frame
  // is moved out. Null means the engine kept no rules for this sheet.
  const RuleHints* number_hints = package.rule_indices ? &package.rule_indices->number_rules : nullptr;
  const RuleHints* date_hints = package.rule_indices ? &package.rule_indices->date_rules : nullptr;
  Result<DataFrame> transformed = transform_with_type_hints(ctx.transformer, std::move(package.frame),
                                                            package.column_kinds, number_hints, date_hints,
                                                            read_section);
  if (!transformed.ok()) {
    const std::string& error = transformed.error().message();
    // Logged before the snapshots are taken, or the run report would hold the section without its
    // error.
    transform_section.log_error(fmt::format("Transform failed: {}", error));
    ctx.run_report.add_section(read_section.snapshot());
    ctx.run_report.add_section(transform_section.snapshot());
    fail_sheet(ctx, c, sheet_index, error);
    return;
  }
  DataFrame frame = std::move(transformed).value();
  const auto elapsed = since(transform_start);
  transform_section.set_shape(frame.num_rows(), frame.num_columns());
  // A sheet without rows gets its shape but no speed figures.
  if (input_rows > 0) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // The rate is based on the rows that went in, since the transform may return a different
    // number.
    const uint64_t rps = rows_per_second(input_rows, ms);
    transform_section.add_stat("transform_rows_sec", static_cast<double>(rps));
    transform_section.add_stat("transform_time_ms", ms);
    transform_section.log(LogLevel::Info, fmt::format("[PERF] Transform: {} → {} rows in {} ({} rows/sec)", input_rows,
                                                      frame.num_rows(), format_duration(elapsed), rps));
  }

  // Stays empty when no plugins are set, so that such a run shows no plugins section. It is
  // declared out here because its snapshot is entered only after the submission.
  std::optional<ReportHandle> plugins_section;
  if (!ctx.orchestrator.plugins.empty()) {
    plugins_section = read_section.child_report("plugins");
    // The frame is given away to the plugins, so after an error there is nothing left to write and
    // the sheet is abandoned.
    auto reshaped = plugins::apply_plugins(std::move(frame), ctx.orchestrator.plugins, *plugins_section);
    if (!reshaped.ok()) {
      const std::string& error = reshaped.error().message();
      plugins_section->log_error(error);
      ctx.run_report.add_section(read_section.snapshot());
      ctx.run_report.add_section(transform_section.snapshot());
      ctx.run_report.add_section(plugins_section->snapshot());
      fail_sheet(ctx, c, sheet_index, error);
      return;
    }
    frame = std::move(reshaped).value();
  }

  ReportHandle write_section = read_section.child_report("write");
  const std::optional<uint64_t>& max_read_rows =
      options_or_defaults(ctx.options).read.sheets.for_sheet(sheet_index).max_read_rows;
  // The limit is applied after the transform and the plugins, so it counts rows of the finished
  // sheet, not rows read from the workbook. The frame's row count must be taken again after this
  // step, as the log line below does.
  frame = truncate_to_max_read_rows(std::move(frame),
                                    max_read_rows ? std::optional<size_t>(static_cast<size_t>(*max_read_rows))
                                                  : std::nullopt,
                                    write_section);
  write_section.log(LogLevel::Info,
                    fmt::format("Submitting sheet {} to writer pool, rows: {}", sheet_index, frame.num_rows()));

  const auto submit_start = Clock::now();
  // The job takes over the frame and the write section, so neither may be used below this line.
  // That is why no snapshot of the write section is entered here: the report of a successful write
  // comes back in its reply.
  WriteJob job{ctx.reply_sender, std::move(frame), ctx.target.output_dir, ctx.target.is_demo,
               std::move(write_section), sheet_index};
  // While the queue is full, the replies of the jobs ahead are taken in: the writer threads may be
  // waiting to deliver them, and only this thread receives them.
  Status submitted = ctx.pool.submit(std::move(job), ctx.options, [&ctx, &c] { drain_write_replies(ctx, c); });
  // A refused job sends no reply, so fail_sheet has to give its pending place back.
  if (!submitted.ok()) {
    const std::string& error = submitted.error().message();
    ctx.orchestrator.report.log_error(fmt::format("Failed to submit sheet {}: {}", sheet_index, error));
    read_section.log_error(fmt::format("Failed to submit: {}", error));
    ctx.run_report.add_section(read_section.snapshot());
    ctx.run_report.add_section(transform_section.snapshot());
    fail_sheet(ctx, c, sheet_index, fmt::format("Failed to submit to writer pool: {}", error));
    return;
  }
  // The time includes waiting for room in the queue, and with it the handling of replies that were
  // drained meanwhile.
  ctx.orchestrator.report.log(
      LogLevel::Debug, fmt::format("Submitted sheet {} to writer pool in {}", sheet_index, format_duration(since(submit_start))));
  read_section.log(LogLevel::Info, fmt::format("Sheet {} submitted successfully", sheet_index));

  ctx.run_report.add_section(read_section.snapshot());
  ctx.run_report.add_section(transform_section.snapshot());
  if (plugins_section) ctx.run_report.add_section(plugins_section->snapshot());
  // Reached only after a successful submission, when the cached copy of the sheet has served its
  // purpose. The failure paths above return earlier and leave their sheet to the clean-up at the
  // end of the run.
  ctx.reader.evict_sheet(sheet_index);
  // Replies drained during the submission have already lowered this count, so it can be smaller
  // than it was when the sheet came in.
  ctx.orchestrator.report.add_stat("queue_size", static_cast<double>(c.pending_writes));
  // One progress line for every tenth package, at 10, 20 and so on. Packages whose transform
  // failed return earlier, so a failing tenth package logs no line.
  if (c.processed % 10 == 0) {
    ctx.orchestrator.report.log(LogLevel::Info, fmt::format("Progress: {}/{} sheets, {} errors, queue: {} ", c.processed,
                                                            ctx.sheet_count, c.errors, c.pending_writes));
  }
}

// A sheet that was not read never held a pending write, so this does not go through fail_sheet. It
// raises read_failures rather than processed; count_undelivered_sheets adds the two to learn how
// many sheets arrived.
void handle_read_failure(SheetLoopContext& ctx, SheetLoopCounters& c, const SheetReadFailure& failure) {
  ++c.read_failures;
  ++c.errors;
  c.error_summaries.push_back(fmt::format("лист {}: {}", failure.sheet_index, failure.error));
  log_sheet_error(ctx, fmt::format("Sheet {} read error: {} ", failure.sheet_index, failure.error));
}

}  // namespace

// Settles one submitted sheet. It is called from the loop, from the draining during a submission
// and, with late set, from wait_for_late_writes. A late failure still counts and reaches the run
// report, but adds no summary: run_outcome quotes summaries only when no sheet was processed,
// which cannot be so once a write was submitted.
void handle_write_reply(SheetLoopContext& ctx, SheetLoopCounters& c, WriteReply reply, bool late) {
  if (c.pending_writes > 0) --c.pending_writes;
  if (reply.ok()) {
    // A successful reply must carry its report, as it is dereferenced without a test.
    ctx.run_report.add_section(std::move(*reply.report));
    return;
  }
  ++c.errors;
  ++c.write_failures;
  const std::string text = fmt::format("Sheet {} write error: {} ", reply.sheet_index, reply.error);
  if (late) {
    ctx.run_report.add_error(text);
    return;
  }
  c.error_summaries.push_back(fmt::format("лист {}: {}", reply.sheet_index, reply.error));
  log_sheet_error(ctx, text);
}

// Runs on one thread, which alone changes the counters, so they need no lock. Each round waits for
// a read result, a write reply or the next tick, and handles one of them. The loop ends when the
// result channel closes; writes may then still be pending, and the caller collects them with
// wait_for_late_writes.
SheetLoopCounters run_sheet_loop(SheetLoopContext& ctx) {
  SheetLoopCounters c;
  Ticker ticker(ctx.tick);
  while (true) {
    // Checked in every round, not only after an idle wait, so the waiting line also appears while
    // messages keep coming in.
    if (ticker.due()) {
      ticker.advance();
      if (c.pending_writes > 0) {
        ctx.orchestrator.report.log(LogLevel::Debug, fmt::format("Waiting: {} pending writes, queue size: {} ",
                                                                 c.pending_writes, ctx.pool.queue_capacity()));
      }
    }
    // The answer is the position of the ready channel in this argument list: 0 for the results, 1
    // for the write replies, nothing when the deadline passed first. Changing the order of the
    // arguments would break the test for 1 below.
    const auto ready = select_ready(ticker.deadline(), ctx.results, ctx.write_replies);
    if (!ready) continue;  // a tick
    if (*ready == 1) {
      auto reply = ctx.write_replies.try_recv();
      if (reply.ok()) handle_write_reply(ctx, c, std::move(*reply.value));
      continue;
    }
    auto result = ctx.results.try_recv();
    // The only regular way out. The channel closes once the control thread and all reader workers
    // have ended, so no further sheet can arrive.
    if (result.status == RecvStatus::Closed) {
      ctx.orchestrator.report.log(LogLevel::Info,
                                  fmt::format("Reader channel closed. Processed: {}, Errors: {}, Pending writes: {} ",
                                              c.processed, c.errors, c.pending_writes));
      return c;
    }
    // Ready does not guarantee a message, so an empty receive simply goes back to waiting.
    if (!result.ok()) continue;
    diag::trace(kTarget, "[PROCESS_EXCEL] result received ({} processed so far)", c.processed);
    if (auto* failure = std::get_if<SheetReadFailure>(&*result.value)) {
      handle_read_failure(ctx, c, *failure);
    } else {
      // A result is either a failure or a package, so std::get cannot throw here. The package is
      // moved to avoid copying the sheet's frame.
      handle_package(ctx, c, std::get<SheetPackage>(std::move(*result.value)));
    }
  }
}

// Quotes at most three sheets to keep the message short. With five summaries the first three are
// joined by "; " and the ending speaks of 2 more sheets with errors; with three or fewer there is
// no such ending.
std::string no_sheets_error_message(const std::vector<std::string>& error_summaries) {
  if (error_summaries.empty()) return "No sheets were successfully processed";
  std::string joined;
  for (size_t i = 0; i < error_summaries.size() && i < 3; ++i) {
    if (i > 0) joined += "; ";
    joined += trim_unicode(error_summaries[i]);
  }
  std::string text = fmt::format("No sheets were successfully processed: {}", joined);
  if (error_summaries.size() > 3) text += fmt::format(" (и ещё {} лист(ов) с ошибками)", error_summaries.size() - 3);
  return text;
}

std::string ColumnSummary::display() const { return fmt::format("Col[{}]: '{}' ({} rows, {} empty)", index, name, rows, empty); }

namespace {

// ---- Phases of process_excel_with, in order --------------------------------------------------------

// The input file's bytes; a missing, empty or unreadable file is an error, logged to file_processor.
Result<SharedBytes> load_input(const std::string& input_path, const ReportHandle& file_processor) {
  std::error_code ec;
  // The form with an error code does not throw; a missing file is reported through ec like any
  // other access error.
  const auto size = std::filesystem::file_size(input_path, ec);
  if (ec) {
    std::string text = fmt::format("File access error: {} ", ec.message());
    file_processor.log_error(text);
    return Error(std::move(text));
  }
  if (size == 0) {
    file_processor.log_error("Input file is empty");
    return Error("Input file is empty");
  }
  int err = 0;
  SharedBytes bytes = read_input_file(input_path, err, run_parallelism());
  if (!bytes) return Error(std::strerror(err));
  // Checked again because the file may have been emptied between the size query and the read.
  if (bytes->empty()) {
    file_processor.log_error("Read zero bytes from file");
    return Error("Read zero bytes from file");
  }
  return bytes;
}

// The run's transformer, from the job's transform options.
Transformer make_transformer(const Orchestrator& orchestrator) {
  // Built once per run and then used for every sheet, so settings that differ between sheets have
  // to be resolved at the time of each transform.
  return Transformer::from_options(options_or_defaults(orchestrator.options).transform);
}

// Where the sheets are written: the output directory, or a staging directory that is packed into
// result.zip once every write is done.
struct WritePlan {
  SheetWriteTarget target;
  bool staged = false;
  std::filesystem::path staging_root;
};

Result<WritePlan> plan_write_target(const Orchestrator& orchestrator, const std::string& output_dir) {
  WritePlan plan;
  // Direct output overrules every zip mode. Otherwise Always stages each run, and Auto does so
  // only when the output directory lies on a network file system.
  plan.staged = !orchestrator.direct_output &&
                (orchestrator.zip_mode == ZipResultMode::Always ||
                 (orchestrator.zip_mode == ZipResultMode::Auto && is_network_filesystem(output_dir)));
  plan.staging_root = staging_path_for(orchestrator.staging_dir, output_dir);
  plan.target = SheetWriteTarget{output_dir, orchestrator.is_demo};
  if (plan.staged) {
    const std::filesystem::path staging_data = plan.staging_root / "data";
    std::error_code ec;
    // A folder that already exists is not an error here. The name "data" must match the folder
    // that pack_result_zip reads.
    std::filesystem::create_directories(staging_data, ec);
    if (ec) return Error(fmt::format("PERF-0009: staging create failed: {}", ec.message()));
    // From here on the writer threads write into the staging folder, while the caller still passes
    // the real output directory to pack_result_zip.
    plan.target.output_dir = staging_data.string();
  }
  return plan;
}

// Starts the reader threads and enters the file-load section; on failure the reader's sections are
// entered and its cache cleared.
Result<ReaderOrchestrator::Started> start_readers(ReaderOrchestrator& reader, const std::string& input_path, CoreReport& run_report,
                                const ReportHandle& file_processor, const ReportHandle& orch) {
  auto started = reader.read_all_sheets(input_path);
  if (!started.ok()) {
    const std::string text = fmt::format("Failed to start reading: {} ", started.error().message());
    file_processor.log_error(text);
    orch.log_error(text);
    // The report of the file load is entered on failure too, as it may show how far the load got.
    if (reader.file_load_report()) run_report.add_section(std::move(*reader.file_load_report()));
    if (reader.last_section()) run_report.add_section(reader.last_section()->snapshot());
    reader.clear_shared_cache();
    return started.error();
  }
  if (reader.file_load_report()) {
    run_report.add_section(std::move(*reader.file_load_report()));
    // Moving the report out leaves the optional filled with a moved-from value. The reset marks it
    // as gone, so it cannot be entered a second time.
    reader.file_load_report().reset();
  }
  return std::move(started).value();
}

// A sheet position that produced no result at all (a reader thread ended abnormally between read and
// send) must not pass for a converted sheet.
void count_undelivered_sheets(SheetLoopCounters& c, size_t sheet_count, CoreReport& run_report,
                              const ReportHandle& file_processor) {
  // With 5 sheets, 3 packages and 1 read failure, 4 were delivered and 1 is added to the errors. A
  // package counts as delivered even when its transform failed, because that error is already
  // counted.
  const size_t delivered = c.processed + c.read_failures;
  if (delivered >= sheet_count) return;
  const size_t missing = sheet_count - delivered;
  c.errors += missing;
  const std::string text = fmt::format("{} sheet(s) were not delivered by the reader threads ", missing);
  file_processor.log_error(text);
  run_report.add_error(text);
}

// Takes in the write replies still outstanding after the loop, for at most the late-write limit.
void wait_for_late_writes(SheetLoopContext& ctx, SheetLoopCounters& c, const PipelineLimits& limits) {
  const auto late_start = Clock::now();
  Ticker ticker(limits.tick);
  while (c.pending_writes > 0) {
    // The limit is tested before each wait, and a wait ends at the next tick at the latest, so the
    // limit is overrun by about one tick at most.
    if (Clock::now() - late_start >= limits.late_writes) break;
    const auto ready = select_ready(ticker.deadline(), ctx.write_replies);
    if (!ready) {
      // Without this step the deadline would stay in the past and the loop would spin instead of
      // waiting.
      ticker.advance();
      continue;
    }
    auto reply = ctx.write_replies.try_recv();
    if (reply.status == RecvStatus::Closed) break;
    if (reply.ok()) handle_write_reply(ctx, c, std::move(*reply.value), /*late=*/true);
  }
  // What is left stays in pending_writes, which run_outcome turns into an error; here it is only a
  // warning.
  if (c.pending_writes > 0) {
    ctx.file_processor.warn(fmt::format("Write timeout with {} pending jobs ", c.pending_writes));
  }
}

// The run's figures and its result: failed when no sheet got through, when a write failed, or when a
// write is still running (its file may be missing or partial).
Status run_outcome(const SheetLoopCounters& c, std::chrono::nanoseconds total, const ReportHandle& orch,
                   const ReportHandle& file_processor) {
  // Errors also include sheets that never became a package, so they can exceed processed. With 1
  // processed and 2 errors the result is 0 instead of an unsigned wrap-around.
  const size_t success = c.processed > c.errors ? c.processed - c.errors : 0;
  orch.add_stat("total_processing_time_ms", std::chrono::duration<double, std::milli>(total).count());
  orch.add_stat("sheets_total", static_cast<double>(c.processed));
  orch.add_stat("sheets_success", static_cast<double>(success));
  orch.add_stat("sheets_error", static_cast<double>(c.errors));
  orch.log(LogLevel::Info, fmt::format("Excel processing complete in {} | Sheets: {}/{} ({} errors) ",
                                       format_duration(total), success, c.processed, c.errors));

  // The order of the tests decides which error is returned: no processed sheet first, then failed
  // writes, then unfinished ones. Only the first one that applies is logged and returned.
  if (c.processed == 0 && c.errors > 0) {
    std::string text = no_sheets_error_message(c.error_summaries);
    file_processor.log_error(text);
    return Error(std::move(text));
  }
  if (c.write_failures > 0) {
    file_processor.log_error(fmt::format("{} sheet write(s) failed ", c.write_failures));
    return Error(fmt::format("Sheet write failed ({} sheets) — see logs ", c.write_failures));
  }
  if (c.pending_writes > 0) {
    file_processor.log_error(fmt::format("{} sheet write(s) did not finish ", c.pending_writes));
    return Error(fmt::format("Sheet write did not finish ({} sheets) — see logs ", c.pending_writes));
  }
  return Status::success();
}

}  // namespace

Status process_excel(Orchestrator& orchestrator, const std::string& input_path, const std::string& output_dir,
                     CoreReport& run_report, const ReportHandle& file_processor, WriterPool& pool) {
  return process_excel_with(orchestrator, input_path, output_dir, run_report, file_processor, pool, ExcelSetup{});
}

// Runs the phases in a fixed order. The input is loaded and the write target planned before
// threads start; the loop then feeds the writer pool; late replies are collected before packing,
// and the reader is cleaned up before the outcome is judged. The setup carries the time limits and
// the reader's own settings.
Status process_excel_with(Orchestrator& orchestrator, const std::string& input_path, const std::string& output_dir,
                          CoreReport& run_report, const ReportHandle& file_processor, WriterPool& pool,
                          const ExcelSetup& setup) {
  const ReportHandle& orch = orchestrator.report;
  const auto start = Clock::now();
  orch.record_memory("before_excel_processing");
  orch.log(LogLevel::Info, fmt::format("Starting Excel processing: {} ", input_path));

  GW_ASSIGN_OR_RETURN(SharedBytes data, load_input(input_path, file_processor));
  auto created = ReaderOrchestrator::create(input_path, orchestrator.options, data, setup.reader);
  if (!created.ok()) {
    file_processor.log_error(fmt::format("ReaderOrchestrator creation failed: {} ", created.error().message()));
    return created.error();
  }
  std::unique_ptr<ReaderOrchestrator> reader = std::move(created).value();
  const Transformer transformer = make_transformer(orchestrator);
  // Planned before the readers start, so that a failing staging directory returns while there are
  // no reader threads to stop.
  GW_ASSIGN_OR_RETURN(const WritePlan plan, plan_write_target(orchestrator, output_dir));

  auto started = start_readers(*reader, input_path, run_report, file_processor, orch);
  if (!started.ok()) return started.error();
  Receiver<SheetReadResult> results = std::move(started->results);
  ReaderControlHandle control = std::move(started->control);
  // Drops this function's share of the input bytes, so they can be freed as soon as the reader no
  // longer holds them.
  data.reset();
  orch.record_memory("after_cache_population");

  const size_t n = reader->sheet_ids().size();
  if (n == 0) {
    file_processor.warn("No sheets to process (check sheet_ids config) ");
    orch.warn("No sheets to process (check sheet_ids config) ");
    // The receiver goes first, so that no reader waits to send while the clean-up waits for the
    // control thread.
    results.reset();
    (void)reader->cleanup_with_timeout(std::move(control), setup.limits.cleanup_no_sheets);
    return Status::success();
  }
  orch.log(LogLevel::Info,
           fmt::format("Processing {} sheets from cache (engine: {}) ", n, reader->engine().name()));

  // Every submitted sheet gets exactly one reply, so a reply channel with room for every sheet never
  // makes a writer thread wait for this thread. A channel only as large as the job queue would: the
  // writer waits to deliver while this thread waits for queue room, and neither moves. Replies are
  // small (a report section each). The loop also drains replies while a submission waits.
  auto [reply_sender, write_replies] = make_channel<WriteReply>(std::max(pool.queue_capacity(), n));

  // The values are matched by position, so they must follow the order in which the context expects
  // them.
  SheetLoopContext ctx{results,      write_replies, reply_sender, run_report,     orchestrator,
                       transformer,  pool,          plan.target,  orchestrator.options, *reader,
                       file_processor, n,           setup.limits.tick};
  SheetLoopCounters c;
  // If the loop throws, c keeps its initial zeros, since the assignment never happens; the handler
  // therefore does not use the counters.
  try {
    c = run_sheet_loop(ctx);
  } catch (...) {
    // The exception can only be fetched inside the handler, where it is still the current one.
    const std::string why = diag::panic_message(std::current_exception());
    const std::string text = fmt::format("PANIC in processing loop: {} ", why);
    file_processor.log_error(text);
    orch.log_error(text);
    run_report.add_error(fmt::format("Critical panic during processing: {} ", why));
    results.reset();  // reader workers waiting to send give up
    (void)reader->cleanup_with_timeout(std::move(control), setup.limits.cleanup_after_panic);
    return Error("Critical panic during Excel processing");
  }
  // Valid only after the loop has ended, when no sheet can arrive any more. It comes before the
  // packing so that its error is part of the report in the archive.
  count_undelivered_sheets(c, n, run_report, file_processor);
  // Must come before the packing, which takes the files present in the staging folder: a file gets
  // its final name only when its write is committed. The reports of late writes also reach the run
  // report this way.
  wait_for_late_writes(ctx, c, setup.limits);

  if (plan.staged) {
    // The report is written into the archive as it stands here, so sections entered further down
    // are not in it.
    Status packed = pack_result_zip(plan.staging_root, output_dir, run_report);
    if (!packed.ok()) return Error(fmt::format("PERF-0009: zip packaging failed: {}", packed.error().message()));
  }

  orch.record_memory("before_cleanup");
  // As in the case without sheets, the receiver is released before the clean-up waits for the
  // control thread.
  results.reset();
  Status cleaned = reader->cleanup_with_timeout(std::move(control), setup.limits.cleanup);
  if (cleaned.ok()) {
    orch.info("Reader cleanup completed: shared cache cleared");
  } else {
    // A failed clean-up does not change the result of the run, because the sheets are already
    // written by now.
    file_processor.warn(fmt::format("Cleanup warning: {} ", cleaned.error().message()));
  }
  orch.record_memory("after_cleanup");

  // Judged last, so that a run with failed writes has also gone through the clean-up before it
  // returns its error.
  GW_RETURN_IF_ERROR(run_outcome(c, since(start), orch, file_processor));
  if (reader->last_section()) run_report.add_section(reader->last_section()->snapshot());
  reader.reset();
  return Status::success();
}

}  // namespace gw
