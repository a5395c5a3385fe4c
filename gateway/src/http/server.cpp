// Beast sessions: header read on the I/O threads, handler on the worker pool, body reads bridged
// from the worker thread onto the session's strand, answer written back on the strand.
#include "http/server.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/worker_pool.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Session;

// Request parser keeping header fields in our own container and writing body bytes straight into
// the buffer the handler reads into (need_buffer when it is full).
class RequestParser : public bhttp::basic_parser<true> {
 public:
  bhttp::verb method = bhttp::verb::unknown;
  std::string method_str, target;
  Headers headers;
  char* buf = nullptr;
  size_t size = 0;

 private:
  void on_request_impl(bhttp::verb m, beast::string_view ms, beast::string_view t, int, beast::error_code&) override {
    method = m;
    method_str.assign(ms.data(), ms.size());
    target.assign(t.data(), t.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t take(beast::string_view body, beast::error_code& ec) {
    if (!buf || size == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(size, body.size());
    std::memcpy(buf, body.data(), n);
    buf += n;
    size -= n;
    return n;
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
};

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), acceptor(ioc), pool(opts.workers, opts.queue) {}

  ServerOptions opts;
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor;
  WorkerPool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  unsigned short bound_port = 0;
  // Keeps the I/O threads running while handlers are busy on the worker pool and no socket
  // operation is pending (after the acceptor closed at shutdown, for instance).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  void do_accept();
  void request_done() {
    std::lock_guard lk(mu);
    --active;
    cv.notify_all();
  }
};

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool iequals(std::string_view a, std::string_view b) { return str::lower(a) == str::lower(b); }

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> srv)
      : stream_(std::move(socket)), srv_(std::move(srv)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                             : addr.to_string() + ":" + std::to_string(ep.port());
    }
  }

  ~Session() {
    std::lock_guard lk(srv_->mu);
    srv_->sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lk(srv_->mu);
      srv_->sessions[this] = weak_from_this();
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

  // At shutdown: a connection waiting for its next request is closed (on the session's strand).
  void post_close_if_idle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) {
        beast::error_code ec;
        self->stream_.socket().close(ec);
      }
    });
  }

  // After the I/O threads stopped: cancel whatever is pending so its handler releases the session.
  void abort() { stream_.close(); }

  // Body read from a worker thread: runs the read on the strand and waits for it.
  Result<size_t> read_body(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    while (true) {
      if (body_done_) return size_t{0};
      std::promise<std::pair<beast::error_code, size_t>> p;
      auto f = p.get_future();
      net::post(stream_.get_executor(), [this, self = shared_from_this(), buf, n, &p] {
        auto do_read = [this, self, buf, n, &p] {
          parser_->buf = buf;
          parser_->size = n;
          stream_.expires_after(srv_->opts.body_timeout);
          bhttp::async_read(stream_, buffer_, *parser_, [this, self, n, &p](beast::error_code ec, size_t) {
            size_t got = n - parser_->size;
            parser_->buf = nullptr;
            parser_->size = 0;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (parser_->is_done()) body_done_ = true;
            p.set_value({ec, got});
          });
        };
        if (expect_continue_ && !continue_sent_) {
          continue_sent_ = true;
          stream_.expires_after(srv_->opts.write_timeout);
          net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                           [self, do_read, &p](beast::error_code ec, size_t) {
                             if (ec) {
                               p.set_value({ec, 0});
                               return;
                             }
                             do_read();
                           });
          return;
        }
        do_read();
      });
      auto [ec, got] = f.get();
      if (ec) return make_error("read body: " + ec.message());
      if (got > 0 || body_done_) return got;
    }
  }

  bool awaiting_continue() const { return expect_continue_ && !continue_sent_; }
  bool body_done() const { return body_done_; }

 private:
  void read_header() {
    if (srv_->stopping) return close_now();
    parser_.emplace();
    parser_->header_limit(srv_->opts.header_limit);
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    expect_continue_ = false;
    body_done_ = false;
    stream_.expires_after(srv_->opts.header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
      return write_simple(431, "Request Header Fields Too Large");
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset) {
      return close_now();
    }
    if (ec) return write_simple(400, "Bad Request");

    busy_ = true;
    {
      std::lock_guard lk(srv_->mu);
      ++srv_->active;
    }
    auto req = std::make_shared<Request>();
    req->method = parser_->method;
    req->method_text = parser_->method_str;
    req->target = parser_->target;
    size_t q = req->target.find('?');
    req->path = percent_decode(std::string_view(req->target).substr(0, q), false);
    if (q != std::string::npos) req->raw_query = req->target.substr(q + 1);
    req->headers = std::move(parser_->headers);
    if (auto cl = parser_->content_length()) req->content_length = *cl;
    req->remote_addr = remote_;
    keep_alive_ = parser_->keep_alive();
    expect_continue_ = iequals(req->headers.value("Expect"), "100-continue");
    body_done_ = parser_->is_done();
    req->body = std::make_shared<SocketBody>(shared_from_this());

    auto self = shared_from_this();
    bool queued = srv_->pool.submit([self, req] {
      auto res = std::make_shared<Response>();
      try {
        *res = self->srv_->handler(*req);
      } catch (const std::exception& e) {
        log::printf("[server] handler failed: {}", e.what());
        *res = Response::message(500, "Internal Server Error");
      } catch (...) {
        *res = Response::message(500, "Internal Server Error");
      }
      // Fields fixed by middleware before the handler ran; the answer's own take precedence.
      for (const auto& [name, value] : req->response_headers) {
        bool multi = Headers::name_equal(name, "Set-Cookie") || Headers::name_equal(name, "Vary");
        if (multi || !res->headers.has(name)) res->headers.add(name, value);
      }
      bool head = req->method == bhttp::verb::head;
      net::post(self->stream_.get_executor(), [self, res, head] { self->write(res, head); });
    });
    if (!queued) {
      auto res = std::make_shared<Response>(Response::message(503, "Service Unavailable"));
      res->close = true;
      write(res, false);
    }
  }

  class SocketBody : public BodyReader {
   public:
    explicit SocketBody(std::shared_ptr<Session> s) : s_(std::move(s)) {}
    Result<size_t> read(char* buf, size_t n) override { return s_->read_body(buf, n); }
    bool awaiting_continue() const override { return s_->awaiting_continue(); }
    bool done() const override { return s_->body_done(); }

   private:
    std::shared_ptr<Session> s_;
  };

  template <class Msg>
  void fill_fields(Msg& m, const Response& r) {
    for (const auto& [name, value] : r.headers) m.insert(name, value);
  }

  void write(const std::shared_ptr<Response>& r, bool head) {
    // A body the handler did not read to its end cannot be skipped reliably: close afterwards.
    bool keep = keep_alive_ && !r->close && !srv_->stopping && body_done_;
    stream_.expires_after(srv_->opts.write_timeout);
    auto on_sent = std::move(r->on_sent);
    auto done = [self = shared_from_this(), keep, on_sent](beast::error_code ec, size_t) {
      if (on_sent) on_sent(!ec);
      self->on_written(ec, keep);
    };
    if (!r->file_path.empty()) {
      bhttp::file_body::value_type file;
      beast::error_code ec;
      file.open(r->file_path.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<bhttp::response<bhttp::file_body>>(static_cast<bhttp::status>(r->status), 11);
        fill_fields(*res, *r);
        auto size = file.size();
        res->body() = std::move(file);
        res->content_length(size);
        res->keep_alive(keep);
        if (head) {
          auto sres = std::make_shared<bhttp::response<bhttp::empty_body>>(static_cast<bhttp::status>(r->status), 11);
          fill_fields(*sres, *r);
          sres->content_length(size);
          sres->keep_alive(keep);
          bhttp::async_write(stream_, *sres, [sres, done](beast::error_code e, size_t n) { done(e, n); });
          return;
        }
        bhttp::async_write(stream_, *res, [res, done](beast::error_code e, size_t n) { done(e, n); });
        return;
      }
      *r = Response::message(500, "Internal Server Error");
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r->status), 11);
    fill_fields(*res, *r);
    res->body() = std::move(r->body);
    res->keep_alive(keep);
    res->prepare_payload();
    if (head) res->body().clear();
    bhttp::async_write(stream_, *res, [res, done](beast::error_code e, size_t n) { done(e, n); });
  }

  void on_written(beast::error_code ec, bool keep) {
    if (busy_) {
      busy_ = false;
      srv_->request_done();
    }
    if (ec || !keep) return linger_close();
    read_header();
  }

  // An answer written before the request was complete (431, 400).
  void write_simple(unsigned status, const char* text) {
    auto r = std::make_shared<Response>(Response::message(status, text));
    r->close = true;
    keep_alive_ = false;
    write(r, false);
  }

  void close_now() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Half-close, then discard what the client still sends for a moment, so that unread request
  // bytes do not turn our close into a reset that destroys the answer in flight.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    drain_ = std::make_shared<std::array<char, 16384>>();
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(2));
    drain_more();
  }

  void drain_more() {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (1u << 20)) return self->close_now();
      self->drain_more();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<HttpServer::Impl> srv_;
  std::string remote_;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::atomic<bool> body_done_{false};
  std::shared_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
};

void HttpServer::Impl::do_accept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      std::make_shared<Session>(std::move(s), self)->start();
    } else {
      log::printf("[server] accept failed: {}", ec.message());
    }
    if (!self->stopping) self->do_accept();
  });
}

HttpServer::HttpServer(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  impl_->pool.stop();
  // Pending operations hold their sessions, and sessions hold the server: cancel them and run
  // their handlers once here, on this thread, so everything is released.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [_, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->abort();
  live.clear();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->ioc.restart();
  impl_->ioc.poll();
}

Status HttpServer::listen() {
  const std::string& addr = impl_->opts.address;
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  auto fail = [&](const std::string& what, const beast::error_code& ec) {
    return make_error("listen tcp " + addr + ": " + what + ": " + ec.message());
  };
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(h, "0", tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup " + h, ec ? ec : net::error::host_not_found);
    ep = results.begin()->endpoint();
  }
  unsigned long p = 0;
  try {
    size_t pos = 0;
    p = std::stoul(port, &pos, 10);
    if (pos != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return make_error("listen tcp " + addr + ": address " + port + ": invalid port");
  }
  ep.port(static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
    a.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return fail("bind", ec);
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl_->bound_port = a.local_endpoint(ec).port();
  return {};
}

void HttpServer::start() {
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->do_accept();
  size_t n = impl_->opts.io_threads ? impl_->opts.io_threads : 1;
  for (size_t i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { impl->ioc.run(); });
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

Status HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  impl_->stopping = true;
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [_, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->post_close_if_idle();
  live.clear();
  std::unique_lock lk(impl_->mu);
  bool drained = impl_->cv.wait_until(lk, until, [&] { return impl_->active.load() == 0; });
  lk.unlock();
  if (!drained) return make_error("context deadline exceeded");
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  impl_->pool.stop();
  return {};
}

}  // namespace gw::http
