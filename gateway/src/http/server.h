// The HTTP/1.1 server on Boost.Beast: I/O threads read request headers and then the whole body
// asynchronously (header size limit, a deadline and a minimum rate for the body, write time-outs),
// spooling a large body to an unnamed file; only then does a bounded worker pool run the handler,
// which reads the body from the spool through Request::body. A slow client therefore holds a
// socket and a spool, never a handler thread. Requests the inline probe vouches for (cheap
// answers that cannot wait) skip the pool and are answered on the I/O thread. shutdown() stops
// accepting and waits for the requests in progress.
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
  // Bodies are read ahead of the handler up to this many bytes (0: no bound). A body declared
  // larger is left on the connection: the handler sees a read failure (kBodyTooLarge) and the
  // server drains a bounded amount after the answer.
  uint64_t body_limit = 0;
  std::chrono::seconds body_timeout{900};  // for the whole body
  // After the first seconds of the body, a client whose average rate falls below this many bytes
  // per second is answered 408 (0: no minimum).
  uint64_t body_min_rate = 1024;
  std::string spool_dir;  // directory of the unnamed spool files ("" = the system's temporary one)
  std::chrono::seconds write_timeout{300};  // per answer
  // Fields of the answers the server writes itself, before a request is complete (400, 408, 431).
  Headers own_answer_headers;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler, InlineProbe inline_probe = {});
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
