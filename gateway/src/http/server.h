// The HTTP/1.1 server on Boost.Beast: I/O threads read request headers asynchronously (header
// size limit, read and write time-outs), a bounded worker pool runs the handler for each request,
// and the body is read lazily by the handler through Request::body, so a large upload can be
// streamed to disk. shutdown() stops accepting and waits for the requests in progress.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/types.h"
#include "base/result.h"

namespace gw::http {

struct ServerOptions {
  std::string address;  // "host:port", "[v6]:port" or ":port" (every interface)
  size_t io_threads = 2;
  size_t workers = 64;
  size_t queue = 4096;
  uint32_t header_limit = 1u << 20;  // bytes of the request line and header fields; above: 431
  std::chrono::seconds header_timeout{30};  // also the idle time of a kept-alive connection
  std::chrono::seconds body_timeout{60};    // per body read
  std::chrono::seconds write_timeout{300};  // per answer
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Resolves and binds the address; the error reads like "listen tcp :80: bind: ...".
  Status listen();
  // Starts accepting and serving on background threads.
  void start();
  // Stops accepting, closes idle connections and waits for the requests in progress up to
  // `deadline`; the error "context deadline exceeded" when they do not end in time.
  Status shutdown(std::chrono::steady_clock::duration deadline);
  unsigned short port() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace gw::http
