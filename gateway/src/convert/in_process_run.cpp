// One in-process core run and the bounded decoding of its report.
#include "convert/in_process_run.h"

#include <fmt/format.h>

#include "convert/core_bridge.h"
#include "requestlog/anonymizer.h"
#include "tracing/tracing.h"

namespace gw::convert {

namespace {

std::string traced_core_call(const InProcessCall& call) {
  std::string report;
  auto [ctx, span] = tracing::span(tracing::current_context(), call.span_name, call.attributes);
  {
    // The core call runs with the new span as the current context. The scope closes before the log
    // lines are attached, which name the context explicitly.
    tracing::Scope in_span(ctx);
    report = convert_in_core(call.config_json, call.input_path, call.output_dir);
  }
  // The stored form of the report, worked out only when the span records it.
  if (call.attach_logs && span.is_recording()) {
    tracing::attach_core_logs(ctx, requestlog::anonymized_for_storage(report));
  }
  // Ended only after the log events are added, so that they belong to a span still open.
  span.end();
  return report;
}

}  // namespace

InProcessRun run_in_process(const InProcessCall& call) {
  InProcessRun run;
  if (call.span_name.empty()) {
    run.report = convert_in_core(call.config_json, call.input_path, call.output_dir);
  } else {
    run.report = traced_core_call(call);
  }
  std::string error = core_report_error(run.report);
  // An error text alone does not fail the run: with data under output_root, error stays empty and
  // the text is found only in the report.
  if (!error.empty() && !output_has_data(call.output_root)) run.error = std::move(error);
  return run;
}

Result<nlohmann::ordered_json> decode_run_report(const std::string& text) {
  // Checked before parsing, so an oversized text costs no decoding; exactly 33554432 bytes still
  // pass.
  if (text.size() > kMaxDecodedReportBytes) {
    return make_error(fmt::format("run report too large: {} bytes (limit {})", text.size(), kMaxDecodedReportBytes));
  }
  // With exceptions off, malformed text yields a discarded value instead of a throw; valid JSON
  // such as "[1]" is refused as well.
  auto report = nlohmann::ordered_json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return make_error("invalid report json");
  return report;
}

}  // namespace gw::convert
