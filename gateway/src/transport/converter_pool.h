// HTTP clients for a remote conversion service: the shared client for converter.url with the
// internal key, and a table of per-backend clients (empty when built). A client keeps idle
// connections for reuse (at most 10 per host and 100 in all, closed after 90 s idle), connects
// within 5 s with TCP keep-alive every 30 s, and bounds every whole request by
// converter.timeout_sec (65 s when not positive). Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/settings.h"

namespace gw::transport {

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

class ConverterClient {
 public:
  ConverterClient(std::string base_url, std::string internal_api_key, std::chrono::seconds timeout);
  ~ConverterClient();

  const std::string& base_url() const { return base_url_; }
  std::chrono::seconds timeout() const { return timeout_; }
  // One request to base_url + path; the internal key travels in X-Internal-Key when set.
  Result<HttpReply> request(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& content_type = "application/octet-stream");
  size_t idle_connections() const;

 private:
  struct Idle;
  std::string base_url_, api_key_, host_, port_, prefix_;
  bool valid_ = false;
  std::chrono::seconds timeout_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Idle>> idle_;
};

class ConverterClientPool {
 public:
  ConverterClientPool(std::shared_ptr<ConverterClient> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<ConverterClient> shared() const { return shared_; }
  std::shared_ptr<ConverterClient> backend(const std::string& name) const;
  void set_backend(const std::string& name, std::shared_ptr<ConverterClient> c);
  size_t backend_count() const;

 private:
  std::shared_ptr<ConverterClient> shared_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ConverterClient>> clients_;
};

std::shared_ptr<ConverterClient> new_converter_client(const std::string& base_url, const std::string& key,
                                                      std::chrono::seconds timeout);
// From converter.url, converter.internal_api_key and converter.timeout_sec.
std::shared_ptr<ConverterClientPool> new_converter_client_pool(const config::Settings& c);

}  // namespace gw::transport
