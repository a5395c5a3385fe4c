// gw_http_hello PORT [THREADS]: the smallest keep-alive Beast server we can write, answering every
// request with a fixed JSON body. bench/http/run.sh measures it beside gridwell-api as the ceiling
// of what the framework gives on this machine.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// One connection, alternating between read and respond. Each pending handler holds a shared_ptr to
// the session, so it lives until a handler returns without starting another operation. With one
// operation at a time, buf_ and req_ need no lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream_(std::move(s)) {}
  void run() { read(); }

 private:
  void read() {
    // Clears the previous request's fields and body before the next parse. buf_ is kept, since it
    // may already hold bytes of the next request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->respond();
    });
  }
  void respond() {
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->set(http::field::content_type, "application/json");
    res->body() = "{\"status\":\"online\"}\n";
    res->keep_alive(req_.keep_alive());
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !res->keep_alive()) return;
      self->read();
    });
  }
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
};

// Takes one connection, then re-arms itself, also after an error. Both references must outlive the
// pending handler.
void accept(tcp::acceptor& a, net::io_context& ioc) {
  a.async_accept(net::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
    if (!ec) std::make_shared<Session>(std::move(s))->run();
    accept(a, ioc);
  });
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gw_http_hello PORT [THREADS]\n";
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Must come before the threads start: run() returns at once when there is no work.
  accept(a, ioc);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back([&] { ioc.run(); });
  for (auto& t : ts) t.join();
}
