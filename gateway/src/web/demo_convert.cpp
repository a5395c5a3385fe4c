#include "web/demo_convert.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "api/anonymizer.h"
#include "api/content_check.h"
#include "api/core_bridge.h"
#include "api/decompress.h"
#include "api/intake.h"
#include "api/job_config.h"
#include "api/job_validate.h"
#include "api/request_log.h"
#include "api/slots.h"
#include "api/text_util.h"
#include "app/limits.h"
#include "app/server.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "util/crypto.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::web {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMB = 1048576;

int64_t demoLimitMB() {
  int64_t v = config::cfg().get_int("app.demo_max_file_size_mb");
  return v < 1 ? 1 : v;
}

http::Response sizeRefusal(int64_t limit_mb) {
  metrics::rejectionCounter("size")++;
  return http::Response::message(413, fmt::format("file size exceeds limit {} MB", limit_mb));
}

std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

double numberOr0(const Json& report, const char* key) {
  if (!report.is_object()) return 0;
  auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Every other member's value sorted by key, as the answer's objects are.
nlohmann::json sortedCopy(const Json& j) { return nlohmann::json::parse(dumpJson(j), nullptr, false); }

// Removes the work directory when the request ends, whatever the answer.
class WorkDirRemoval {
 public:
  explicit WorkDirRemoval(std::string dir) : dir_(std::move(dir)) {}
  ~WorkDirRemoval() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (ec) log::printf("[demo] failed to remove workdir {}: {}", dir_, ec.message());
  }

 private:
  std::string dir_;
};

class SlotHold {
 public:
  explicit SlotHold(api::ConversionSlots& s) : s_(s) { metrics::IncActive(); }
  ~SlotHold() {
    s_.release();
    metrics::DecActive();
  }

 private:
  api::ConversionSlots& s_;
};

std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

api::FullJobConfig builtinDemoConfig(bool archive) {
  api::FullJobConfig c;
  if (!archive) c.read.format = "xlsx";
  c.read.sheet_ids = std::vector<int64_t>{0};
  c.write.format = "json";
  return c;
}

void applyDemoOverrides(api::FullJobConfig& c, const std::string& ext) {
  c.job.mode = "demo";
  c.read.is_demo = true;
  if (c.read.max_read_rows < 1 || c.read.max_read_rows > 100) c.read.max_read_rows = 20;
  if (c.write.format.empty()) c.write.format = "json";
  if ((ext == ".zip" || ext == ".gz" || ext == ".gzip") && str::trimmed(c.input.compression).empty()) {
    c.input.compression = ext == ".zip" ? "zip" : "gzip";
  }
  if (c.read.format.empty() && api::archiveCompressionExt(c.input.compression).empty()) c.read.format = "xlsx";
}

http::Response handleDemoConvert(app::Server& s, http::Request& req) {
  // 1. A conversion slot, shared with the convert endpoint.
  if (!s.Semaphore) return http::Response::message(500, "Internal Server Error");
  if (auto refusal = api::acquireConversionSlot(req, *s.Semaphore)) return *refusal;
  SlotHold slot(*s.Semaphore);

  // 2–4. Request id, file name, extension.
  std::string rid = req.response_headers.value("X-Request-Id");
  std::string file_name = req.header("X-File-Name");
  if (file_name.empty()) file_name = "demo.xlsx";
  std::string ext = extensionOf(file_name);
  bool archive = ext == ".zip" || ext == ".gz" || ext == ".gzip";
  if (ext.empty() || (!archive && !api::isAllowedDemoFormat(ext))) {
    metrics::rejectionCounter("file_type")++;
    app::drainBodyBeforeReject(req);
    return http::Response::error(400, "unsupported file format: " + ext);
  }

  // 5–7. Options: the client's, validated, or the built-in ones; then the demo overrides.
  api::RequestIntake intake(req, api::isValidRequestID(rid) ? rid : crypto::uuid_v4().value_or("demo"));
  std::string options = api::withInputFileName(intake.jobOptions(), file_name);
  api::FullJobConfig cfg;
  if (str::is_blank(options) || api::blankJobOptions(options)) {
    cfg = builtinDemoConfig(archive);
  } else {
    api::ConfigOutcome parsed = api::ParseAndValidateConfig(options);
    if (!parsed.ok()) {
      app::drainBodyBeforeReject(req);
      return http::Response::error(400, parsed.error->msg);
    }
    cfg = std::move(parsed.config);
  }
  applyDemoOverrides(cfg, ext);

  // 8. The declared length.
  const int64_t limit_mb = demoLimitMB();
  if (auto refusal = checkAgentFileSize(req, limit_mb)) return *refusal;

  // 9. Work directory, removed on every path from here on.
  auto dir = api::safeWorkDir(rid);
  if (!dir.ok()) return http::Response::error(500, "FS error");
  const std::string work = *dir;
  const std::string out = work + "/out";
  const std::string data = out + "/data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return http::Response::error(500, "FS error");
  WorkDirRemoval removal(work);
  for (const std::string& d : {work, out, data}) ::chmod(d.c_str(), 0750);

  // 10–11. Save the body; a body without a declared length is cut one byte past the limit (no
  // point in storing megabytes that will be refused).
  std::string fmt_saved = cfg.read.format;
  if (fmt_saved.empty()) fmt_saved = api::archiveCompressionExt(cfg.input.compression);
  std::string saved = work + "/input." + fmt_saved;
  auto limited = std::make_shared<http::LimitedBodyReader>(req.body, static_cast<uint64_t>(limit_mb * kMB));
  req.body = limited;
  Status save = intake.saveBodyToDisk(saved);
  if (limited->tripped()) return sizeRefusal(limit_mb);
  if (!save.ok()) return http::Response::error(500, "save error");
  if (api::fileSizeBytesOf(saved) > limit_mb * kMB) return sizeRefusal(limit_mb);

  // 12. Archives are unpacked in place.
  if (!api::archiveCompressionExt(cfg.input.compression).empty()) {
    api::DecompressOutcome un = api::DecompressInput(saved, cfg.input.compression, file_name);
    if (!un.ok()) {
      metrics::rejectionCounter(un.error->too_large ? "size" : "decompression")++;
      return http::Response::error(un.error->too_large ? 413 : 400, un.error->msg);
    }
    if (cfg.read.format.empty()) {
      if (un.format.empty()) {
        metrics::rejectionCounter("decompression")++;
        return http::Response::error(
            400, "архив распакован, но формат вложения не поддержан (допустимые: " + str::join(api::readFormats(), ", ") + ")");
      }
      std::string moved = work + "/input." + un.format;
      if (::rename(saved.c_str(), moved.c_str()) != 0) return http::Response::error(500, "save error");
      saved = moved;
      cfg.read.format = un.format;
      fmt_saved = un.format;
    }
  }
  // 13. The content must be what the format says.
  if (auto bad = api::validateUploadedFile(saved, fmt_saved)) {
    log::printf("[security] {}", bad->msg);
    metrics::rejectionCounter(bad->kind == api::ConfigError::Kind::kUnsupportedFileType ? "file_type" : "file_content")++;
    return http::Response::error(400, bad->msg);
  }
  // 14–16. The core run.
  const std::string serialized = api::serializeJobConfig(cfg);
  std::string report = api::Convert(serialized, saved, data);
  std::string core_error = api::coreReportError(report);
  if (!core_error.empty() && !api::outputHasData(out)) return api::writeCoreError(core_error);
  // 17–20. The answer.
  Json decoded = Json::parse(report, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) return http::Response::error(500, "invalid report json");
  std::string narrow = cfg.write.format == "demo" ? std::string() : cfg.write.format;
  std::string body = demoAnswerText(rid, decoded, narrow);

  // 21. The request-log row.
  auto [ip, ua] = api::siteLogNetworkFields(&req);
  api::RequestRow row;
  row.request_id = rid;
  row.request_config = api::anonymizedRequestConfigForStorage(options);
  row.message = api::anonymizedForStorage(report);
  auto user = s.getCurrentUser(req);
  row.api_token_digest = api::tokenDigest(api::presentedToken(req));
  row.user_id = user.ok() ? user->id : 0;
  row.ip_address = ip;
  row.user_agent = ua;
  row.file_name = api::siteLogFileName(fs::path(saved).filename().string());
  row.file_size_mb = api::sizeMB(api::fileSizeBytesOf(saved));
  row.status = "demo";
  api::LogRecord rec = api::requestLogRecord(row);
  api::enqueueLog(std::move(rec.query), std::move(rec.args));
  return http::Response::text(200, std::move(body), "application/json; charset=UTF-8");
}

}  // namespace

std::optional<http::Response> checkAgentFileSize(http::Request& req, int64_t limit_mb) {
  if (limit_mb <= 0 || !req.content_length || *req.content_length == 0) return std::nullopt;
  if (*req.content_length <= static_cast<uint64_t>(limit_mb) * kMB) return std::nullopt;
  app::drainBodyBeforeReject(req);
  return sizeRefusal(limit_mb);
}

std::string demoAnswerText(const std::string& request_id, const Json& report, const std::string& narrow_to) {
  int64_t dwr = 0, rr = 0;
  DemoResult r = extractDemoResult(report, -1, &dwr, &rr);
  Json formats = r.formats;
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
    if (m == e.end()) warnings.push_back("");
    else warnings.push_back(m->is_string() ? m->get<std::string>() : dumpJson(*m));
  }
  double start = numberOr0(report, "start_time"), end = numberOr0(report, "end_time");
  double duration = std::max(1000.0 * (end - start), 0.1);
  nlohmann::json meta = {{"start_time", start},
                         {"end_time", end},
                         {"duration_ms", duration},
                         {"rows_processed", r.rows},
                         {"speed", fmt::format("{:.1f} строк/сек", static_cast<double>(r.rows) / (duration / 1000.0))}};
  if (dwr > 0) meta["detect_window_rows"] = dwr;
  if (rr > 0) meta["read_rows"] = rr;
  auto types = demoColumnTypes(formats, report, r.logs, r.preview);
  nlohmann::json column_types = nullptr;
  if (types) {
    column_types = nlohmann::json::object();
    for (const auto& [k, v] : *types) column_types[k] = v;
  }
  auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  std::string preview = "[";
  for (size_t i = 0; i < r.preview.size(); ++i) {
    if (i) preview += ',';
    preview += r.preview[i].marshal();
  }
  preview += ']';
  std::string out = "{";
  out += "\"column_types\":" + dump(column_types);
  out += ",\"formats\":" + dump(sortedCopy(formats));
  out += ",\"logs\":" + (r.logs.empty() ? std::string("null") : dumpJson(r.logs));
  out += ",\"meta\":" + dump(meta);
  out += ",\"preview\":" + preview;
  out += ",\"request_id\":" + dump(nlohmann::json(request_id));
  out += ",\"status\":\"success\"";
  out += ",\"warnings\":" + dump(warnings);
  out += "}\n";
  return out;
}

http::Response HandleDemoConvert(app::Server& s, http::Request& req) {
  try {
    return handleDemoConvert(s, req);
  } catch (const std::exception& e) {
    log::printf("Panic in HandleDemoConvert: {}", e.what());
  }
  return http::Response::message(500, "Internal Server Error");
}

}  // namespace gw::web
