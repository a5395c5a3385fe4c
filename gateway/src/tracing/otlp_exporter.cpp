// Conversion of spans into OTLP messages and the gRPC call that sends them.
#include "tracing/otlp_exporter.h"

#include <mutex>

#include <grpcpp/grpcpp.h>

#include "otlp_trace_service.grpc.pb.h"

namespace gw::tracing {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_coll = opentelemetry::proto::collector::trace::v1;

namespace {

// Appends one KeyValue per attribute in the given order and does not look for duplicates, so
// keeping keys unique is the caller's job. The repeated field owns what Add() returns.
void fill_attrs(const Attributes& attrs, google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out) {
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    auto* v = kv->mutable_value();
    // The stored type chooses the OTLP field. The last branch takes whatever is left, today only
    // bool, so a type added to AttrValue needs a branch of its own before it.
    std::visit(
        [v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) v->set_string_value(x);
          else if constexpr (std::is_same_v<T, int64_t>) v->set_int_value(x);
          else if constexpr (std::is_same_v<T, double>) v->set_double_value(x);
          else v->set_bool_value(x);
        },
        a.value);
  }
}

// Times before the epoch become 0 because the OTLP field is unsigned: a plain cast of -1 ns would
// give 18446744073709551615.
uint64_t unix_nanos(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

bool valid_port(std::string_view p) {
  // The length cap keeps n from overflowing, as five digits reach 99999 at most. Leading zeros
  // pass ("00080" is 80), while "0" and "65536" fail the range check below.
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

bool valid_endpoint(std::string_view e) {
  if (e.empty() || e.find_first_of(" \t\r\n/") != std::string_view::npos) return false;
  if (e.front() == '[') {
    size_t close = e.find(']');
    // For "[::1]:4317" close is 4, the colon is at 5 and the port starts at 6. close > 1 refuses
    // empty brackets, and the size check comes before e[close + 1] so the index stays in bounds.
    // The text between the brackets is not parsed as an address.
    return close != std::string_view::npos && close > 1 && close + 1 < e.size() && e[close + 1] == ':' &&
           valid_port(e.substr(close + 2));
  }
  size_t colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (e.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  return valid_port(e.substr(colon + 1));
}

class OtlpExporter : public SpanExporter {
 public:
  OtlpExporter(std::shared_ptr<grpc::Channel> ch, Resource res, std::string scope)
      : stub_(pb_coll::TraceService::NewStub(ch)), res_(std::move(res)), scope_(std::move(scope)) {}

  Status export_spans(const std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) override {
    pb_coll::ExportTraceServiceRequest req;
    build_export_request(res_, scope_, batch, &req);
    pb_coll::ExportTraceServiceResponse resp;
    grpc::ClientContext ctx;
    // The caller's deadline is on the steady clock but is handed to gRPC on the system clock, so
    // the remaining time is carried over. A deadline already past gives a negative remainder, and
    // the call then fails as expired.
    auto left = deadline - std::chrono::steady_clock::now();
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    {
      // Checking cancelled_ and publishing ctx under one lock leaves no gap: a concurrent cancel()
      // is either seen here or finds running_ set. The lock is released before the RPC, otherwise
      // cancel() would have to wait for the call it is meant to stop.
      std::lock_guard lk(mu_);
      if (cancelled_) return make_error("export cancelled");
      running_ = &ctx;
    }
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    {
      std::lock_guard lk(mu_);
      // ctx lives on this stack frame, so the pointer must be cleared before the function returns
      // or cancel() could touch a destroyed context.
      running_ = nullptr;
    }
    if (!st.ok()) return make_error("rpc error: code = " + std::to_string(st.error_code()) + " desc = " + st.error_message());
    return {};
  }

  void cancel() override {
    std::lock_guard lk(mu_);
    // The flag is never reset: after one cancel() later exports fail at once without a call.
    cancelled_ = true;
    if (running_) running_->TryCancel();
  }

 private:
  std::unique_ptr<pb_coll::TraceService::Stub> stub_;
  Resource res_;
  std::string scope_;
  std::mutex mu_;
  grpc::ClientContext* running_ = nullptr;
  bool cancelled_ = false;
};

}  // namespace

void build_export_request(const Resource& res, const std::string& scope_name, const std::vector<SpanData>& batch,
                          pb_coll::ExportTraceServiceRequest* out) {
  // The whole batch goes under one resource and one scope. The add_ calls append, so `out` should
  // start empty; the pointers they return belong to it.
  auto* rs = out->add_resource_spans();
  fill_attrs(res.attrs, rs->mutable_resource()->mutable_attributes());
  rs->set_schema_url(res.schema_url);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(scope_name);
  for (const SpanData& d : batch) {
    auto* s = ss->add_spans();
    s->set_trace_id(d.context.trace_id.data(), d.context.trace_id.size());
    s->set_span_id(d.context.span_id.data(), d.context.span_id.size());
    bool has_parent = false;
    // An all-zero parent marks a root span, and the field is then left unset rather than sent as
    // eight zero bytes.
    for (uint8_t b : d.parent_span_id) has_parent = has_parent || b != 0;
    if (has_parent) s->set_parent_span_id(d.parent_span_id.data(), d.parent_span_id.size());
    s->set_name(d.name);
    s->set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
    s->set_start_time_unix_nano(unix_nanos(d.start));
    s->set_end_time_unix_nano(unix_nanos(d.end));
    s->set_flags(d.context.flags);
    fill_attrs(d.attrs, s->mutable_attributes());
    for (const Event& e : d.events) {
      auto* ev = s->add_events();
      ev->set_name(e.name);
      ev->set_time_unix_nano(unix_nanos(e.time));
      fill_attrs(e.attrs, ev->mutable_attributes());
    }
    // kUnset leaves the status message out altogether.
    if (d.status != StatusCode::kUnset) {
      s->mutable_status()->set_code(d.status == StatusCode::kError ? pb_trace::Status::STATUS_CODE_ERROR
                                                                   : pb_trace::Status::STATUS_CODE_OK);
      s->mutable_status()->set_message(d.status_message);
    }
  }
}

Result<std::shared_ptr<SpanExporter>> make_otlp_exporter(const std::string& endpoint, Resource resource,
                                                         std::string scope_name) {
  // Checked up front because the channel connects lazily: a malformed address would otherwise show
  // up only when a batch is exported.
  if (!valid_endpoint(endpoint)) return make_error("invalid endpoint \"" + endpoint + "\"");
  auto ch = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
  if (!ch) return make_error("grpc channel could not be created for " + endpoint);
  return std::shared_ptr<SpanExporter>(std::make_shared<OtlpExporter>(ch, std::move(resource), std::move(scope_name)));
}

}  // namespace gw::tracing
