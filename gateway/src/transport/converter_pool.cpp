/*
 * Sends HTTP/1.1 requests to a conversion service over plain TCP and keeps finished connections
 * for later requests. A request takes a recent idle connection or opens a new one, owns it alone
 * during the exchange, and hands it back only after a complete reply that allows keep-alive. The
 * mutex covers the idle list and not the network work, so parallel requests run on separate
 * connections. The pool adds a name-to-client table under a reader-writer lock, apart from its one
 * shared client.
 */
#include "transport/converter_pool.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "config/settings.h"

namespace gw::transport {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kIdlePerHost = 10;
constexpr auto kIdleLife = std::chrono::seconds(90);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr size_t kMaxBody = 512u << 20;

}  // namespace

// The stream is built on io, so io must be declared first: it is then constructed before the
// stream and destroyed after it.
struct ConverterClient::Idle {
  asio::io_context io;
  beast::tcp_stream stream{io};
  Clock::time_point since = Clock::now();
};

ConverterClient::ConverterClient(std::string base_url, std::string key, std::chrono::seconds timeout)
    : base_url_(std::move(base_url)), api_key_(std::move(key)), timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(65)) {
  auto u = boost::urls::parse_uri(base_url_);
  if (u && u->scheme() == "http" && !u->host().empty()) {
    host_ = std::string(u->host());
    port_ = u->has_port() ? std::string(u->port()) : "80";
    prefix_ = std::string(u->encoded_path());
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
    valid_ = true;
  }
}

// Defined here because destroying idle_ needs the complete Idle type, which the header only
// declares.
ConverterClient::~ConverterClient() = default;

size_t ConverterClient::idle_connections() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

Result<HttpReply> ConverterClient::request(const std::string& method, const std::string& path,
                                           const std::string& body, const std::string& content_type) {
  if (!valid_) return make_error("converter url is not an http:// address");
  const auto deadline = Clock::now() + timeout_;
  std::unique_ptr<Idle> conn;
  {
    std::lock_guard lk(mu_);
    // The most recently returned connection is at the back and is tried first. One idle for 90 s
    // or more is dropped when c goes out of scope, which closes its socket.
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - c->since < kIdleLife) {
        conn = std::move(c);
        break;
      }
    }
  }
  try {
    if (!conn) {
      conn = std::make_unique<Idle>();
      tcp::resolver resolver(conn->io);
      auto endpoints = resolver.resolve(host_, port_);
      conn->stream.expires_after(std::min<Clock::duration>(kConnectTimeout, deadline - Clock::now()));
      conn->stream.connect(endpoints);
      conn->stream.socket().set_option(asio::socket_base::keep_alive(true));
      int idle = 30;
      ::setsockopt(conn->stream.socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(conn->stream.socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    }
    http::request<http::string_body> req{http::string_to_verb(method), prefix_ + path, 11};
    req.set(http::field::host, host_);
    req.set(http::field::content_type, content_type);
    if (!api_key_.empty()) req.set("X-Internal-Key", api_key_);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    conn->stream.expires_after(deadline - Clock::now());
    http::write(conn->stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    http::read(conn->stream, buf, parser);
    auto res = parser.release();
    HttpReply out;
    out.status = static_cast<int>(res.result_int());
    out.body = std::move(res.body());
    // Names are lowered so that Content-Type is found as content-type; when a header repeats, the
    // last value replaces the earlier ones.
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers[name] = std::string(f.value());
    }
    // A connection that is not pushed back, because the server ends it, the list already holds 10
    // or an exception cut the exchange short, is closed when conn is destroyed.
    if (res.keep_alive()) {
      conn->since = Clock::now();
      std::lock_guard lk(mu_);
      if (idle_.size() < kIdlePerHost) idle_.push_back(std::move(conn));
    }
    return out;
  } catch (const std::exception& e) {
    return make_error(std::string("converter request: ") + e.what());
  }
}

// The caller gets its own shared_ptr, so a client replaced by set_backend() meanwhile stays alive
// until its last user lets go; an unknown name gives nullptr.
std::shared_ptr<ConverterClient> ConverterClientPool::backend(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

void ConverterClientPool::set_backend(const std::string& name, std::shared_ptr<ConverterClient> c) {
  std::unique_lock lk(mu_);
  clients_[name] = std::move(c);
}

size_t ConverterClientPool::backend_count() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

std::shared_ptr<ConverterClient> new_converter_client(const std::string& base_url, const std::string& key,
                                                      std::chrono::seconds timeout) {
  return std::make_shared<ConverterClient>(base_url, key, timeout);
}

std::shared_ptr<ConverterClientPool> new_converter_client_pool(const config::Settings& c) {
  return std::make_shared<ConverterClientPool>(new_converter_client(
      c.converter.url, c.conversions.internal_api_key, std::chrono::seconds(c.converter.timeout_sec)));
}

}  // namespace gw::transport
