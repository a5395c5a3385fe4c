// The gateway's one way of running the core in its own process, used by the convert and demo
// convert endpoints, the analysis endpoints and the MCP tools: a tracing span around the blocking
// core call (with the report's log lines attached as events when asked), then the check of what
// came back: the report's error text when the output folder holds no data. Decoding a report is
// bounded in size and linear in its length. Stateless; any number of threads may run it at once
// (the callers bound how many through the conversion slots or the analysis semaphores).
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tracing/span.h"

namespace gw::convert {

struct InProcessCall {
  std::string span_name;        // "core.convert", "core.agent-convert"; "" for no span
  tracing::Attributes attributes;
  bool attach_logs = false;     // the report's log lines as "core.log" events of the span
  std::string config_json;
  std::string input_path;
  std::string output_dir;       // handed to the core
  std::string output_root;      // looked at for data after a failure (the archive's folder)
};

struct InProcessRun {
  std::string report;  // the core's text, as it came back
  // The report's error text when the run failed and left no data under output_root; "" otherwise.
  std::string error;
};

InProcessRun run_in_process(const InProcessCall& call);

// Largest run report the gateway decodes into a document; larger ones are refused, as a wide
// sheet's report grows with its columns far past the input's size.
inline constexpr size_t kMaxDecodedReportBytes = size_t{32} << 20;

// The report as a JSON object. Errors: "invalid report json", or the size refusal
// "run report too large: %d bytes (limit %d)".
Result<nlohmann::ordered_json> decode_run_report(const std::string& text);

}  // namespace gw::convert
