// The worker's health endpoint: plain HTTP/1.1 on its own thread, one request at a time.
// "/health" and "/health/" answer 200 "OK", "/metrics" and "/metrics/" the Prometheus text, anything
// else 404 "Not Found"; any method, Content-Type text/plain. Stops within about 500 ms of the flag.
#pragma once

#include <string>

#include "base/result.h"
#include "worker/shutdown.h"

namespace gw::worker {

// Binds `address` ("host:port"), else 127.0.0.1 with the same port text; blocks until the flag is
// set. Error "Failed to bind health server to <fallback>: <reason>" when neither binds.
Status run_health_server(const std::string& address, ShutdownFlag flag);

// The status and body for one request target (the request handling without sockets).
struct HealthAnswer {
  int status;
  std::string body;
  std::string content_type = "text/plain";
};
HealthAnswer answer_health_request(const std::string& target);

}  // namespace gw::worker
