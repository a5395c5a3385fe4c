// Beast sessions: header and body read on the I/O threads (the body into a spool), handler on the
// worker pool (or at once, for what the inline probe vouches for), answer written back on the
// session's strand.
#include "http/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
// the buffer given (need_buffer when it is full). It refuses framing that two parties could read
// differently: a Transfer-Encoding other than a single final "chunked" (RFC 9112 6.3) and a
// missing or repeated Host in HTTP/1.1. Beast itself refuses conflicting Content-Length fields,
// Content-Length beside Transfer-Encoding and bad chunk sizes, and unfolds obs-fold into blanks
// before the value reaches us.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  bhttp::verb method = bhttp::verb::unknown;
  std::string method_str, target;
  Headers headers;
  char* buf = nullptr;
  size_t size = 0;

 private:
  int version_ = 11;
  int hosts_ = 0;
  int chunked_ = 0;
  bool other_coding_ = false;
  bool has_te_ = false;

  void on_request_impl(bhttp::verb m, beast::string_view ms, beast::string_view t, int version,
                       beast::error_code&) override {
    method = m;
    method_str.assign(ms.data(), ms.size());
    target.assign(t.data(), t.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, beast::error_code&) override {
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::host) ++hosts_;
    if (f == bhttp::field::transfer_encoding) {
      has_te_ = true;
      for (const auto& part : str::split(v, ',')) {
        std::string coding = str::lower(str::trim(part));
        if (coding.empty()) continue;  // empty list elements are allowed and mean nothing
        if (coding == "chunked" && !other_coding_ && chunked_ == 0) {
          ++chunked_;
        } else {
          other_coding_ = true;  // another coding, chunked twice, or something after chunked
        }
      }
    }
    headers.add(std::string_view(name.data(), name.size()), v);
  }
  void on_header_impl(beast::error_code& ec) override {
    if (has_te_ && (other_coding_ || chunked_ != 1 || version_ < 11)) {
      ec = bhttp::error::bad_transfer_encoding;
    } else if (hosts_ > 1 || (version_ >= 11 && hosts_ == 0)) {
      ec = bhttp::error::bad_field;
    }
  }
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

// A body read ahead of the handler: the first bytes in memory, the rest in a file without a name
// (it vanishes with the descriptor, so a crash leaves nothing behind). Filled on the session's
// strand, then read by the handler's thread; the two never overlap.
class SpoolBody : public BodyReader {
 public:
  explicit SpoolBody(std::string dir) : dir_(std::move(dir)) {}
  ~SpoolBody() override {
    if (fd_ >= 0) ::close(fd_);
  }
  SpoolBody(const SpoolBody&) = delete;
  SpoolBody& operator=(const SpoolBody&) = delete;

  // Errno of the failure, 0 on success. A body that outgrows memory goes to the file as a whole,
  // its first bytes included, so the file can become the upload itself (link_to).
  int append(const char* p, size_t n) {
    if (fd_ < 0 && mem_.size() + n <= kInMemory) {
      mem_.append(p, n);
      return 0;
    }
    if (fd_ < 0) {
      if (int e = open_file(); e != 0) return e;
      if (int e = write_file(mem_.data(), mem_.size()); e != 0) return e;
      std::string().swap(mem_);
    }
    return write_file(p, n);
  }
  // The body went on past the server's bound: after what was kept, reads fail.
  void mark_too_large() { too_large_ = true; }
  // The rest of the body could not be stored (a full disk): after what was kept, reads fail with
  // the words the conversion API uses for its own spool failures, so the client reads one message
  // whichever spool failed.
  void mark_not_stored(int err) { not_stored_ = std::string("the upload could not be stored: ") + std::strerror(err); }

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ < mem_.size()) {
      size_t k = std::min(n, mem_.size() - pos_);
      std::memcpy(buf, mem_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    uint64_t off = pos_ - mem_.size();
    if (fd_ >= 0 && off < file_size_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, file_size_ - off));
      while (true) {
        ssize_t r = ::pread(fd_, buf, want, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return make_error(ErrorCode::Io, std::string("read body spool: ") + (r < 0 ? std::strerror(errno) : "short file"));
        pos_ += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
      }
    }
    if (!not_stored_.empty()) return make_error(ErrorCode::Io, not_stored_);
    if (too_large_) return make_error(ErrorCode::TooLarge, std::string(kBodyTooLarge));
    return size_t{0};
  }
  // Nothing of the body is left on the connection.
  bool done() const override { return !too_large_ && not_stored_.empty(); }

  // An unnamed spool file gets the name by a hard link; the file the handler would have written
  // gets the same permissions.
  bool link_to(const std::string& path, uint64_t max_bytes) override {
    if (!unnamed_ || pos_ != 0 || !mem_.empty() || !done() || file_size_ > max_bytes) return false;
    if (::fchmod(fd_, 0666 & ~process_umask()) != 0) return false;
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) {
      // Without the capability AT_EMPTY_PATH needs, the descriptor's /proc name does the same.
      std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    }
    pos_ = file_size_;
    return true;
  }

 private:
  static constexpr size_t kInMemory = 256 * 1024;

  static mode_t process_umask() {
    static const mode_t mask = [] {
      // Read without changing it: umask() itself would race with files other threads create.
      if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
          unsigned m = 0;
          if (std::sscanf(line, "Umask: %o", &m) == 1) {
            std::fclose(f);
            return static_cast<mode_t>(m);
          }
        }
        std::fclose(f);
      }
      return static_cast<mode_t>(022);
    }();
    return mask;
  }

  int write_file(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      p += w;
      n -= static_cast<size_t>(w);
      file_size_ += static_cast<uint64_t>(w);
    }
    return 0;
  }

  int open_file() {
    std::string dir = dir_;
    if (dir.empty()) {
      std::error_code ec;
      dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) dir = "/tmp";
    }
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    unnamed_ = fd_ >= 0;
    if (fd_ < 0) {  // a file system without unnamed files: a named one, unlinked at once
      std::string templ = dir + "/.http-body-XXXXXX";
      fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
      if (fd_ < 0) return errno;
      ::unlink(templ.c_str());
    }
    return 0;
  }

  std::string dir_;
  std::string mem_;
  int fd_ = -1;
  bool unnamed_ = false;  // O_TMPFILE: can be given a name later
  uint64_t file_size_ = 0;
  uint64_t pos_ = 0;
  bool too_large_ = false;
  std::string not_stored_;
};

// A file sent as an answer's body, read in large blocks (Beast's own file body reads 4 KiB at a
// time, one system call pair per 4 KiB of a large archive).
struct FileBody {
  struct value_type {
    int fd = -1;
    uint64_t size = 0;
    value_type() = default;
    value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
    value_type& operator=(value_type&& o) noexcept {
      std::swap(fd, o.fd);
      size = o.size;
      return *this;
    }
    ~value_type() {
      if (fd >= 0) ::close(fd);
    }
    bool open(const std::string& path) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0) return false;
      size = static_cast<uint64_t>(st.st_size);
      return true;
    }
  };
  static std::uint64_t size(const value_type& v) { return v.size; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (offset_ >= body_.size) return boost::none;
      if (!buf_) buf_ = std::make_unique<char[]>(kBlock);
      size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, body_.size - offset_));
      ssize_t r;
      do {
        r = ::pread(body_.fd, buf_.get(), want, static_cast<off_t>(offset_));
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (r == 0) {
        ec = bhttp::error::short_read;  // the file shrank after its size was announced
        return boost::none;
      }
      offset_ += static_cast<uint64_t>(r);
      return std::make_pair(net::const_buffer(buf_.get(), static_cast<size_t>(r)), offset_ < body_.size);
    }

   private:
    static constexpr size_t kBlock = 512 * 1024;
    const value_type& body_;
    uint64_t offset_ = 0;
    std::unique_ptr<char[]> buf_;
  };
};

// A body declared larger than the server reads ahead: it stays on the connection, the handler
// refuses the request without reading it, and the server drains a bounded amount after the answer.
class UnreadBody : public BodyReader {
 public:
  explicit UnreadBody(bool awaiting_continue) : awaiting_continue_(awaiting_continue) {}
  Result<size_t> read(char*, size_t) override { return make_error(ErrorCode::TooLarge, std::string(kBodyTooLarge)); }
  bool awaiting_continue() const override { return awaiting_continue_; }
  bool done() const override { return true; }  // the server drains it, not the handler

 private:
  bool awaiting_continue_;
};

class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  Impl(ServerOptions o, Handler h, InlineProbe p)
      : opts(std::move(o)), handler(std::move(h)), probe(std::move(p)), pool(opts.workers, opts.queue) {}

  ServerOptions opts;
  Handler handler;
  InlineProbe probe;
  net::io_context ioc;
  // One per address the listen host stands for (a name such as localhost may stand for both
  // loopbacks), all on the same port.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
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

  void do_accept(tcp::acceptor& a);
  void close_acceptors() {
    beast::error_code ec;
    for (auto& a : acceptors) a->close(ec);
  }
  // Counted without the lock: only a shutdown waits for the count, and it sets `stopping` before
  // it reads the count, so a request that ends and sees no shutdown is seen by it as ended.
  void request_done() {
    --active;
    if (stopping) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
};

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A body's first seconds are not held to the minimum rate (connection start-up, a client that
// waits a moment before sending).
constexpr std::chrono::seconds kRateGrace{10};
// What is discarded of an unread body after the answer before the connection closes.
constexpr std::chrono::seconds kDrainTime{5};
constexpr size_t kDrainBytes = 64u << 20;

bool iequals(std::string_view a, std::string_view b) { return str::lower(a) == str::lower(b); }

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<HttpServer::Impl> srv)
      : stream_(std::move(socket)), body_timer_(stream_.get_executor()), srv_(std::move(srv)) {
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
  void abort() {
    stream_.close();
    body_timer_.cancel();
  }

 private:
  void read_header() {
    if (srv_->stopping) return close_now();
    parser_.emplace();
    parser_->header_limit(srv_->opts.header_limit);
    parser_->body_limit(boost::none);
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
    ++srv_->active;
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
    bool expect_continue = iequals(req->headers.value("Expect"), "100-continue");

    if (parser_->is_done()) {
      body_done_ = true;
      if (probe_inline(*req)) return answer_inline(req);
      return dispatch(req);
    }
    uint64_t limit = srv_->opts.body_limit;
    if (limit > 0 && req->content_length && *req->content_length > limit) {
      req->body = std::make_shared<UnreadBody>(expect_continue);
      return dispatch(req);
    }
    spool_ = std::make_shared<SpoolBody>(srv_->opts.spool_dir);
    received_ = 0;
    // Content-Length framing: the bytes are read without the parser (which would hand them over
    // in pieces of at most 64 KiB); chunked bodies keep going through it.
    raw_left_ = parser_->chunked() ? 0 : parser_->content_length().value_or(0);
    body_start_ = std::chrono::steady_clock::now();
    if (!expect_continue) return read_body(req);
    stream_.expires_after(srv_->opts.write_timeout);
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), req](beast::error_code ec, size_t) {
                       if (ec) return self->abandon();
                       self->read_body(req);
                     });
  }

  // The body's deadline: the whole-body time-out, and earlier the moment the average rate since
  // the first body byte was awaited would fall below the minimum (after a grace period for a slow
  // start). It only moves later as bytes come in.
  std::chrono::steady_clock::time_point body_deadline() const {
    const auto& o = srv_->opts;
    auto until = body_start_ + o.body_timeout;
    if (o.body_min_rate > 0) {
      auto allowed = kRateGrace + std::chrono::milliseconds(received_ * 1000 / o.body_min_rate);
      until = std::min(until, body_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed));
    }
    return until;
  }

  // One timer for the whole body (our own rather than the stream's expiry, which would close the
  // socket before the 408): when it fires before the deadline, which moved on meanwhile, it waits
  // again; past the deadline it cancels the read. No timer work per block of the body.
  void arm_body_timer() {
    body_timer_.expires_at(body_deadline());
    body_timer_.async_wait([self = shared_from_this(), gen = body_gen_](beast::error_code ec) {
      if (ec || gen != self->body_gen_) return;
      if (std::chrono::steady_clock::now() < self->body_deadline()) return self->arm_body_timer();
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // One step of reading the body ahead of the handler into chunk_. A body framed by Content-Length
  // is read straight from the socket (the bytes that came with the header first); a chunked one
  // goes through the parser. A sender that fills the block gets a larger one, up to kChunkMax; a
  // slow one keeps the small one.
  void read_body(const std::shared_ptr<Request>& req) {
    if (!chunk_) {
      chunk_cap_ = kChunkMin;
      chunk_ = std::make_unique<char[]>(chunk_cap_);
    }
    if (!body_timer_armed_) {
      body_timer_armed_ = true;
      stream_.expires_never();
      arm_body_timer();
    }
    if (raw_left_ > 0) {
      if (buffer_.size() > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>({buffer_.size(), raw_left_, chunk_cap_}));
        net::buffer_copy(net::buffer(chunk_.get(), n), buffer_.data());
        buffer_.consume(n);
        raw_left_ -= n;
        return on_body_bytes({}, n, raw_left_ == 0, req);
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_cap_, raw_left_));
      stream_.async_read_some(net::buffer(chunk_.get(), want),
                              [self = shared_from_this(), req](beast::error_code ec, size_t n) {
                                self->raw_left_ -= n;
                                self->on_body_bytes(ec, n, self->raw_left_ == 0, req);
                              });
      return;
    }
    parser_->buf = chunk_.get();
    parser_->size = chunk_cap_;
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this(), req](beast::error_code ec, size_t) {
      size_t got = self->chunk_cap_ - self->parser_->size;
      self->parser_->buf = nullptr;
      self->parser_->size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      self->on_body_bytes(ec, got, self->parser_->is_done(), req);
    });
  }

  void on_body_bytes(beast::error_code ec, size_t got, bool complete, const std::shared_ptr<Request>& req) {
    bool stored = true;
    if (got > 0) {
      if (int e = spool_->append(chunk_.get(), got); e != 0) {
        // The handler answers it as a storage failure; the rest stays on the connection.
        log::printf("[server] request body could not be stored: {}", std::strerror(e));
        spool_->mark_not_stored(e);
        stored = false;
      }
      received_ += got;
      if (got == chunk_cap_ && chunk_cap_ < kChunkMax) {
        chunk_cap_ *= 4;
        chunk_ = std::make_unique<char[]>(chunk_cap_);
      }
    }
    if (body_timed_out_) {
      body_timed_out_ = false;
      end_body_timer();
      return write_simple(408, "Request Timeout");
    }
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == bhttp::error::partial_message) {
      end_body_timer();
      return abandon();
    }
    if (ec) {
      end_body_timer();
      return write_simple(400, "Bad Request");
    }
    if (stored && complete) {
      body_done_ = true;
    } else if (stored && srv_->opts.body_limit > 0 && received_ > srv_->opts.body_limit) {
      spool_->mark_too_large();  // the handler refuses it; the rest stays on the connection
    } else if (stored) {
      return read_body(req);
    }
    end_body_timer();
    req->body = std::move(spool_);
    dispatch(req);
  }

  void end_body_timer() {
    ++body_gen_;
    body_timer_armed_ = false;
    body_timer_.cancel();
  }

  // The answer of the chain, on whichever thread runs it; the request's body is released here.
  static Response answer(HttpServer::Impl& srv, Request& req) {
    Response res;
    try {
      res = srv.handler(req);
    } catch (const std::exception& e) {
      log::printf("[server] handler failed: {}", e.what());
      res = Response::message(500, "Internal Server Error");
    } catch (...) {
      res = Response::message(500, "Internal Server Error");
    }
    // Fields fixed by middleware before the handler ran; the answer's own take precedence.
    Headers fixed = std::move(req.response_headers);
    for (auto& field : fixed.take()) {
      bool multi = Headers::name_equal(field.first, "Set-Cookie") || Headers::name_equal(field.first, "Vary");
      if (multi || !res.headers.has(field.first)) res.headers.add(std::move(field));
    }
    // The request (and its body spool) is released here, not when the answer is written.
    req.body.reset();
    return res;
  }

  bool probe_inline(Request& req) {
    if (!srv_->probe) return false;
    try {
      return srv_->probe(req);
    } catch (...) {
      return false;  // the pool answers it the ordinary way
    }
  }

  // On the session's strand: no hand-over to the pool and back.
  void answer_inline(const std::shared_ptr<Request>& req) {
    auto res = std::make_shared<Response>(answer(*srv_, *req));
    write(res, req->method == bhttp::verb::head);
  }

  void dispatch(const std::shared_ptr<Request>& req) {
    auto self = shared_from_this();
    bool queued = srv_->pool.submit([self, req] {
      auto res = std::make_shared<Response>(answer(*self->srv_, *req));
      bool head = req->method == bhttp::verb::head;
      net::post(self->stream_.get_executor(), [self, res, head] { self->write(res, head); });
    });
    if (!queued) {
      auto res = std::make_shared<Response>(Response::message(503, "Service Unavailable"));
      res->close = true;
      write(res, false);
    }
  }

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
      FileBody::value_type file;
      if (file.open(r->file_path)) {
        auto res = std::make_shared<bhttp::response<FileBody>>(static_cast<bhttp::status>(r->status), 11);
        fill_fields(*res, *r);
        auto size = file.size;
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
    if (plain_head(*r)) {
      // The head written here, in the bytes Beast's serializer would write (see below): no field
      // list to build and no serializer state for the small answers most requests get.
      auto out = std::make_shared<std::pair<std::string, std::string>>();
      std::string& h = out->first;
      auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r->status));
      h.reserve(256);
      h.append("HTTP/1.1 ").append(std::to_string(r->status)).append(" ").append(reason.data(), reason.size());
      h.append("\r\n");
      for (const auto& [name, value] : r->headers) h.append(name).append(": ").append(value).append("\r\n");
      if (!keep) h.append("Connection: close\r\n");
      h.append("Content-Length: ").append(std::to_string(r->body.size())).append("\r\n\r\n");
      if (!head) out->second = std::move(r->body);
      std::array<net::const_buffer, 2> bufs{net::buffer(out->first), net::buffer(out->second)};
      net::async_write(stream_, bufs, [out, done](beast::error_code e, size_t n) { done(e, n); });
      return;
    }
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(r->status), 11);
    fill_fields(*res, *r);
    res->body() = std::move(r->body);
    res->keep_alive(keep);
    res->prepare_payload();
    if (head) res->body().clear();
    bhttp::async_write(stream_, *res, [res, done](beast::error_code e, size_t n) { done(e, n); });
  }

  // An answer whose head is the status line, its fields as they are, then "Connection: close"
  // when the connection ends and the length: what Beast writes for a string body when no field
  // of the answer touches the framing and the status carries a body.
  static bool plain_head(const Response& r) {
    if (r.status < 200 || r.status > 999 || r.status == 204 || r.status == 304) return false;
    for (const auto& [name, value] : r.headers) {
      if (Headers::name_equal(name, "Connection") || Headers::name_equal(name, "Content-Length") ||
          Headers::name_equal(name, "Transfer-Encoding")) {
        return false;
      }
    }
    return true;
  }

  void on_written(beast::error_code ec, bool keep) {
    if (busy_) {
      busy_ = false;
      srv_->request_done();
    }
    if (ec || !keep) return linger_close();
    read_header();
  }

  // A request given up before its handler ran: the client went away.
  void abandon() {
    if (busy_) {
      busy_ = false;
      srv_->request_done();
    }
    close_now();
  }

  // An answer written before the request was complete (431, 400, 408).
  void write_simple(unsigned status, const char* text) {
    auto r = std::make_shared<Response>(Response::message(status, text));
    for (const auto& [name, value] : srv_->opts.own_answer_headers) r->headers.add(name, value);
    r->close = true;
    keep_alive_ = false;
    write(r, false);
  }

  void close_now() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Half-close, then discard what the client still sends (a body we did not read: refused by
  // size, timed out) for a bounded time and amount, so that unread request bytes do not turn our
  // close into a reset that destroys the answer in flight. Runs on the I/O threads only.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    drain_ = std::make_shared<std::array<char, 16384>>();
    drained_ = 0;
    stream_.expires_after(kDrainTime);
    drain_more();
  }

  void drain_more() {
    stream_.async_read_some(net::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close_now();
      self->drain_more();
    });
  }

  beast::tcp_stream stream_;
  net::steady_timer body_timer_;
  uint64_t body_gen_ = 0;
  bool body_timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<HttpServer::Impl> srv_;
  std::string remote_;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool body_done_ = false;
  std::shared_ptr<SpoolBody> spool_;
  static constexpr size_t kChunkMin = 64 * 1024;
  static constexpr size_t kChunkMax = 1024 * 1024;
  std::unique_ptr<char[]> chunk_;
  size_t chunk_cap_ = 0;
  uint64_t raw_left_ = 0;  // body bytes still to read without the parser
  bool body_timer_armed_ = false;
  uint64_t received_ = 0;
  std::chrono::steady_clock::time_point body_start_;
  std::shared_ptr<std::array<char, 16384>> drain_;
  size_t drained_ = 0;
};

void HttpServer::Impl::do_accept(tcp::acceptor& a) {
  a.async_accept(net::make_strand(ioc), [self = shared_from_this(), &a](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !a.is_open()) return;
    if (!ec) {
      std::make_shared<Session>(std::move(s), self)->start();
    } else {
      log::printf("[server] accept failed: {}", ec.message());
    }
    if (!self->stopping) self->do_accept(a);
  });
}

HttpServer::HttpServer(ServerOptions opts, Handler handler, InlineProbe inline_probe)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler), std::move(inline_probe))) {}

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
  impl_->close_acceptors();
  impl_->ioc.restart();
  impl_->ioc.poll();
}

namespace {

// The address is not configured on this machine: a name that also stands for ::1 where IPv6 is
// off, for instance.
bool address_absent(const beast::error_code& ec) {
  return ec == net::error::address_family_not_supported ||
         ec == beast::error_code(EADDRNOTAVAIL, beast::system_category());
}

}  // namespace

Status HttpServer::listen() {
  const std::string& addr = impl_->opts.address;
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? addr : addr.substr(colon + 1);
  auto fail = [&](const std::string& what, const beast::error_code& ec) {
    return make_error("listen tcp " + addr + ": " + what + ": " + ec.message());
  };
  beast::error_code ec;
  unsigned long p = 0;
  try {
    size_t pos = 0;
    p = std::stoul(port, &pos, 10);
    if (pos != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (...) {
    return make_error("listen tcp " + addr + ": address " + port + ": invalid port");
  }
  // Every address the host stands for, each once: Debian's hosts file gives localhost as ::1 and
  // 127.0.0.1, and a client may use either.
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), 0);  // dual-stack: every interface of both families
  } else {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(h, "0", tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("lookup " + h, ec ? ec : net::error::host_not_found);
    for (const auto& r : results) {
      tcp::endpoint e = r.endpoint();
      if (std::find(eps.begin(), eps.end(), e) == eps.end()) eps.push_back(e);
    }
  }
  // With port 0 the first address picks the port and the others take the same; when one of them
  // finds it taken, the whole set is bound again with a new pick.
  for (int attempt = 0;; ++attempt) {
    impl_->close_acceptors();
    impl_->acceptors.clear();
    unsigned short chosen = static_cast<unsigned short>(p);
    beast::error_code first_absent;
    bool clash = false;
    for (tcp::endpoint ep : eps) {
      ep.port(chosen);
      auto a = std::make_unique<tcp::acceptor>(impl_->ioc);
      a->open(ep.protocol(), ec);
      if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 interface
        ep = tcp::endpoint(tcp::v4(), chosen);
        a->open(ep.protocol(), ec);
      }
      if (ec) return fail("socket", ec);
      // The empty host's one socket takes IPv4 too; a v6 address beside others leaves IPv4 to them.
      if (ep.protocol() == tcp::v6() && host.empty()) a->set_option(net::ip::v6_only(false), ec);
      if (ep.protocol() == tcp::v6() && eps.size() > 1) a->set_option(net::ip::v6_only(true), ec);
      a->set_option(net::socket_base::reuse_address(true), ec);
      a->bind(ep, ec);
      if (ec && address_absent(ec) && eps.size() > 1) {
        if (!first_absent) first_absent = ec;
        continue;
      }
      if (ec == net::error::address_in_use && p == 0 && !impl_->acceptors.empty() && attempt < 8) {
        clash = true;
        break;
      }
      if (ec) return fail("bind", ec);
      a->listen(net::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen", ec);
      chosen = a->local_endpoint(ec).port();
      impl_->acceptors.push_back(std::move(a));
    }
    if (clash) continue;
    if (impl_->acceptors.empty()) return fail("bind", first_absent);
    impl_->bound_port = chosen;
    return {};
  }
}

void HttpServer::start() {
  impl_->work.emplace(impl_->ioc.get_executor());
  for (auto& a : impl_->acceptors) impl_->do_accept(*a);
  size_t n = impl_->opts.io_threads ? impl_->opts.io_threads : 1;
  for (size_t i = 0; i < n; ++i) impl_->threads.emplace_back([impl = impl_] { impl->ioc.run(); });
}

unsigned short HttpServer::port() const { return impl_->bound_port; }

Status HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  impl_->stopping = true;
  net::post(impl_->ioc, [impl = impl_] { impl->close_acceptors(); });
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
