// POST /api/v1/convert: authenticate, take the upload and the job configuration, refuse what
// cannot be converted, save and unpack the input in the request's work directory, wait for a
// conversion slot, convert (in process, through the file exchange or by a queue worker; an
// asynchronous job is queued and answered at once) and answer with result.zip. The work directory
// is removed at once when the request ends without an archive, and shortly after the archive was
// sent.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "archive/result_zip.h"
#include "auth/users.h"
#include "base/text/strings.h"
#include "config/config.h"
#include "config/settings.h"
#include "convert/core_bridge.h"
#include "convert/handlers.h"
#include "convert/in_process_run.h"
#include "convert/slots.h"
#include "intake/content_check.h"
#include "intake/decompress.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "intake/work_dir.h"
#include "intake/workdir_cleanup.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "housekeeping/in_progress.h"
#include "metrics/metrics.h"
#include "requestlog/anonymizer.h"
#include "requestlog/request_log.h"
#include "tracing/tracing.h"
#include "transport/dispatch.h"
#include "util/crypto.h"
#include "util/log.h"

namespace gw::convert {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxOptionsRaw = 65536;
constexpr size_t kMaxOptionsMultipart = 2097152;

http::Response error_json(unsigned status, const std::string& text) { return http::Response::error(status, text); }

http::Response unsupported_json(const jobopts::ConfigError& e) {
  return http::Response::json(415, nlohmann::json{{"error", "неподдерживаемый тип файла: " + e.detected},
                                                  {"details", {{"detected", e.detected}, {"expected", e.expected}}}});
}

// Removes the work directory app.cleanup_delay_ms after the archive was written to the client,
// or after the answer was dropped without being written.
struct SentCleanup {
  std::string rid, dir;
  housekeeping::RequestLease lease;  // the work directory is in use until the archive is sent
  bool enabled = true;
  std::chrono::milliseconds delay{1000};
  bool fired = false;
  void fire() {
    if (fired) return;
    fired = true;
    if (enabled) intake::schedule_work_dir_removal(rid, dir, delay);
  }
  ~SentCleanup() { fire(); }
};

std::optional<http::Response> authenticate(const ConvertDeps& deps, http::Request& req) {
  std::string key = req.header("X-Internal-Key");
  const std::string& want = deps.settings.callers.internal_api_key;
  if (!key.empty() && !want.empty() && crypto::constant_time_equal(key, want)) {
    req.ctx.max_file_size_mb = deps.settings.max_file_size_mb;
    req.ctx.api_key = "internal";
    return std::nullopt;
  }
  if (!deps.users) {
    metrics::inc_jobs("auth_error");
    return http::Response::message(401, "authentication is enabled but the user store is unavailable");
  }
  std::string token(str::trim(req.header("X-API-Token")));
  if (token.empty()) {
    intake::drain_body_before_reject(req);
    metrics::inc_jobs("auth_error");
    return http::Response::message(
        401, "missing X-API-Token: токен выдаёт администратор установки на странице «Пользователи»");
  }
  auto user = deps.users->get_by_api_token(token);
  if (!user.ok() || !user->is_active) {
    intake::drain_body_before_reject(req);
    metrics::inc_jobs("auth_error");
    return http::Response::message(401, "invalid or inactive token");
  }
  req.ctx.user_id = user->id;
  req.ctx.api_token = token;
  if (user->max_file_size_mb > 0) req.ctx.max_file_size_mb = user->max_file_size_mb;
  return std::nullopt;
}

// One conversion request on its way through the phases. Each phase moves it on or answers; the
// work directory, the slot and the intake's spool files are released when it ends, in that order.
class Conversion {
 public:
  Conversion(const ConvertDeps& deps, http::Request& req)
      : deps_(deps), req_(req), started_(std::chrono::steady_clock::now()) {}

  http::Response run() {
    if (deps_.settings.callers.enabled) {
      if (auto refusal = authenticate(deps_, req_)) return *refusal;
    }
    begin_intake();
    for (auto phase : {&Conversion::take_form_upload, &Conversion::read_job_options, &Conversion::make_work_dir,
                       &Conversion::save_and_unpack_input, &Conversion::check_content, &Conversion::hand_over,
                       &Conversion::convert}) {
      if (auto answer = (this->*phase)()) return *answer;
    }
    return answer_with_archive();
  }

 private:
  using Answer = std::optional<http::Response>;

  // The request id names the work directory and the spool files.
  void begin_intake() {
    rid_ = req_.response_headers.value("X-Request-Id");
    if (rid_.empty()) rid_ = crypto::uuid_v4().value_or("");
    if (!intake::is_valid_request_id(rid_)) rid_ = crypto::uuid_v4().value_or("upload");
    // Sweeps of the temporary root pass over this request's spool files and work directory.
    lease_ = housekeeping::hold_request(rid_);
    intake_.emplace(req_, rid_, deps_.settings.intake.temp_root);
    multipart_ = intake_->is_multipart();
  }

  // The file part of a multipart form, spooled, bounded by the caller's limit plus 4 MiB.
  Answer take_form_upload() {
    if (!multipart_) return std::nullopt;
    int64_t l = intake::get_max_file_size_limit(req_, deps_.settings.intake.ceiling_mb).mb;
    if (l < 1) l = 512;
    Status st = intake_->read_multipart(static_cast<uint64_t>(l + 4) << 20);
    const intake::SpooledFile* f = st.ok() ? intake_->uploaded_file() : nullptr;
    if (!st.ok() && st.error().is(ErrorCode::Io)) {
      // Our disk failed, not the client's form: say so rather than call the file missing.
      log::printf("[convert] {}: {}", rid_, st.error().message());
      return error_json(500, "save error: " + st.error().message());
    }
    if (!f) {
      metrics::rejection_counter("multipart")++;
      if (!st.ok() && st.error().is(ErrorCode::TooLarge)) {
        metrics::rejection_counter("size")++;
        int64_t cl = req_.content_length ? static_cast<int64_t>(*req_.content_length) : -1;
        std::string text = "file size exceeds limit " + std::to_string(l) + " MB";
        requestlog::write_rejected_log_limit(req_, "size", "", cl, l, text);
        return error_json(413, text);
      }
      return error_json(400, "multipart: field 'file' with the file is required");
    }
    part_size_ = f->size;
    part_name_ = f->filename;
    return std::nullopt;
  }

  // The job options with the client's file name carried in, validated; demo runs read a few rows.
  Answer read_job_options() {
    options_ = intake_->job_options();
    std::string client_name = multipart_ ? part_name_ : req_.header("X-File-Name");
    if (!str::trimmed(client_name).empty()) options_ = intake::with_input_file_name(options_, client_name);
    if (options_.size() > (multipart_ ? kMaxOptionsMultipart : kMaxOptionsRaw)) {
      metrics::rejection_counter("config_size")++;
      return error_json(431, "x-job-options/config exceeds maximum size");
    }
    jobopts::ConfigOutcome parsed = jobopts::parse_and_validate_config(options_, deps_.settings.validation);
    if (!parsed.ok()) {
      const jobopts::ConfigError& e = *parsed.error;
      switch (e.kind) {
        case jobopts::ConfigError::Kind::kValidation:
          metrics::rejection_counter("config_value")++;
          return error_json(422, e.msg);
        case jobopts::ConfigError::Kind::kUnsupportedFileType:
          metrics::rejection_counter("file_type")++;
          requestlog::write_rejected_log_limit(req_, "type", client_name, multipart_ ? part_size_ : 0, 0, e.msg);
          return unsupported_json(e);
        case jobopts::ConfigError::Kind::kPlain:
          return error_json(400, e.msg);
      }
    }
    cfg_ = std::move(parsed.config);
    mode_ = str::lower(cfg_.job.mode);
    if (mode_ == "demo") {
      cfg_.read.is_demo = true;
      cfg_.read.max_read_rows = 20;
    }
    return std::nullopt;
  }

  // A raw body declared too large is refused before anything is stored; then the work directory.
  Answer make_work_dir() {
    if (!multipart_) {
      intake::SizeLimit lim = intake::get_max_file_size_limit(req_, deps_.settings.intake.ceiling_mb);
      if (auto refusal = reject_oversize_early(req_, lim.mb, lim.source)) return *refusal;
    }
    // Without a sent archive the directory is removed at once (a refusal must not leave the upload
    // lying until housekeeping); a sent archive or a job handed on keeps it.
    auto dir = intake::WorkDir::create(deps_.settings.intake, rid_, intake::WorkDir::Removal::kAfterError);
    if (!dir.ok()) return error_json(500, "FS error");
    work_dir_ = std::move(*dir);
    work_ = work_dir_.dir();
    out_ = work_dir_.out();
    data_ = work_dir_.data();
    return std::nullopt;
  }

  // Saves the input, unpacks it, and moves it to the name of its real format.
  Answer save_and_unpack_input() {
    if (multipart_ && cfg_.input.file_name.empty()) cfg_.input.file_name = part_name_;
    if (str::trimmed(cfg_.input.compression).empty()) {
      cfg_.input.compression = jobopts::detect_input_compression(cfg_.input.file_name);
    }
    ext_ = cfg_.read.format;
    if (ext_.empty()) ext_ = jobopts::format_from_file_name(cfg_.input.file_name);
    if (ext_.empty()) ext_ = jobopts::archive_compression_ext(cfg_.input.compression);
    if (ext_.empty()) ext_ = "xlsx";
    saved_ = work_ + "/input." + ext_;
    Status save = multipart_ ? intake_->save_uploaded_file_to_disk(saved_) : intake_->save_body_to_disk(saved_);
    if (!save.ok()) {
      // A full disk is named; other causes would show server paths.
      log::printf("[convert] {}: {}", rid_, save.error().message());
      return error_json(500, save.error().is(ErrorCode::Io) ? "save error: " + save.error().message() : "save error");
    }

    intake::DecompressOutcome un = intake::decompress_input(intake::decompress_limits(deps_.settings.intake), saved_,
                                                            cfg_.input.compression, cfg_.input.file_name);
    if (!un.ok() && un.error->not_stored) {
      log::printf("[decompression] {}: {}", rid_, un.error->msg);
      return error_json(500, "save error: " + un.error->msg);
    }
    if (!un.ok()) {
      log::printf("[decompression] {}: {}", rid_, un.error->msg);
      metrics::rejection_counter(un.error->too_large ? "size" : "decompression")++;
      return error_json(un.error->too_large ? 413 : 400, un.error->msg);
    }
    if (un.format.empty() && cfg_.read.format.empty() &&
        !jobopts::archive_compression_ext(cfg_.input.compression).empty()) {
      metrics::rejection_counter("decompression")++;
      log::printf("[decompression] {}: формат вложения не поддержан (файл {})", rid_,
                  str::quoted(cfg_.input.file_name));
      return error_json(400, "архив распакован, но формат вложения не поддержан: укажите read.format (допустимые: " +
                                 str::join(jobopts::read_formats(), ", ") + ")");
    }
    if (!un.format.empty() && cfg_.read.format.empty() && un.format != ext_) {
      std::string moved = work_ + "/input." + un.format;
      if (::rename(saved_.c_str(), moved.c_str()) != 0) return error_json(500, "save error");
      saved_ = moved;
      ext_ = un.format;
      cfg_.read.format = un.format;
    }
    return std::nullopt;
  }

  // The saved file is what its format says, and no executable.
  Answer check_content() {
    auto bad = intake::validate_uploaded_file_with_limit(deps_.settings.intake, saved_, ext_, 0);
    if (!bad) return std::nullopt;
    log::printf("[security] {}", bad->msg);
    int64_t size = multipart_ ? part_size_ : 0;
    if (bad->kind == jobopts::ConfigError::Kind::kUnsupportedFileType) {
      requestlog::write_rejected_log_limit(req_, "type", cfg_.input.file_name, size, 0, bad->msg);
      return unsupported_json(*bad);
    }
    requestlog::write_rejected_log_limit(req_, requestlog::rejection_stage_from_message(bad->msg), cfg_.input.file_name,
                                         size, 0, bad->msg);
    return error_json(400, bad->msg);
  }

  // The configuration the converter receives; an overloaded queue refuses the job, and an
  // asynchronous job is handed to the job transport and answered at once.
  Answer hand_over() {
    struct stat st {};
    if (::stat(saved_.c_str(), &st) != 0) return error_json(500, "stat error");
    size_bytes_ = static_cast<int64_t>(st.st_size);
    metrics::observe_file_size(size_bytes_);
    serialized_ = jobopts::serialize_job_config(cfg_);

    transport::JobRuntime* jobs = deps_.jobs.get();
    demo_ = mode_ == "demo";
    size_mb_ = size_bytes_ / 1048576;
    if (auto refusal = transport::overload_reject(jobs, req_,
                                                  transport::conversion_target_queue(jobs, size_mb_, demo_, mode_)))
      return *refusal;
    if (mode_ != "async") return std::nullopt;
    if (!jobs) {
      metrics::inc_jobs("rejected_no_redis");
      return error_json(503, "async requires a job transport (Redis or RabbitMQ)");
    }
    http::Response res = transport::dispatch_async(*jobs, queued_job(), job_record());
    if (res.status == 202) work_dir_.keep();  // the worker reads the input from the work directory
    return res;
  }

  // A conversion slot, then the converter: in process, the file exchange, or a queue worker.
  Answer convert() {
    if (!deps_.slots) return http::Response::message(500, "Internal Server Error");
    SlotRequest slot = acquire_conversion_slot(req_, *deps_.slots);
    if (slot.refusal) return *slot.refusal;
    slot_ = std::move(slot.lease);

    transport::JobRuntime* jobs = deps_.jobs.get();
    const bool in_process = (demo_ && !(deps_.settings.demo_via_queue && jobs)) ||
                            (!deps_.file_dispatcher && !jobs);
    if (in_process) {
      InProcessRun run = run_in_process({"core.convert",
                                         {{"mode", mode_}, {"core.input", saved_}, {"core.output", data_}},
                                         true,
                                         serialized_,
                                         saved_,
                                         data_,
                                         out_});
      report_ = std::move(run.report);
      if (!run.error.empty()) {
        metrics::inc_jobs("failed");
        return write_core_error(run.error);
      }
      return std::nullopt;
    }
    if (deps_.file_dispatcher) return convert_by_file_exchange();
    return convert_by_queue_worker(*jobs);
  }

  // The remote converter over shared directories; its archive is sent as it is.
  Answer convert_by_file_exchange() {
    Status st = deps_.file_dispatcher->dispatch(rid_, saved_, data_, serialized_, size_mb_);
    if (!st.ok()) {
      metrics::inc_jobs("failed");
      return error_json(500, st.error().message());
    }
    const std::string archive = work_ + "/result.zip";
    if (!fs::exists(archive)) {
      metrics::inc_jobs("failed");
      return error_json(500, "result missing");
    }
    metrics::inc_jobs("completed");
    requestlog::RequestRow row = request_row("{}", "completed");
    row.api_key = requestlog::token_digest(requestlog::presented_token(req_));
    requestlog::LogRecord rec = request_log_record(row);
    requestlog::enqueue_log(std::move(rec.query), std::move(rec.args));
    work_dir_.keep();  // left to housekeeping
    record_duration();
    http::Response res;
    res.status = 200;
    res.file_path = archive;
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Disposition", "attachment; filename=\"result.zip\"");
    return res;
  }

  // A queue worker converts while the request waits; its report goes on as after an in-process run.
  Answer convert_by_queue_worker(transport::JobRuntime& jobs) {
    auto [dispatch_ctx, dispatch_span] = tracing::span(
        tracing::current_context(), "redis.dispatch_sync",
        {{"redis.queue", deps_.settings.queue_in}, {"core.input", saved_}, {"core.output", data_}});
    transport::SyncOutcome got;
    {
      tracing::Scope in_dispatch(dispatch_ctx);
      got = transport::dispatch_sync(jobs, queued_job(), job_record(), req_.client_gone);
    }
    if (got.answer && got.answer->status >= 400) {
      dispatch_span.record_error("DispatchError", "dispatch answered " + std::to_string(got.answer->status));
    } else if (got.worker_error) {
      dispatch_span.record_error("WorkerError", *got.worker_error);
    } else if (got.report && dispatch_span.is_recording()) {
      tracing::attach_core_logs(dispatch_ctx, requestlog::anonymized_for_storage(*got.report));
    }
    dispatch_span.end();
    if (got.answer) return *got.answer;
    if (got.worker_error) return write_core_error(*got.worker_error);
    report_ = *got.report;
    std::string core_error = core_report_error(report_);
    if (!core_error.empty() && !output_has_data(out_)) {
      metrics::inc_jobs("failed");
      requestlog::RequestRow row = request_row(requestlog::anonymized_for_storage(report_), "failed");
      requestlog::write_log_record(request_log_record(row));
      return write_core_error(core_error);
    }
    return std::nullopt;
  }

  // The job as a worker receives it: workers run in processes of their own and get absolute paths.
  transport::QueuedJob queued_job() const {
    auto absolute = [](const std::string& p) { return fs::absolute(p).lexically_normal().string(); };
    return transport::QueuedJob{rid_, absolute(saved_), absolute(data_), serialized_, demo_, size_mb_,
                                cfg_.job.webhook ? cfg_.job.webhook->url : std::string()};
  }

  // The request-log row of this request; the token column is left to the caller.
  requestlog::RequestRow request_row(std::string message, std::string status) const {
    auto [ip, ua] = requestlog::site_log_network_fields(&req_);
    requestlog::RequestRow row;
    row.request_id = rid_;
    row.request_config = requestlog::anonymized_request_config_for_storage(options_);
    row.message = std::move(message);
    row.user_id = auth::resolve_user_id(deps_.users.get(), req_);
    row.ip_address = ip;
    row.user_agent = ua;
    row.file_name = requestlog::log_file_name_for(cfg_.input.file_name, saved_);
    row.file_size_mb = requestlog::size_mb(size_bytes_);
    row.status = std::move(status);
    return row;
  }

  // The request's columns of a job record.
  transport::JobRecordFields job_record() const {
    transport::JobRecordFields f;
    f.api_token_digest = requestlog::token_digest(requestlog::presented_token(req_));
    f.user_id = auth::resolve_user_id(deps_.users.get(), req_);
    auto [ip, ua] = requestlog::site_log_network_fields(&req_);
    f.ip_address = requestlog::stored_text(ip, requestlog::kMaxStoredFieldBytes);
    f.user_agent = requestlog::stored_text(ua, requestlog::kMaxStoredFieldBytes);
    f.file_name = requestlog::log_file_name_for(cfg_.input.file_name, saved_);
    f.file_size_mb = requestlog::size_mb(size_bytes_);
    f.config_for_storage = requestlog::anonymized_request_config_for_storage(serialized_);
    return f;
  }

  // The moving average of job durations feeds the overload estimate; recorded for answers with
  // status 200, off the request's path.
  void record_duration() const {
    if (!deps_.jobs || !deps_.jobs->stats) return;
    auto jobs_rt = deps_.jobs;
    auto took = std::chrono::steady_clock::now() - started_;
    std::thread([jobs_rt, took] { (void)jobs_rt->stats->record_job_duration(took); }).detach();
  }

  // The archive first: the request-log row says "completed" only for an archive that exists.
  http::Response answer_with_archive() {
    const std::string archive = work_ + "/result.zip";
    Status packed = archive::ensure_result_zip(out_, report_, archive);
    requestlog::RequestRow row =
        request_row(requestlog::anonymized_for_storage(report_), packed.ok() ? "completed" : "failed");
    row.api_token_digest = requestlog::token_digest(requestlog::presented_token(req_));
    requestlog::LogRecord rec = request_log_record(row);
    requestlog::enqueue_log(std::move(rec.query), std::move(rec.args));
    if (!packed.ok()) {
      log::printf("[convert] {}: result.zip: {}", rid_, packed.error().message());
      metrics::inc_jobs("failed");
      return http::Response::message(500, "Internal Server Error");
    }
    metrics::inc_jobs("completed");

    auto cleanup = std::make_shared<SentCleanup>();
    cleanup->rid = rid_;
    cleanup->dir = work_;
    cleanup->enabled = deps_.settings.work_dirs.cleanup_enabled;
    cleanup->delay = std::chrono::milliseconds(deps_.settings.work_dirs.cleanup_delay_ms);
    cleanup->lease = lease_;
    work_dir_.keep();

    http::Response res;
    res.status = 200;
    res.file_path = archive;
    res.headers.set("Content-Type", "application/zip");
    res.headers.set("Content-Disposition", "attachment; filename=\"result.zip\"");
    res.on_sent = [cleanup](bool) { cleanup->fire(); };
    record_duration();
    return res;
  }

  const ConvertDeps& deps_;
  http::Request& req_;
  std::chrono::steady_clock::time_point started_;
  std::string rid_;
  housekeeping::RequestLease lease_;
  // Declared in the order of their release at the end, last first: slot, work directory, spools.
  std::optional<intake::RequestIntake> intake_;
  intake::WorkDir work_dir_;
  SlotLease slot_;
  bool multipart_ = false;
  int64_t part_size_ = 0;
  std::string part_name_;
  std::string options_;
  jobopts::FullJobConfig cfg_;
  std::string mode_;
  std::string work_, out_, data_;
  std::string ext_, saved_;
  int64_t size_bytes_ = 0;
  int64_t size_mb_ = 0;
  bool demo_ = false;
  std::string serialized_;
  std::string report_;
};

}  // namespace

ConvertSettings ConvertSettings::from(const config::Settings& s) {
  ConvertSettings c;
  c.callers = auth::CallerSettings::from(s);
  c.max_file_size_mb = s.limits.max_file_size_mb;
  c.demo_via_queue = s.transport.demo_via_queue;
  c.queue_in = s.transport.queue_in_or_default;
  c.work_dirs = s.work_dirs;
  c.validation = jobopts::ValidationSettings::from(s);
  c.intake = intake::IntakeSettings::from(s);
  return c;
}

http::Response handle_convert(const ConvertDeps& deps, http::Request& req) {
  // Handler spans below are children of this one; it ends when the handler does, crash or not.
  auto [ctx, span] = tracing::span(tracing::current_context(), "HandleConvert");
  tracing::Scope scope(ctx);
  struct EndSpan {
    tracing::Span s;
    ~EndSpan() { s.end(); }
  } end_span{span};
  try {
    return Conversion(deps, req).run();
  } catch (const std::exception& e) {
    log::printf("Panic in HandleConvert: {}\n{}", e.what(), "(no stack trace)");
  } catch (...) {
    log::printf("Panic in HandleConvert: {}\n{}", "unknown exception", "(no stack trace)");
  }
  return http::Response::message(500, "Internal Server Error");
}

http::Response handle_validate_config(const ConvertDeps& deps, http::Request& req) {
  intake::RequestIntake intake(req, crypto::uuid_v4().value_or("validate"), deps.settings.intake.temp_root);
  // The global body limit bounds the form; the file parts are read and dropped.
  if (intake.is_multipart()) (void)intake.read_multipart(uint64_t{1} << 40, false);
  std::string options = intake.job_options();
  if (str::is_blank(options)) return error_json(400, "x-job-options header is missing");
  jobopts::ConfigOutcome parsed = jobopts::parse_and_validate_config(options, deps.settings.validation);
  if (!parsed.ok()) return http::Response::json(200, nlohmann::json{{"error", parsed.error->msg}, {"valid", false}});
  return http::Response::json(200, nlohmann::json{{"valid", true}});
}

}  // namespace gw::convert
