// Span export over OTLP/gRPC without transport security, as the collector's trace service
// defines it; the resource and the instrumentation scope are fixed per exporter.
#pragma once

#include <memory>
#include <string>

#include "tracing/batch_processor.h"
#include "tracing/span.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace gw::tracing {

struct Resource {
  Attributes attrs;
  std::string schema_url;
};

// The request that carries `batch` (tests read it back).
void build_export_request(const Resource& res, const std::string& scope_name, const std::vector<SpanData>& batch,
                          opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest* out);

// Checks `endpoint` ("host:port", "[v6]:port") and creates the channel (it connects lazily).
// An endpoint that is not of that form is the error "invalid endpoint %q".
Result<std::shared_ptr<SpanExporter>> make_otlp_exporter(const std::string& endpoint, Resource resource,
                                                         std::string scope_name);

}  // namespace gw::tracing
