// The test collector's service.
#include "support/test_collector.h"

#include <thread>

#include <grpcpp/grpcpp.h>

namespace gw::testing {

namespace pb_coll = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;

namespace {
// Each byte gives two digits, high half first: 0xaf becomes "af", a 16-byte trace id 32
// characters, and an empty parent id stays "".
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Read as unsigned: a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Doubles get six decimals, so 0.5 becomes "0.500000". Arrays, maps, bytes and unset values give
// "".
std::string value_text(const pb_common::AnyValue& v) {
  switch (v.value_case()) {
    case pb_common::AnyValue::kStringValue: return v.string_value();
    case pb_common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case pb_common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case pb_common::AnyValue::kDoubleValue: return std::to_string(v.double_value());
    default: return {};
  }
}
}  // namespace

std::string ReceivedSpan::trace_hex() const { return hex(span.trace_id()); }
std::string ReceivedSpan::span_hex() const { return hex(span.span_id()); }
std::string ReceivedSpan::parent_hex() const { return hex(span.parent_span_id()); }

// The first matching key wins. A present but empty value also gives "", and has_attr() tells that
// from an absent one.
std::string ReceivedSpan::attr(const google::protobuf::RepeatedPtrField<pb_common::KeyValue>& kv,
                               const std::string& key) {
  for (const auto& a : kv) {
    if (a.key() == key) return value_text(a.value());
  }
  return {};
}

bool ReceivedSpan::has_attr(const std::string& key) const {
  for (const auto& a : span.attributes()) {
    if (a.key() == key) return true;
  }
  return false;
}

// gRPC runs Export on its own threads while the test thread reads and sets the same fields, so mu
// guards them.
class TestCollector::Service final : public pb_coll::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext* ctx, const pb_coll::ExportTraceServiceRequest* req,
                      pb_coll::ExportTraceServiceResponse*) override {
    std::chrono::milliseconds delay;
    bool failing;
    {
      std::lock_guard lk(mu);
      // Counted before the wait and the failure, so failed calls show in calls() though they store
      // no spans.
      ++calls;
      // Copied so that the wait below runs without the lock; a setter called meanwhile affects
      // later calls only.
      delay = this->delay;
      failing = this->failing;
    }
    auto until = std::chrono::steady_clock::now() + delay;
    // Sleeps in short steps so that a client's cancelled or expired call ends the wait early.
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (failing) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector is failing on purpose");
    std::lock_guard lk(mu);
    for (const auto& rs : req->resource_spans()) {
      std::map<std::string, std::string> res;
      for (const auto& a : rs.resource().attributes()) res[a.key()] = value_text(a.value());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans.push_back({s, res, ss.scope().name(), rs.schema_url()});
      }
    }
    // Sent once per request with mu still held, so a waiter sees the whole request's spans.
    cv.notify_all();
    return grpc::Status::OK;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReceivedSpan> spans;
  size_t calls = 0;
  std::chrono::milliseconds delay{0};
  bool failing = false;
};

TestCollector::TestCollector() : service_(std::make_unique<Service>()) {}

TestCollector::~TestCollector() { stop(); }

bool TestCollector::start() {
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; BuildAndStart writes the chosen port to port_, which stop()
  // leaves in place.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
  return server_ && port_ > 0;
}

void TestCollector::stop() {
  if (server_) {
    // Calls still running after two seconds are cancelled, which also ends the wait in Export. The
    // null check lets the destructor follow an explicit stop().
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
}

void TestCollector::set_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(service_->mu);
  service_->delay = d;
}

void TestCollector::set_failing(bool on) {
  std::lock_guard lk(service_->mu);
  service_->failing = on;
}

std::vector<ReceivedSpan> TestCollector::spans() {
  std::lock_guard lk(service_->mu);
  return service_->spans;
}

size_t TestCollector::calls() {
  std::lock_guard lk(service_->mu);
  return service_->calls;
}

bool TestCollector::wait_for(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(service_->mu);
  // Waiting releases mu so that Export can store. The count covers spans since construction, not
  // since this call.
  return service_->cv.wait_for(lk, timeout, [&] { return service_->spans.size() >= n; });
}

std::vector<ReceivedSpan> TestCollector::named(const std::string& name) {
  std::vector<ReceivedSpan> out;
  // spans() returns a copy, so moving out of it leaves the service's list intact.
  for (auto& s : spans()) {
    if (s.span.name() == name) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace gw::testing
