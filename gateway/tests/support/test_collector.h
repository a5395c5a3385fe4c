// A trace collector for tests: a gRPC server on a loopback port that implements the OTLP trace
// service and keeps every span it receives, with its resource attributes. It can be told to
// answer slowly or to fail, to play a collector in trouble.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otlp_trace_service.grpc.pb.h"

namespace gw::testing {

struct ReceivedSpan {
  opentelemetry::proto::trace::v1::Span span;
  std::map<std::string, std::string> resource;  // text attributes of the resource
  std::string scope;
  std::string schema_url;

  std::string trace_hex() const;
  std::string span_hex() const;
  std::string parent_hex() const;
  // A span or event attribute as text ("" when absent); integers in decimal.
  static std::string attr(const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kv,
                          const std::string& key);
  std::string attr(const std::string& key) const { return attr(span.attributes(), key); }
  bool has_attr(const std::string& key) const;
};

class TestCollector {
 public:
  TestCollector();
  ~TestCollector();

  // Listens on 127.0.0.1 and a free port; false when the server could not start.
  bool start();
  void stop();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Each call waits this long before answering.
  void set_delay(std::chrono::milliseconds d);
  // Calls are answered UNAVAILABLE.
  void set_failing(bool on);

  std::vector<ReceivedSpan> spans();
  size_t calls();
  // Waits until at least `n` spans arrived.
  bool wait_for(size_t n, std::chrono::milliseconds timeout);
  // The received spans with that name, in arrival order.
  std::vector<ReceivedSpan> named(const std::string& name);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace gw::testing
