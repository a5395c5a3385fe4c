// Orchestrator construction, staging settings, `run`, and the helpers shared with the sheet pipeline.
#include "pipeline/orchestrator.h"

#include <sys/vfs.h>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace gw {

// Prepares the record for one conversion, runs it between log lines and memory probes, and
// supplies helpers for row limits, staging paths and file-system tests. create turns null options
// into parsed defaults and does not fail on bad plugins: it stores the message, and process_file
// later returns it as an error. configure_staging belongs between create and run, when the default
// staging settings do not suit. The helpers are free functions that touch no state of the record.
Orchestrator Orchestrator::create(JobOptionsPtr options, Result<std::vector<plugins::PluginSpec>> plugins) {
  Orchestrator o;
  if (!options) options = std::make_shared<const JobOptions>(parse_job_options(nullptr));
  o.is_demo = options->read.is_demo;
  o.options = std::move(options);
  if (plugins.ok()) {
    o.plugins = std::move(plugins).value();
  } else {
    o.plugins_error = plugins.error().message();
  }
  return o;
}

void Orchestrator::configure_staging(ZipResultMode mode, std::optional<std::string_view> staging) {
  zip_mode = mode;
  if (staging && !staging->empty()) staging_dir = std::string(*staging);
}

Status Orchestrator::run(const std::string& input_path, const std::string& output_dir, CoreReport& run_report) {
  report.log(LogLevel::Info, fmt::format("Processing file: {}, output: {}", input_path, output_dir));
  report.record_memory("before_orchestrator");
  const auto start = std::chrono::steady_clock::now();
  Status result = process_file(input_path, output_dir, run_report, nullptr);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Logged whatever Status came back: the line says that process_file returned and how long it
  // took, while success or failure is told by the returned result.
  report.log(LogLevel::Info, fmt::format("Processing complete in {}", format_duration(elapsed)));
  report.record_memory("after_orchestrator");
  return result;
}

DataFrame truncate_to_max_read_rows(DataFrame frame, std::optional<size_t> max_read_rows, const ReportHandle& section) {
  // With a limit of 100, a 100-row frame passes through unlogged and a 101-row frame is logged and
  // cut.
  if (!max_read_rows || frame.num_rows() <= *max_read_rows) return frame;
  section.log(LogLevel::Info,
              fmt::format("read.max_read_rows={}: вывод обрезан с {} до {} строк                  "
                          "(типы колонок и разбор значений определены по полным данным)",
                          *max_read_rows, frame.num_rows(), *max_read_rows));
  return frame.head(*max_read_rows);
}

std::string read_rows_label(std::optional<size_t> rows) { return rows ? std::to_string(*rows) : "все"; }

std::filesystem::path staging_path_for(std::string_view staging_dir, std::string_view output_dir) {
  while (!output_dir.empty() && output_dir.front() == '/') output_dir.remove_prefix(1);
  while (!output_dir.empty() && output_dir.back() == '/') output_dir.remove_suffix(1);
  std::string flat;
  flat.reserve(output_dir.size());
  size_t i = 0;
  while (i < output_dir.size()) {
    const char c = output_dir[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      flat.push_back(c);
      ++i;
      continue;
    }
    flat.push_back('_');  // one per character, however many bytes it takes
    const size_t n = utf8_sequence_length(output_dir.substr(i));
    // A length of 0 still advances by one byte, so the loop ends. For example, "/out/Дом 1/" is
    // trimmed to "out/Дом 1" and becomes "out", five underscores and "1".
    i += n == 0 ? 1 : n;
  }
  return std::filesystem::path(std::string(staging_dir)) / flat;
}

bool is_network_filesystem_type(int64_t fs_type) {
  // The labels are positive 64-bit values, so a sign-extended 0xFF534D42 would match none of them;
  // callers pass the zero-extended 32-bit pattern.
  switch (fs_type) {
    case 0x6969:      // NFS
    case 0x01021997:  // 9P
    case 0x65735546:  // FUSE
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
      return true;
    default:
      return false;
  }
}

bool is_network_filesystem(std::string_view path) {
  // statfs takes a C string and would stop at the NUL, testing a different path.
  if (path.find('\0') != std::string_view::npos) return false;
  std::filesystem::path p{std::string(path)};
  int64_t fs_type = 0;
  while (true) {
    struct statfs st {};
    if (!p.empty() && ::statfs(p.c_str(), &st) == 0) {
      // f_type is signed on some ABIs; compare its 32-bit pattern.
      fs_type = static_cast<int64_t>(static_cast<uint32_t>(st.f_type));
      break;
    }
    if (!p.has_relative_path() && p.has_root_path()) break;  // the root itself failed
    std::filesystem::path parent = p.parent_path();
    // A relative path with no existing part shrinks to the empty path and stops here; fs_type is
    // then still 0, which counts as not networked.
    if (parent == p || p.empty()) break;
    p = std::move(parent);
  }
  return is_network_filesystem_type(fs_type);
}

}  // namespace gw
