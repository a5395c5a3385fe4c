/*
 * Takes one uploaded file through a demo conversion and builds the JSON answer. A request first
 * gets a conversion slot, then its file name, options and declared length are checked before the
 * body is saved in a work directory. The saved file is unpacked if compressed, compared with its
 * format and handed to the core, whose report feeds both the answer and the request-log row. The
 * read format ties these steps together: it may stay empty until an archive is unpacked, and it
 * must be settled before the configuration is serialised for the core.
 */
#include "web/demo_convert.h"


#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/text/strings.h"
#include "convert/core_bridge.h"
#include "convert/in_process_run.h"
#include "convert/slots.h"
#include "intake/content_check.h"
#include "intake/decompress.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "intake/work_dir.h"
#include "jobopts/job_config.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "housekeeping/in_progress.h"
#include "metrics/metrics.h"
#include "requestlog/anonymizer.h"
#include "requestlog/request_log.h"
#include "util/crypto.h"
#include "util/log.h"

namespace gw::web {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMB = 1048576;

// Shared by the declared-length check and the checks made while saving, so they count and answer
// alike.
http::Response size_refusal(int64_t limit_mb) {
  metrics::rejection_counter("size")++;
  return http::Response::message(413, fmt::format("file size exceeds limit {} MB", limit_mb));
}

// Invalid UTF-8 is replaced in the output; the default handler would throw on it.
std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A missing or non-numeric member reads as 0, so a report without timing figures still gives an
// answer.
double number_or0(const Json& report, const char* key) {
  if (!report.is_object()) return 0;
  auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Every other member's value sorted by key, as the answer's objects are.
nlohmann::json sorted_copy(const Json& j) { return nlohmann::json::parse(dump_json(j), nullptr, false); }

std::string extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  // A separator after the last dot means the dot belongs to a directory: "a.b/file" has no
  // extension, while "Data.XLSX" gives ".xlsx" and "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

jobopts::FullJobConfig builtin_demo_config(bool archive) {
  jobopts::FullJobConfig c;
  // For an archive the format stays empty, which later tells convert_demo to take it from the
  // unpacked file.
  if (!archive) c.read.format = "xlsx";
  c.read.sheet_ids = std::vector<int64_t>{0};
  c.write.format = "json";
  return c;
}

// Runs after validation and on the built-in options too, so the client's options cannot switch
// demo mode off or lift the row limit.
void apply_demo_overrides(jobopts::FullJobConfig& c, const std::string& ext) {
  c.job.mode = "demo";
  c.read.is_demo = true;
  // Values outside 1 to 100 become 20, not the nearest bound: 0 and 101 both give 20, while 100
  // stays.
  if (c.read.max_read_rows < 1 || c.read.max_read_rows > 100) c.read.max_read_rows = 20;
  if (c.write.format.empty()) c.write.format = "json";
  // The extension only fills a gap; a compression named in the options wins.
  if ((ext == ".zip" || ext == ".gz" || ext == ".gzip") && str::trimmed(c.input.compression).empty()) {
    c.input.compression = ext == ".zip" ? "zip" : "gzip";
  }
  // Must follow the compression step above. Otherwise an archive without a named format would be
  // marked xlsx here and the format found on unpacking would be ignored.
  if (c.read.format.empty() && jobopts::archive_compression_ext(c.input.compression).empty()) c.read.format = "xlsx";
}

http::Response convert_demo(const WebDeps& s, http::Request& req) {
  // 1. A conversion slot, shared with the convert endpoint.
  if (!s.slots) return http::Response::message(500, "Internal Server Error");
  convert::SlotRequest slot = convert::acquire_conversion_slot(req, *s.slots);
  if (slot.refusal) return *slot.refusal;

  // 2–4. Request id, file name, extension.
  std::string rid = req.response_headers.value("X-Request-Id");
  std::string file_name = req.header("X-File-Name");
  // Without the header a default name supplies the extension that the check below requires. A name
  // that is present but has no extension is refused.
  if (file_name.empty()) file_name = "demo.xlsx";
  std::string ext = extension_of(file_name);
  bool archive = ext == ".zip" || ext == ".gz" || ext == ".gzip";
  if (ext.empty() || (!archive && !intake::is_allowed_demo_format(ext))) {
    metrics::rejection_counter("file_type")++;
    intake::drain_body_before_reject(req);
    return http::Response::error(400, "unsupported file format: " + ext);
  }

  // 5–7. Options: the client's, validated, or the built-in ones; then the demo overrides.
  // Sweeps of the temporary root pass over this request's spool files and work directory.
  housekeeping::RequestLease lease = housekeeping::hold_request(rid);
  // An invalid request id is replaced by a random UUID, or by "demo" if the random source fails.
  intake::RequestIntake intake(req, intake::is_valid_request_id(rid) ? rid : crypto::uuid_v4().value_or("demo"),
                              s.settings.intake.temp_root);
  std::string options = intake::with_input_file_name(intake.job_options(), file_name);
  jobopts::FullJobConfig cfg;
  if (str::is_blank(options) || jobopts::blank_job_options(options)) {
    cfg = builtin_demo_config(archive);
  } else {
    jobopts::ConfigOutcome parsed = jobopts::parse_and_validate_config(options, s.settings.validation);
    if (!parsed.ok()) {
      intake::drain_body_before_reject(req);
      return http::Response::error(400, parsed.error->msg);
    }
    cfg = std::move(parsed.config);
  }
  apply_demo_overrides(cfg, ext);

  // 8. The declared length.
  const int64_t limit_mb = s.settings.demo_max_file_size_mb;
  if (auto refusal = check_agent_file_size(req, limit_mb)) return *refusal;

  // 9. Work directory, removed on every path from here on.
  auto dir = intake::WorkDir::create(s.settings.intake, rid, intake::WorkDir::Removal::kAlways, "demo");
  if (!dir.ok()) return http::Response::error(500, "FS error");
  const intake::WorkDir work_dir = std::move(*dir);
  const std::string& work = work_dir.dir();
  const std::string& out = work_dir.out();
  const std::string& data = work_dir.data();

  // 10–11. Save the body; a body without a declared length is cut one byte past the limit (no
  // point in storing megabytes that will be refused).
  std::string fmt_saved = cfg.read.format;
  // The format is empty here only if the compression has an extension of its own, because
  // apply_demo_overrides fills in xlsx otherwise. The saved name therefore always gets a suffix.
  if (fmt_saved.empty()) fmt_saved = jobopts::archive_compression_ext(cfg.input.compression);
  std::string saved = work + "/input." + fmt_saved;
  auto limited = std::make_shared<http::LimitedBodyReader>(req.body, static_cast<uint64_t>(limit_mb * kMB));
  // The wrapper has to be in place before the save. The local pointer is kept to ask afterwards
  // whether the limit was hit.
  req.body = limited;
  Status save = intake.save_body_to_disk(saved);
  // Asked before the save status, so that a body cut at the limit is answered with 413 even if the
  // cut also made the save fail.
  if (limited->tripped()) return size_refusal(limit_mb);
  if (!save.ok()) {
    // A full disk (or a file-size limit) is named, as the convert endpoint names it; other causes
    // would show server paths and stay the bare text.
    const std::string& why = save.error().message();
    // The cause is recognised by the system's own text for the errno, so the save's message must
    // go on containing that text.
    bool storage = why.find(std::strerror(ENOSPC)) != std::string::npos ||
                   why.find(std::strerror(EFBIG)) != std::string::npos ||
                   why.find(std::strerror(EDQUOT)) != std::string::npos;
    return http::Response::error(500, storage ? "save error: " + why : std::string("save error"));
  }
  // Measures the file as written, where the reader above counted the body as it was read.
  if (intake::file_size_bytes_of(saved) > limit_mb * kMB) return size_refusal(limit_mb);

  // 12. Archives are unpacked in place.
  if (!jobopts::archive_compression_ext(cfg.input.compression).empty()) {
    intake::DecompressOutcome un =
        intake::decompress_input(intake::decompress_limits(s.settings.intake), saved, cfg.input.compression, file_name);
    // Failing to store the unpacked data is the server's trouble: it gives 500 and no rejection
    // count. The failures below are put down to the upload and are counted.
    if (!un.ok() && un.error->not_stored) return http::Response::error(500, "save error: " + un.error->msg);
    if (!un.ok()) {
      metrics::rejection_counter(un.error->too_large ? "size" : "decompression")++;
      return http::Response::error(un.error->too_large ? 413 : 400, un.error->msg);
    }
    // A format named in the options is kept; only an empty one is taken from the unpacked file.
    if (cfg.read.format.empty()) {
      if (un.format.empty()) {
        metrics::rejection_counter("decompression")++;
        return http::Response::error(
            400, "архив распакован, но формат вложения не поддержан (допустимые: " + str::join(jobopts::read_formats(), ", ") + ")");
      }
      // The name, the path and both format variables change together, since the content check and
      // the core run use them. An "input.zip" that held a workbook becomes "input.xlsx".
      std::string moved = work + "/input." + un.format;
      if (::rename(saved.c_str(), moved.c_str()) != 0) return http::Response::error(500, "save error");
      saved = moved;
      cfg.read.format = un.format;
      fmt_saved = un.format;
    }
  }
  // 13. The content must be what the format says.
  if (auto bad = intake::validate_uploaded_file(s.settings.intake, saved, fmt_saved)) {
    log::printf("[security] {}", bad->msg);
    metrics::rejection_counter(bad->kind == jobopts::ConfigError::Kind::kUnsupportedFileType ? "file_type" : "file_content")++;
    return http::Response::error(400, bad->msg);
  }
  // 14–16. The core run.
  const std::string serialized = jobopts::serialize_job_config(cfg);
  convert::InProcessRun run = convert::run_in_process(
      {"core.convert", {{"mode", std::string("demo")}, {"core.input", saved}, {"core.output", data}}, true, serialized,
       saved, data, out});
  const std::string& report = run.report;
  // A failed run is answered before any attempt to decode its report.
  if (!run.error.empty()) return convert::write_core_error(run.error);
  // 17–20. The answer.
  auto decoded = convert::decode_run_report(report);
  if (!decoded.ok()) {
    // A report past the decoding bound is a size refusal (413), not a fault of ours.
    if (report.size() > convert::kMaxDecodedReportBytes) return convert::write_core_error(decoded.error().message());
    return http::Response::error(500, decoded.error().message());
  }
  // The write format "demo" asks for all renderings, which an empty name stands for; "json" keeps
  // just that one.
  std::string narrow = cfg.write.format == "demo" ? std::string() : cfg.write.format;
  std::string body = demo_answer_text(rid, *decoded, narrow);

  // 21. The request-log row.
  auto [ip, ua] = requestlog::site_log_network_fields(&req);
  requestlog::RequestRow row;
  row.request_id = rid;
  // Taken from the options text and not from cfg, so the demo overrides do not show in the row.
  row.request_config = requestlog::anonymized_request_config_for_storage(options);
  row.message = requestlog::anonymized_for_storage(report);
  auto user = s.current_user(req);
  row.api_token_digest = requestlog::token_digest(requestlog::presented_token(req));
  // A visitor who is not signed in is logged as user 0.
  row.user_id = user.ok() ? user->id : 0;
  row.ip_address = ip;
  row.user_agent = ua;
  row.file_name = requestlog::site_log_file_name(fs::path(saved).filename().string());
  // For an archive this is the unpacked size, as `saved` now names the unpacked file.
  row.file_size_mb = requestlog::size_mb(intake::file_size_bytes_of(saved));
  row.status = "demo";
  requestlog::LogRecord rec = requestlog::request_log_record(row);
  requestlog::enqueue_log(std::move(rec.query), std::move(rec.args));
  return http::Response::text(200, std::move(body), "application/json; charset=UTF-8");
}

}  // namespace

std::optional<http::Response> check_agent_file_size(http::Request& req, int64_t limit_mb) {
  // A limit of 0 or less turns this check off. A missing or zero length passes too, and the size
  // is then checked while saving.
  if (limit_mb <= 0 || !req.content_length || *req.content_length == 0) return std::nullopt;
  // The limit itself is allowed: with 5 MB, 5242880 bytes pass and 5242881 are refused.
  if (*req.content_length <= static_cast<uint64_t>(limit_mb) * kMB) return std::nullopt;
  intake::drain_body_before_reject(req);
  return size_refusal(limit_mb);
}

// The outer object is put together as text because the preview rows must keep their column order,
// which a sorting JSON object would lose. New keys have to be added in ascending order by hand.
std::string demo_answer_text(const std::string& request_id, const Json& report, const std::string& narrow_to) {
  int64_t dwr = 0, rr = 0;
  DemoResult r = extract_demo_result(report, -1, &dwr, &rr);
  Json formats = r.formats;
  // If the wanted rendering is missing, all of them are returned.
  if (!narrow_to.empty() && formats.is_object() && formats.contains(narrow_to)) {
    Json one = Json::object();
    one[narrow_to] = formats[narrow_to];
    formats = one;
  }
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& e : r.logs) {
    if (!e.is_object()) continue;
    auto lv = e.find("level");
    if (lv == e.end() || !lv->is_string() || lv->get<std::string>() != "WARN") continue;
    auto m = e.find("msg");
    // A warning without a message still takes a place in the list, as an empty string; a message
    // that is not a string is shown as its JSON text.
    if (m == e.end()) warnings.push_back("");
    else warnings.push_back(m->is_string() ? m->get<std::string>() : dump_json(*m));
  }
  double start = number_or0(report, "start_time"), end = number_or0(report, "end_time");
  // The floor of 0.1 ms keeps the speed below from dividing by zero when the times are equal or
  // absent. Times of 10.0 and 10.5 give 500 ms, so 50 rows make 100.0 per second.
  double duration = std::max(1000.0 * (end - start), 0.1);
  nlohmann::json meta = {{"start_time", start},
                         {"end_time", end},
                         {"duration_ms", duration},
                         {"rows_processed", r.rows},
                         {"speed", fmt::format("{:.1f} строк/сек", static_cast<double>(r.rows) / (duration / 1000.0))}};
  if (dwr > 0) meta["detect_window_rows"] = dwr;
  if (rr > 0) meta["read_rows"] = rr;
  auto types = demo_column_types(formats, report, r.logs, r.preview);
  // Stays null, not an empty object, when no column types could be worked out.
  nlohmann::json column_types = nullptr;
  if (types) {
    column_types = nlohmann::json::object();
    for (const auto& [k, v] : *types) column_types[k] = v;
  }
  auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string preview = "[";
  for (size_t i = 0; i < r.preview.size(); ++i) {
    if (i) preview += ',';
    // Each row writes its own text, so its members are not reordered.
    preview += r.preview[i].marshal();
  }
  preview += ']';
  std::string out = "{";
  out += "\"column_types\":" + dump(column_types);
  out += ",\"formats\":" + dump(sorted_copy(formats));
  // An empty log list is written as null, not as [].
  out += ",\"logs\":" + (r.logs.empty() ? std::string("null") : dump_json(r.logs));
  out += ",\"meta\":" + dump(meta);
  out += ",\"preview\":" + preview;
  out += ",\"request_id\":" + dump(nlohmann::json(request_id));
  out += ",\"status\":\"success\"";
  out += ",\"warnings\":" + dump(warnings);
  out += "}\n";
  return out;
}

// Turns an exception from any step into a plain 500; its text goes to the log and not to the
// client.
http::Response handle_demo_convert(const WebDeps& deps, http::Request& req) {
  try {
    return convert_demo(deps, req);
  } catch (const std::exception& e) {
    log::printf("Panic in HandleDemoConvert: {}", e.what());
  }
  return http::Response::message(500, "Internal Server Error");
}

}  // namespace gw::web
