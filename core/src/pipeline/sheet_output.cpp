// write_sheet / write_to_path / write_frame_to_file and the demo rendering.
#include "pipeline/sheet_output.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "formats/writers/output_stream.h"
#include "formats/writers/registry.h"
#include "base/text/utf8.h"
#include "pipeline/orchestrator.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a write cannot make the
// duration negative.
std::chrono::nanoseconds ns_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// The statistics key of a writer name: '-' and ' ' become '_', case unchanged.
std::string stat_key(std::string_view writer_name) {
  std::string key(writer_name);
  for (char& c : key) {
    if (c == '-' || c == ' ') c = '_';
  }
  return key;
}

// The figures every serialisation leaves in its section, after the writer returned successfully.
void record_serialisation(const ReportHandle& section, std::string_view writer_name, uint64_t rows,
                          std::chrono::nanoseconds elapsed) {
  // A floating-point count keeps the part below a millisecond: 250 microseconds become 0.25, not
  // 0.
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string key = stat_key(writer_name);
  section.add_stat(fmt::format("{}_time_ms", key), ms);
  // An empty frame, or a time of zero, leaves the time figure alone in the section; a rate would
  // mean nothing there.
  if (ms > 0 && rows > 0) {
    const uint64_t rps = rows_per_second(rows, ms);
    section.add_stat(fmt::format("{}_rows_sec", key), static_cast<double>(rps));
    // The level is tested first so that the text is not formatted when debug lines are off.
    if (log_level_enabled(LogLevel::Debug)) {
      section.log(LogLevel::Debug,
                  fmt::format("[PERF] {}: {} rows in {} ({} rows/sec)", writer_name, rows, format_duration(elapsed), rps));
    }
  }
  section.log_last_stage_throughput("Export");
}

}  // namespace

std::string sheet_output_format(const WriteOptions* options, uint64_t sheet_index) {
  if (options != nullptr) {
    // The result may still be an alias or an unknown name. write_sheet and write_to_path look it
    // up with find_writer themselves.
    if (auto f = options->format_for_sheet(sheet_index)) return *f;
  }
  return std::string(kDefaultOutputFormat);
}

Status write_sheet(const WriteOptions* options, const DataFrame& frame, const std::string& output_dir,
                   uint64_t sheet_index, const ReportHandle& section) {
  const std::string format = sheet_output_format(options, sheet_index);
  const auto known = find_writer(format);
  // An unknown format is carried on under the name it was given, so that write_frame_to_file can
  // refuse it by that name before a file is created.
  const std::string canonical = known ? std::string(*known) : format;
  // Sheet 3 in canonical format "csv" becomes sheet_3.csv inside the output directory. Index and
  // canonical name together make the file name, so two sheets of one run cannot share a file.
  const std::string path =
      (std::filesystem::path(output_dir) / fmt::format("sheet_{}.{}", sheet_index, canonical)).string();
  // The refused path is quoted with its invalid bytes replaced, which keeps the error text itself
  // valid UTF-8.
  if (!is_valid_utf8(path)) return Error(fmt::format("Invalid output path: {}", utf8_lossy(path)));

  section.log(LogLevel::Info, fmt::format("Writing sheet {} as format: {}", sheet_index, canonical));
  section.add_stat("sheet_idx", static_cast<double>(sheet_index));
  section.add_stat("input_rows", static_cast<double>(frame.num_rows()));
  return write_frame_to_file(options, frame, path, canonical, section);
}

Status write_to_path(const WriteOptions* options, const DataFrame& frame, const std::string& path,
                     const ReportHandle& section) {
  // Only the job-wide format counts here, since there is no sheet index to look up a sheet's own
  // format with. Null options and an unset format both end at the default.
  std::string format = (options != nullptr ? options->format : std::nullopt).value_or(std::string(kDefaultOutputFormat));
  const auto known = find_writer(format);
  // The lookup result is dereferenced on the next line, so an unknown name has to leave here.
  if (!known) return Error(fmt::format("Format {} not supported", format));
  return write_frame_to_file(options, frame, path, *known, section);
}

Status write_frame_to_file(const WriteOptions* options, const DataFrame& frame, const std::string& path,
                           std::string_view writer_name, const ReportHandle& section, WriterLookup lookup) {
  StageTimer total(section, "Write:Total");
  section.log(LogLevel::Info, fmt::format("Starting file write: {}, format: {}, compression: {}", path, writer_name, "none"));

  // The writer is found before anything is created: an unknown format leaves no file behind.
  const FormatWriter* writer = lookup(writer_name);
  if (writer == nullptr) return Error(fmt::format("Format {} not supported", writer_name));

  // Parent directories are created here; the document goes to a temporary name beside the target.
  auto file = AtomicFileOutput::create(path, FileOutputStream::kDefaultBuffer);
  if (!file.ok()) return file.error();

  // This clock starts once the temporary file is open and is read after the commit. write_time_ms
  // therefore covers serialising, flushing and renaming, but not the creation of directories.
  const auto write_start = Clock::now();
  const uint64_t rows = frame.num_rows();
  {
    const auto ser_start = Clock::now();
    StageTimer serialising(section, fmt::format("Serializing to {}", writer_name));
    // The target's folder is handed to the writer through the context. It is empty when the path
    // is a bare file name.
    const std::string dir = std::filesystem::path(path).parent_path().string();
    const WriteContext context{section, options, dir};
    // A writer error returns before the commit, so a file already standing at the target path is
    // not replaced.
    GW_RETURN_IF_ERROR(writer->write(frame, file->stream(), context));
    record_serialisation(section, writer_name, rows, ns_since(ser_start));
    // Finished before the commit, so that flushing and renaming do not count as serialising.
    serialising.finish();
  }

  // Flush, close and rename into place; a failure removes the temporary file.
  GW_RETURN_IF_ERROR(file->commit());

  const auto elapsed = ns_since(write_start);
  struct stat st {};
  // The size is taken from the renamed file. If it cannot be read, only the size figures are left
  // out and the write still counts as successful. For example, 3145728 bytes are logged as 3.00
  // MB.
  if (::stat(path.c_str(), &st) == 0) {
    const double mb = static_cast<double>(st.st_size) / 1024.0 / 1024.0;
    section.add_stat("file_size_mb", mb);
    section.log(LogLevel::Info, fmt::format("📁 File size: {:.2f} MB", mb));
  }
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  section.add_stat("write_time_ms", ms);
  if (ms > 0 && rows > 0) {
    const uint64_t rps = rows_per_second(rows, ms);
    section.add_stat("rows_per_sec", static_cast<double>(rps));
    section.log(LogLevel::Info, fmt::format("[PERF] Write: {} rows in {} ({} rows/sec)", rows, format_duration(elapsed), rps));
  }
  return Status::success();
}

Result<Json> generate_demo_outputs(const WriteOptions* options, const DataFrame& frame, const ReportHandle& section,
                                   WriterLookup lookup) {
  // It is all or nothing: the first format without a writer, or whose writer fails, ends the call
  // with an error and the texts rendered so far are dropped.
  const uint64_t rows = frame.num_rows();
  section.log(LogLevel::Info, fmt::format("Demo mode: generating all formats ({} rows)", rows));
  Json outputs = Json::object();
  std::string summary;
  for (std::string_view format : kDemoFormats) {
    // Two clocks run per format: this one also covers taking the text out and checking it, while
    // ser_start leaves those steps out.
    const auto start = Clock::now();
    StringSink buffer;
    const auto ser_start = Clock::now();
    StageTimer serialising(section, fmt::format("Serializing to {}", format));
    const FormatWriter* writer = lookup(format);
    if (writer == nullptr) return Error(fmt::format("Format {} not supported", format));
    // No folder is given, unlike in write_frame_to_file, because the output goes to memory.
    const WriteContext context{section, options};
    GW_RETURN_IF_ERROR(writer->write(frame, buffer, context));
    record_serialisation(section, format, rows, ns_since(ser_start));
    serialising.finish();

    std::string text = std::move(buffer).take();
    // Json strings have to be valid UTF-8, so other output is replaced by an empty text. The
    // format keeps its member in the result and shows up as 0.00KB in the summary.
    if (!is_valid_utf8(text)) text.clear();
    const auto elapsed = ns_since(start);
    const double kb = static_cast<double>(text.size()) / 1024.0;
    if (log_level_enabled(LogLevel::Debug)) {
      section.log(LogLevel::Debug, fmt::format("Generated {}: {:.2f}KB, {} chars, {}", format, kb, text.size(),
                                               format_duration(elapsed)));
    }
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}: {:.2f}KB in {}", format, kb, format_duration(elapsed));
    // The text is moved away last, because the size figures above still read it.
    outputs[std::string(format)] = std::move(text);
  }
  section.log(LogLevel::Info, fmt::format("Demo complete: {}", summary));
  return outputs;
}

}  // namespace gw
