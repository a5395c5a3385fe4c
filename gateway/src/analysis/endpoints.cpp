/*
 * Answers the agent's HTTP requests by turning headers, query and raw body into arguments for
 * analyze_bytes or sample_bytes, and their results into JSON or an error status. A request passes
 * the cheap checks first, then waits for a slot, and only then has its body read, so a queued
 * request has not yet loaded its upload. The run handlers work inside guarded, which answers an
 * exception with 500. SlotHold and HandlerSpan are local objects, so every way out gives back the
 * slot and ends the span. The configuration reference needs neither slot nor body.
 */
#include "analysis/endpoints.h"

#include <fmt/format.h>

#include "analysis/agent_frame.h"
#include "analysis/config_reference.h"
#include "analysis/core_runs.h"
#include "base/text/json_text.h"
#include "base/text/strings.h"
#include "convert/slots.h"
#include "intake/decompress.h"
#include "intake/intake.h"
#include "intake/limits.h"
#include "jobopts/client_json.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"
#include "metrics/metrics.h"
#include "tracing/tracing.h"
#include "util/log.h"

namespace gw::analysis {

namespace {

// Longest accepted options text in bytes: 65536 passes, 65537 is answered with 431.
constexpr size_t kMaxJobOptionsBytes = 65536;

// One slot of an analysis semaphore for the request's length. The wait holds a handler thread,
// so it is bounded like the conversion slots' (app.queue_wait_seconds) and only a few requests may
// wait at once; the others are refused at once with 429 and Retry-After instead of stalling every
// other route behind them.
class SlotHold {
 public:
  // A null semaphore means no limit: the request goes on with no slot and no refusal. Callers must
  // test refusal() right after construction, since a failed wait is reported there.
  SlotHold(util::CountingSemaphore* s, int64_t wait, std::string_view kind) : s_(s) {
    if (!s_) return;
    if (s_->acquire_bounded(std::chrono::seconds(wait), max_waiting(*s_))) return;
    // Without this the destructor would release a slot that was never acquired.
    s_ = nullptr;
    metrics::inc_analyze(std::string(kind), "error");
    // The client is never told to come back at once: a wait of 0 gives 1, a wait of 30 gives 30.
    const int64_t retry = wait < 1 ? 1 : wait;
    refusal_ = http::Response::json(429, nlohmann::json{{"error", "все слоты анализа заняты, повторите позже"},
                                                        {"retry_after", retry}});
    refusal_->headers.set("Retry-After", std::to_string(retry));
  }
  ~SlotHold() {
    if (s_) s_->release();
  }
  // A copy would release the same slot a second time.
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  const std::optional<http::Response>& refusal() const { return refusal_; }

  // Waiters allowed per semaphore: enough to keep its slots busy, few enough to leave the handler
  // threads to other routes.
  static int64_t max_waiting(const util::CountingSemaphore& s) { return std::max<int64_t>(4, 2 * s.capacity()); }

 private:
  // Null whenever there is nothing to give back: no semaphore was passed, or no slot was obtained.
  util::CountingSemaphore* s_;
  std::optional<http::Response> refusal_;
};

class HandlerSpan {
 public:
  explicit HandlerSpan(const char* name) {
    auto [ctx, span] = tracing::span(tracing::current_context(), name);
    span_ = span;
    scope_.emplace(ctx);
  }
  // The scope goes first, so the previous context is current again before the span is closed.
  ~HandlerSpan() {
    scope_.reset();
    span_.end();
  }

 private:
  tracing::Span span_;
  std::optional<tracing::Scope> scope_;
};

// Text that is not valid UTF-8 is written with U+FFFD; the default error handler would throw and
// turn a finished analysis into a 500.
http::Response json_answer(const Json& j) {
  return http::Response::text(200, j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                              "application/json; charset=UTF-8");
}

// A failure of our own disk is a server fault (500), not a failed analysis of the file (422).
http::Response agent_failure(const char* kind, const Error& e) {
  // The failure is counted here, so callers must not count it again. Apart from disk failures the
  // status is derived from the message text, so rewording an error can change the status the
  // client sees.
  metrics::inc_analyze(kind, "error");
  const std::string& text = e.message();
  return http::Response::error(e.is(ErrorCode::Io) ? 500 : http_status_from_agent_err(text), text);
}

// The argument must already be lower-cased; the listed formats keep their own spelling and are
// lowered for the comparison.
bool is_write_format(const std::string& lower) {
  for (const auto& f : jobopts::write_formats()) {
    if (str::lower(f) == lower) return true;
  }
  return false;
}

// The hints record: members of the wrong type fail the whole decoding, unknown ones are ignored.
Result<AnalyzeHints> decode_hints(const std::string& text) {
  // A JSON null gives the defaults, just as a missing header does. Keys are compared in lower
  // case, so "Write_Format" is accepted too.
  auto parsed = jobopts::parse_client_ordered_json(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = *parsed;
  AnalyzeHints h;
  if (j.is_null()) return h;
  if (!j.is_object()) return make_error("hints: not an object");
  for (const auto& [k, v] : j.items()) {
    std::string key = str::lower(k);
    // A null member counts as absent and is therefore not a type error.
    if (v.is_null()) continue;
    if (key == "write_format") {
      if (!v.is_string()) return make_error("write_format");
      h.write_format = v.get<std::string>();
    } else if (key == "expected_columns") {
      if (!v.is_array()) return make_error("expected_columns");
      for (const auto& item : v) {
        if (item.is_null()) continue;
        if (!item.is_string()) return make_error("expected_columns");
        h.expected_columns.push_back(item.get<std::string>());
      }
    } else if (key == "compare_config") {
      // decode_job_config works on text, so the nested object is serialized again. Its failure
      // fails the hints as a whole.
      auto cfg = jobopts::decode_job_config(v.dump());
      if (!cfg.ok()) return cfg.error();
      h.compare_config = std::move(*cfg);
    } else if (key == "max_preview_rows") {
      if (!v.is_number_integer()) return make_error("max_preview_rows");
      h.max_preview_rows = v.get<int64_t>();
    }
  }
  return h;
}

// Locals are destroyed in reverse order: the span ends first, then the slot is released, after the
// answer has been built.
http::Response analyze(const AgentDeps& deps, http::Request& req) {
  if (!deps.settings.analyze_enabled) return http::Response::message(404, "endpoint is disabled");
  if (auto refusal = require_agent_auth(deps.users, deps.settings, req)) return *refusal;
  const int64_t limit = deps.settings.agent.analyze_max_file_mb;
  if (auto refusal = check_agent_file_size(req, limit)) return *refusal;
  SlotHold slot(deps.analyze_slots.get(), deps.settings.queue_wait_seconds, "analyze");
  if (slot.refusal()) {
    // The upload is still unread here and is drained before the 429 is returned.
    intake::drain_body_before_reject(req);
    return *slot.refusal();
  }
  HandlerSpan span("HandleAnalyze");

  AnalyzeHints hints;
  // The value is percent-encoded JSON, so it can fail at two stages. The client gets a fixed text
  // for each; the decoder's own message is dropped.
  if (std::string raw = req.header("x-analyze-hints"); !raw.empty()) {
    auto text = query_unescape(raw);
    if (!text) return http::Response::error(400, "invalid x-analyze-hints encoding");
    auto h = decode_hints(*text);
    if (!h.ok()) return http::Response::error(400, "invalid x-analyze-hints JSON");
    hints = std::move(*h);
  }
  // Serves this check only; hints keeps the caller's spelling. Blank and "demo" pass because
  // build_recommendation replaces both with 1c_VT.
  std::string wf = str::lower(str::trim(hints.write_format));
  if (!wf.empty() && wf != "demo" && !is_write_format(wf)) {
    return http::Response::error(400, "unsupported write format " + str::quoted(hints.write_format));
  }
  // Filled by read_agent_body on failure, so it is meaningful only when body is not ok.
  http::Response refusal;
  auto body = read_agent_body(req, limit, &refusal);
  if (!body.ok()) return refusal;
  std::string file_name = req.header("X-File-Name");
  // The input format comes from the extension, so an upload without a name is treated as xlsx.
  if (file_name.empty()) file_name = "sample.xlsx";
  const std::string rid = request_id_of(req);
  auto result = analyze_bytes(deps.settings, rid, *body, file_name, hints);
  if (!result.ok()) return agent_failure("analyze", result.error());
  metrics::inc_analyze("analyze", "success");
  log_agent_request(req, "analyze", file_name, static_cast<int64_t>(body->size()), rid);
  return json_answer(*result);
}

// Follows the order of checks in analyze, but with its own size limit and semaphore, so running
// analyses do not use up the slots of samples.
http::Response sample(const AgentDeps& deps, http::Request& req) {
  if (!deps.settings.analyze_enabled) return http::Response::message(404, "endpoint is disabled");
  if (auto refusal = require_agent_auth(deps.users, deps.settings, req)) return *refusal;
  const int64_t limit = deps.settings.agent.sample_max_file_mb;
  if (auto refusal = check_agent_file_size(req, limit)) return *refusal;
  SlotHold slot(deps.sample_slots.get(), deps.settings.queue_wait_seconds, "sample");
  if (slot.refusal()) {
    intake::drain_body_before_reject(req);
    return *slot.refusal();
  }
  HandlerSpan span("HandleSample");

  // Only the header and the URL query can carry the options: the body is the file.
  std::string options = req.header("x-job-options");
  // An empty value counts as missing, so the first non-empty one of header, x-job-options
  // parameter and config parameter wins.
  if (options.empty()) options = req.query_param("x-job-options");
  if (options.empty()) options = req.query_param("config");
  if (options.empty()) return http::Response::error(400, "x-job-options header is required");
  // Stands before the parser, so an oversized text is refused without being parsed.
  if (options.size() > kMaxJobOptionsBytes) return http::Response::error(431, "x-job-options exceeds maximum size");
  jobopts::ConfigOutcome parsed = jobopts::parse_and_validate_config(options, deps.settings.validation);
  if (!parsed.ok()) return http::Response::error(400, parsed.error->msg);
  // This request's own object: sample_bytes takes it by non-const reference, so do not rely on its
  // contents after that call.
  jobopts::FullJobConfig cfg = std::move(parsed.config);

  std::string file_name = req.header("X-File-Name");
  // The header's name beats the one in the configuration; xlsx is assumed only when both are
  // empty.
  if (file_name.empty()) file_name = cfg.input.file_name;
  if (file_name.empty()) file_name = "sample.xlsx";
  http::Response refusal;
  auto body = read_agent_body(req, limit, &refusal);
  if (!body.ok()) return refusal;
  const std::string rid = request_id_of(req);
  auto result = sample_bytes(deps.settings, rid, *body, cfg, file_name);
  if (!result.ok()) return agent_failure("sample", result.error());
  metrics::inc_analyze("sample", "success");
  log_agent_request(req, "sample", file_name, static_cast<int64_t>(body->size()), rid);
  return json_answer(*result);
}

// Shares the analyze slots and the "analyze" metric label with analyze, so both kinds of request
// compete for the same capacity.
http::Response demo_analyze(const AgentDeps& deps, http::Request& req) {
  const int64_t limit = deps.settings.agent.analyze_max_file_mb;
  if (auto refusal = check_agent_file_size(req, limit)) return *refusal;
  SlotHold slot(deps.analyze_slots.get(), deps.settings.queue_wait_seconds, "analyze");
  if (slot.refusal()) {
    intake::drain_body_before_reject(req);
    return *slot.refusal();
  }
  HandlerSpan span("HandleDemoAnalyze");

  http::Response refusal;
  auto body = read_agent_body(req, limit, &refusal);
  if (!body.ok()) return refusal;
  std::string file_name = req.header("X-File-Name");
  if (file_name.empty()) file_name = "sample.xlsx";
  std::string bytes = std::move(*body);
  // Compression is judged by the file name, not by the bytes. After unpacking, both bytes and
  // file_name must describe the inner file.
  if (std::string comp = jobopts::detect_input_compression(file_name); !comp.empty()) {
    intake::BytesOutcome un =
        intake::decompress_bytes(intake::decompress_limits(deps.settings.intake), std::move(bytes), comp, file_name);
    // Exceeding the unpacking bound gives 413, any other unpacking failure 400. Both are counted
    // here because they do not pass through agent_failure.
    if (!un.ok()) {
      metrics::inc_analyze("analyze", "error");
      return http::Response::error(un.error->too_large ? 413 : 400, un.error->msg);
    }
    if (un.format.empty()) {
      metrics::inc_analyze("analyze", "error");
      return http::Response::error(
          400, "архив распакован, но формат вложения не поддержан: укажите имя файла с расширением");
    }
    bytes = std::move(un.bytes);
    // The archive's own extension would hide the inner format; with format "csv" the analysis sees
    // "archive.csv".
    file_name = "archive." + un.format;
  }
  const std::string rid = request_id_of(req);
  auto result = analyze_bytes(deps.settings, rid, bytes, file_name, AnalyzeHints{});
  if (!result.ok()) return agent_failure("analyze", result.error());
  metrics::inc_analyze("analyze", "success");
  // For an archive this is the unpacked size, not the number of bytes uploaded.
  log_agent_request(req, "analyze", file_name, static_cast<int64_t>(bytes.size()), rid);
  return json_answer(*result);
}

// A failure inside a handler is answered, never carried to the connection.
template <typename F>
http::Response guarded(const char* name, F&& f) {
  // Unwinding has already released the slot and ended the span when the catch block runs. The
  // exception text goes to the log only; the client gets a fixed 500.
  try {
    return f();
  } catch (const std::exception& e) {
    log::printf("Panic in {}: {}", name, e.what());
  }
  return http::Response::message(500, "Internal Server Error");
}

}  // namespace

// "a%20b+c" gives "a b c". A literal plus sign must arrive as "%2B", otherwise it turns into a
// blank.
std::optional<std::string> query_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the percent sign: "%41" passes and gives 4 × 16 + 1 = 65, "A",
      // while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = str::hex_digit_value(s[i + 1]), l = str::hex_digit_value(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

http::Response handle_analyze(const AgentDeps& deps, http::Request& req) {
  return guarded("HandleAnalyze", [&] { return analyze(deps, req); });
}
http::Response handle_sample(const AgentDeps& deps, http::Request& req) {
  return guarded("HandleSample", [&] { return sample(deps, req); });
}
http::Response handle_demo_analyze(const AgentDeps& deps, http::Request& req) {
  return guarded("HandleDemoAnalyze", [&] { return demo_analyze(deps, req); });
}

http::Response handle_config_default(const AgentDeps& deps, http::Request&) {
  if (!deps.settings.analyze_enabled) return http::Response::message(404, "endpoint is disabled");
  return json_answer(build_config_default(deps.settings.validation.default_config_path));
}

}  // namespace gw::analysis
