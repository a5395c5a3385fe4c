// POST /api/v1/convert: authenticate, take the upload and the job configuration, refuse what
// cannot be converted, save and unpack the input in the request's work directory, wait for a
// conversion slot, convert in process and answer with result.zip. The work directory is removed
// at once when the request ends without an archive, and shortly after the archive was sent.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "api/anonymizer.h"
#include "api/content_check.h"
#include "api/core_bridge.h"
#include "api/decompress.h"
#include "api/handlers.h"
#include "api/intake.h"
#include "api/job_validate.h"
#include "api/request_log.h"
#include "api/result_zip.h"
#include "api/slots.h"
#include "api/text_util.h"
#include "api/workdir_cleanup.h"
#include "app/limits.h"
#include "app/server.h"
#include "auth/users.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "transport/dispatch.h"
#include "util/crypto.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::api {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOptionsRaw = 65536;
constexpr size_t kMaxOptionsMultipart = 2097152;

http::Response errorJSON(unsigned status, const std::string& text) { return http::Response::error(status, text); }

http::Response unsupportedJSON(const ConfigError& e) {
  return http::Response::json(415, nlohmann::json{{"error", "неподдерживаемый тип файла: " + e.detected},
                                                  {"details", {{"detected", e.detected}, {"expected", e.expected}}}});
}

// Owns the work directory until the request ends: without a sent archive it is removed at once
// (a refusal must not leave the upload lying until housekeeping); once the archive is handed to
// the server, removal is scheduled for after the download.
class WorkDirGuard {
 public:
  WorkDirGuard(std::string rid, std::string dir) : rid_(std::move(rid)), dir_(std::move(dir)) {}
  ~WorkDirGuard() {
    if (!released_) removeWorkDirAfterError(rid_, dir_);
  }
  void release() { released_ = true; }

 private:
  std::string rid_, dir_;
  bool released_ = false;
};

// Removes the work directory app.cleanup_delay_ms after the archive was written to the client,
// or after the answer was dropped without being written.
struct SentCleanup {
  std::string rid, dir;
  bool enabled = true;
  std::chrono::milliseconds delay{1000};
  bool fired = false;
  void fire() {
    if (fired) return;
    fired = true;
    if (enabled) scheduleWorkDirRemoval(rid, dir, delay);
  }
  ~SentCleanup() { fire(); }
};

class SlotHold {
 public:
  explicit SlotHold(ConversionSlots& s) : s_(s) { metrics::IncActive(); }
  ~SlotHold() {
    s_.release();
    metrics::DecActive();
  }

 private:
  ConversionSlots& s_;
};

std::optional<http::Response> authenticate(app::Server& s, http::Request& req) {
  auto& c = config::cfg();
  std::string key = req.header("X-Internal-Key");
  std::string want = c.get_string("converter.internal_api_key");
  if (!key.empty() && !want.empty() && crypto::constant_time_equal(key, want)) {
    req.ctx.max_file_size_mb = c.get_int("app.max_file_size_mb");
    req.ctx.api_key = "internal";
    return std::nullopt;
  }
  if (!s.UserStore) {
    metrics::IncJobs("auth_error");
    return http::Response::message(401, "authentication is enabled but the user store is unavailable");
  }
  std::string token(str::trim(req.header("X-API-Token")));
  if (token.empty()) {
    app::drainBodyBeforeReject(req);
    metrics::IncJobs("auth_error");
    return http::Response::message(
        401, "missing X-API-Token: токен выдаёт администратор установки на странице «Пользователи»");
  }
  auto user = s.UserStore->GetByAPIToken(token);
  if (!user.ok() || !user->is_active) {
    app::drainBodyBeforeReject(req);
    metrics::IncJobs("auth_error");
    return http::Response::message(401, "invalid or inactive token");
  }
  req.ctx.user_id = user->id;
  req.ctx.api_token = token;
  if (user->max_file_size_mb > 0) req.ctx.max_file_size_mb = user->max_file_size_mb;
  return std::nullopt;
}

http::Response handleConvert(app::Server& s, http::Request& req) {
  const auto started = std::chrono::steady_clock::now();
  // The moving average of job durations feeds the overload estimate; recorded for answers with
  // status 200, off the request's path.
  auto record_duration = [&s, started] {
    if (!s.Jobs || !s.Jobs->stats) return;
    auto jobs_rt = s.Jobs;
    auto took = std::chrono::steady_clock::now() - started;
    std::thread([jobs_rt, took] { (void)jobs_rt->stats->record_job_duration(took); }).detach();
  };
  auto& c = config::cfg();
  // 2. Authentication.
  if (auth::Enabled()) {
    if (auto refusal = authenticate(s, req)) return *refusal;
  }
  // 3. Request id.
  std::string rid = req.response_headers.value("X-Request-Id");
  if (rid.empty()) rid = crypto::uuid_v4().value_or("");
  RequestIntake intake(req, isValidRequestID(rid) ? rid : crypto::uuid_v4().value_or("upload"));
  bool multipart = intake.isMultipart();

  // 4. Upload of a multipart form.
  int64_t part_size = 0;
  std::string part_name;
  if (multipart) {
    int64_t l = app::getMaxFileSizeLimit(req).mb;
    if (l < 1) l = 512;
    Status st = intake.readMultipart(static_cast<uint64_t>(l + 4) << 20);
    const SpooledFile* f = st.ok() ? intake.uploadedFile() : nullptr;
    if (!st.ok() && st.error().message().rfind(kSpoolFailure, 0) == 0) {
      // Our disk failed, not the client's form: say so rather than call the file missing.
      log::printf("[convert] {}: {}", rid, st.error().message());
      return errorJSON(500, "save error: " + st.error().message());
    }
    if (!f) {
      metrics::rejectionCounter("multipart")++;
      if (!st.ok() && str::contains(st.error().message(), "request body too large")) {
        metrics::rejectionCounter("size")++;
        int64_t cl = req.content_length ? static_cast<int64_t>(*req.content_length) : -1;
        std::string text = "file size exceeds limit " + std::to_string(l) + " MB";
        writeRejectedLogLimit(req, "size", "", cl, l, text);
        return errorJSON(413, text);
      }
      return errorJSON(400, "multipart: field 'file' with the file is required");
    }
    part_size = f->size;
    part_name = f->filename;
  }
  // 5–6. Job options and the client's file name.
  std::string options = intake.jobOptions();
  std::string client_name = multipart ? part_name : req.header("X-File-Name");
  if (!str::trimmed(client_name).empty()) options = withInputFileName(options, client_name);
  if (options.size() > (multipart ? kMaxOptionsMultipart : kMaxOptionsRaw)) {
    metrics::rejectionCounter("config_size")++;
    return errorJSON(431, "x-job-options/config exceeds maximum size");
  }
  // 7. Validation.
  ConfigOutcome parsed = ParseAndValidateConfig(options);
  if (!parsed.ok()) {
    const ConfigError& e = *parsed.error;
    switch (e.kind) {
      case ConfigError::Kind::kValidation:
        metrics::rejectionCounter("config_value")++;
        return errorJSON(422, e.msg);
      case ConfigError::Kind::kUnsupportedFileType:
        metrics::rejectionCounter("file_type")++;
        writeRejectedLogLimit(req, "type", client_name, multipart ? part_size : 0, 0, e.msg);
        return unsupportedJSON(e);
      case ConfigError::Kind::kPlain:
        return errorJSON(400, e.msg);
    }
  }
  FullJobConfig cfg = std::move(parsed.config);
  // 8. Demo runs read a few rows.
  std::string mode = str::lower(cfg.job.mode);
  if (mode == "demo") {
    cfg.read.is_demo = true;
    cfg.read.max_read_rows = 20;
  }
  // 9. A raw body declared too large is refused before anything is stored.
  if (!multipart) {
    app::SizeLimit lim = app::getMaxFileSizeLimit(req);
    if (auto refusal = rejectOversizeEarly(req, lim.mb, lim.source)) return *refusal;
  }
  // 10. Work directory.
  auto dir = safeWorkDir(rid);
  if (!dir.ok()) return errorJSON(500, "FS error");
  const std::string work = *dir;
  const std::string out = work + "/out";
  const std::string data = out + "/data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return errorJSON(500, "FS error");
  for (const std::string& d : {work, out, data}) ::chmod(d.c_str(), 0750);
  WorkDirGuard guard(rid, work);

  // 11. Save the input.
  if (multipart && cfg.input.file_name.empty()) cfg.input.file_name = part_name;
  if (str::trimmed(cfg.input.compression).empty()) cfg.input.compression = detectInputCompression(cfg.input.file_name);
  std::string ext = cfg.read.format;
  if (ext.empty()) ext = formatFromFileName(cfg.input.file_name);
  if (ext.empty()) ext = archiveCompressionExt(cfg.input.compression);
  if (ext.empty()) ext = "xlsx";
  std::string saved = work + "/input." + ext;
  Status save = multipart ? intake.saveUploadedFileToDisk(saved) : intake.saveBodyToDisk(saved);
  if (!save.ok()) return errorJSON(500, "save error");

  // 12–14. Unpack, and move the file to the name of its real format.
  DecompressOutcome un = DecompressInput(saved, cfg.input.compression, cfg.input.file_name);
  if (!un.ok()) {
    log::printf("[decompression] {}: {}", rid, un.error->msg);
    metrics::rejectionCounter(un.error->too_large ? "size" : "decompression")++;
    return errorJSON(un.error->too_large ? 413 : 400, un.error->msg);
  }
  if (un.format.empty() && cfg.read.format.empty() && !archiveCompressionExt(cfg.input.compression).empty()) {
    metrics::rejectionCounter("decompression")++;
    log::printf("[decompression] {}: формат вложения не поддержан (файл {})", rid, goQuote(cfg.input.file_name));
    return errorJSON(400, "архив распакован, но формат вложения не поддержан: укажите read.format (допустимые: " +
                              str::join(readFormats(), ", ") + ")");
  }
  if (!un.format.empty() && cfg.read.format.empty() && un.format != ext) {
    std::string moved = work + "/input." + un.format;
    if (::rename(saved.c_str(), moved.c_str()) != 0) return errorJSON(500, "save error");
    saved = moved;
    ext = un.format;
    cfg.read.format = un.format;
  }
  // 15. Content check.
  if (auto bad = validateUploadedFileWithLimit(saved, ext, 0)) {
    log::printf("[security] {}", bad->msg);
    int64_t size = multipart ? part_size : 0;
    if (bad->kind == ConfigError::Kind::kUnsupportedFileType) {
      writeRejectedLogLimit(req, "type", cfg.input.file_name, size, 0, bad->msg);
      return unsupportedJSON(*bad);
    }
    writeRejectedLogLimit(req, rejectionStageFromMessage(bad->msg), cfg.input.file_name, size, 0, bad->msg);
    return errorJSON(400, bad->msg);
  }
  // 16–17. Size and the configuration the core receives.
  struct stat st {};
  if (::stat(saved.c_str(), &st) != 0) return errorJSON(500, "stat error");
  const int64_t size_bytes = static_cast<int64_t>(st.st_size);
  metrics::ObserveFileSize(size_bytes);
  const std::string serialized = serializeJobConfig(cfg);

  // 18. Overload check of the queue the job would join.
  transport::JobRuntime* jobs = s.Jobs.get();
  const bool demo = mode == "demo";
  const int64_t size_mb = size_bytes / 1048576;
  if (auto refusal = overload_reject(jobs, req, transport::conversion_target_queue(jobs, size_mb, demo, mode)))
    return *refusal;
  auto job_record = [&] {
    transport::JobRecordFields f;
    f.api_token_digest = tokenDigest(presentedToken(req));
    f.user_id = s.resolveUserID(req);
    auto [ip, ua] = siteLogNetworkFields(&req);
    f.ip_address = ip;
    f.user_agent = ua;
    f.file_name = logFileNameFor(cfg.input.file_name, saved);
    f.file_size_mb = sizeMB(size_bytes);
    f.config_for_storage = anonymizedRequestConfigForStorage(serialized);
    return f;
  };
  // Workers run in processes of their own: they get absolute paths.
  auto absolute = [](const std::string& p) { return fs::absolute(p).lexically_normal().string(); };
  transport::QueuedJob queued{rid, absolute(saved), absolute(data), serialized, demo, size_mb,
                              cfg.job.webhook ? cfg.job.webhook->url : std::string()};

  // 19. Asynchronous jobs go to the job transport and are answered at once.
  if (mode == "async") {
    if (!jobs) {
      metrics::IncJobs("rejected_no_redis");
      return errorJSON(503, "async requires a job transport (Redis or RabbitMQ)");
    }
    http::Response res = transport::dispatch_async(*jobs, queued, job_record());
    if (res.status == 202) guard.release();  // the worker reads the input from the work directory
    return res;
  }
  // 20. A conversion slot.
  if (!s.Semaphore) return http::Response::message(500, "Internal Server Error");
  if (auto refusal = acquireConversionSlot(req, *s.Semaphore)) return *refusal;
  SlotHold slot(*s.Semaphore);

  // 21. The converter: in process, the file exchange, or a queue worker.
  const bool in_process = (demo && !(c.get_bool("app.demo_via_queue") && jobs)) || (!s.FileDispatcher && !jobs);
  std::string report;
  if (in_process) {
    // 22. In process.
    report = Convert(serialized, saved, data);
    std::string core_error = coreReportError(report);
    if (!core_error.empty() && !outputHasData(out)) {
      metrics::IncJobs("failed");
      return writeCoreError(core_error);
    }
  } else if (s.FileDispatcher) {
    // 23. The remote converter over shared directories; its archive is sent as it is.
    Status st = s.FileDispatcher->dispatch(rid, saved, data, serialized, size_mb);
    if (!st.ok()) {
      metrics::IncJobs("failed");
      return errorJSON(500, st.error().message());
    }
    const std::string archive = work + "/result.zip";
    if (!fs::exists(archive)) {
      metrics::IncJobs("failed");
      return errorJSON(500, "result missing");
    }
    metrics::IncJobs("completed");
    auto [ip, ua] = siteLogNetworkFields(&req);
    RequestRow row;
    row.request_id = rid;
    row.request_config = anonymizedRequestConfigForStorage(options);
    row.message = "{}";
    row.api_key = tokenDigest(presentedToken(req));
    row.user_id = s.resolveUserID(req);
    row.ip_address = ip;
    row.user_agent = ua;
    row.file_name = logFileNameFor(cfg.input.file_name, saved);
    row.file_size_mb = sizeMB(size_bytes);
    row.status = "completed";
    LogRecord rec = requestLogRecord(row);
    enqueueLog(std::move(rec.query), std::move(rec.args));
    guard.release();  // left to housekeeping
    record_duration();
    http::Response res;
    res.status = 200;
    res.file_path = archive;
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Disposition", "attachment; filename=\"result.zip\"");
    return res;
  } else {
    // 24. A queue worker.
    transport::SyncOutcome got = transport::dispatch_sync(*jobs, queued, job_record());
    if (got.answer) return *got.answer;
    if (got.worker_error) return writeCoreError(*got.worker_error);
    report = *got.report;
    std::string core_error = coreReportError(report);
    if (!core_error.empty() && !outputHasData(out)) {
      metrics::IncJobs("failed");
      auto [ip, ua] = siteLogNetworkFields(&req);
      RequestRow row;
      row.request_id = rid;
      row.request_config = anonymizedRequestConfigForStorage(options);
      row.message = anonymizedForStorage(report);
      row.user_id = s.resolveUserID(req);
      row.ip_address = ip;
      row.user_agent = ua;
      row.file_name = logFileNameFor(cfg.input.file_name, saved);
      row.file_size_mb = sizeMB(size_bytes);
      row.status = "failed";
      writeLogRecord(requestLogRecord(row));
      return writeCoreError(core_error);
    }
  }

  // 25. The archive first: the request-log row says "completed" only for an archive that exists.
  const std::string archive = work + "/result.zip";
  Status packed = EnsureResultZip(out, report, archive);
  auto [ip, ua] = siteLogNetworkFields(&req);
  RequestRow row;
  row.request_id = rid;
  row.request_config = anonymizedRequestConfigForStorage(options);
  row.message = anonymizedForStorage(report);
  row.api_token_digest = tokenDigest(presentedToken(req));
  row.user_id = s.resolveUserID(req);
  row.ip_address = ip;
  row.user_agent = ua;
  row.file_name = logFileNameFor(cfg.input.file_name, saved);
  row.file_size_mb = sizeMB(size_bytes);
  row.status = packed.ok() ? "completed" : "failed";
  LogRecord rec = requestLogRecord(row);
  enqueueLog(std::move(rec.query), std::move(rec.args));
  if (!packed.ok()) {
    log::printf("[convert] {}: result.zip: {}", rid, packed.error().message());
    metrics::IncJobs("failed");
    return http::Response::message(500, "Internal Server Error");
  }
  metrics::IncJobs("completed");

  auto cleanup = std::make_shared<SentCleanup>();
  cleanup->rid = rid;
  cleanup->dir = work;
  cleanup->enabled = c.bool_with_default("app.cleanup_enabled", true);
  cleanup->delay = std::chrono::milliseconds(c.get_int("app.cleanup_delay_ms"));
  guard.release();

  http::Response res;
  res.status = 200;
  res.file_path = archive;
  res.headers.set("Content-Type", "application/zip");
  res.headers.set("Content-Disposition", "attachment; filename=\"result.zip\"");
  res.on_sent = [cleanup](bool) { cleanup->fire(); };
  record_duration();
  return res;
}

}  // namespace

http::Response HandleConvert(app::Server& s, http::Request& req) {
  try {
    return handleConvert(s, req);
  } catch (const std::exception& e) {
    log::printf("Panic in HandleConvert: {}\n{}", e.what(), "(no stack trace)");
  } catch (...) {
    log::printf("Panic in HandleConvert: {}\n{}", "unknown exception", "(no stack trace)");
  }
  return http::Response::message(500, "Internal Server Error");
}

http::Response HandleValidateConfig(http::Request& req) {
  RequestIntake intake(req, crypto::uuid_v4().value_or("validate"));
  // The global body limit bounds the form; the file parts are read and dropped.
  if (intake.isMultipart()) (void)intake.readMultipart(uint64_t{1} << 40, false);
  std::string options = intake.jobOptions();
  if (str::is_blank(options)) return errorJSON(400, "x-job-options header is missing");
  ConfigOutcome parsed = ParseAndValidateConfig(options);
  if (!parsed.ok()) return http::Response::json(200, nlohmann::json{{"error", parsed.error->msg}, {"valid", false}});
  return http::Response::json(200, nlohmann::json{{"valid", true}});
}

}  // namespace gw::api
