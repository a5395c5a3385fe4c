/*
 * Answers small HTTP requests over plain sockets in a single loop. run_health_server binds a
 * listener, and for every accepted connection read_target extracts the request target,
 * answer_health_request picks the reply and write_all sends it before the connection is closed.
 * Connections are served in turn, so a slow client delays the next one. Failure to bind is
 * returned as an error, whereas a poll or accept failure later is logged, ends the loop and still
 * returns success.
 */
#include "worker/health.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logging/diag_log.h"
#include "worker/metrics.h"

namespace gw::worker {
namespace {

constexpr std::string_view kTarget = "gridwell_core::webserver::health";
// Compared after each append, so the buffer can pass the limit by up to one 4096-byte read before
// the request is dropped.
constexpr size_t kMaxRequestHead = 16 * 1024;

// A listening socket on `address`, or the reason it could not be had.
Result<int> listen_on(const std::string& address) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 host apart from the port: in "[::1]:8080" the bracket
  // closes at index 4, giving host "::1" and port "8080".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return make_error("invalid socket address syntax");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // Splits at the last colon, so whatever precedes it, further colons included, belongs to the
    // host.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return make_error("invalid socket address syntax");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return make_error("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return make_error(gai_strerror(rc));
  std::string last = "no address";
  // Takes the first resolved address that both binds and listens; a socket that fails is closed,
  // and the last reason is kept for the error.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    // Lets a restarted worker bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    last = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    close(fd);
  }
  freeaddrinfo(res);
  return make_error(last);
}

// Reads the request head (up to the blank line) within two seconds; the request target.
Result<std::string> read_target(int fd) {
  std::string head;
  // One deadline covers the whole head, so a client sending a byte at a time cannot extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[4096];
  // Searches everything received so far, which finds a blank line split across two reads; bare
  // "\n\n" is accepted too.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_error("request read timed out");
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll returns to the loop, where the remaining time is computed
    // again.
    if (pr <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return make_error("connection closed before a complete request");
    head.append(buf, static_cast<size_t>(n));
    if (head.size() > kMaxRequestHead) return make_error("request head too large");
  }
  auto line_end = head.find('\n');
  std::string line = head.substr(0, line_end);
  // For "GET /health HTTP/1.1" the spaces are at 3 and 11, so the result is the 7 characters from
  // index 4, "/health". A query string stays in the target, so "/health?x=1" gets a 404.
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return make_error("malformed request line");
  return line.substr(sp1 + 1, sp2 - sp1 - 1);
}

bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HealthAnswer answer_health_request(const std::string& target) {
  if (target == "/health" || target == "/health/") return {200, "OK"};
  if (target == "/metrics" || target == "/metrics/") {
    return {200, metrics::render_prometheus(), "text/plain; version=0.0.4; charset=utf-8"};
  }
  return {404, "Not Found"};
}

Status run_health_server(const std::string& address, ShutdownFlag flag) {
  auto fd = listen_on(address);
  if (!fd.ok()) {
    std::string port = "8899";
    if (auto c = address.find(':'); c != std::string::npos) {
      auto next = address.find(':', c + 1);
      port = address.substr(c + 1, next == std::string::npos ? std::string::npos : next - c - 1);
    }
    std::string fallback = "127.0.0.1:" + port;
    diag::warn(kTarget, "⚠️ Не удалось забиндить на '{}', пробуем '{}': {}", address, fallback, fd.error().message());
    fd = listen_on(fallback);
    if (!fd.ok()) return make_error("Failed to bind health server to " + fallback + ": " + fd.error().message());
  } else {
    diag::info(kTarget, "🌐 Health сервер запущен на {}", address);
  }
  const int listener = *fd;
  for (;;) {
    if (flag.is_shutdown_requested()) {
      diag::info(kTarget, "🛑 Health server: shutdown requested, stopping");
      break;
    }
    pollfd p{listener, POLLIN, 0};
    // The 500 ms limit bounds how long an idle server takes to notice the shutdown flag.
    int pr = poll(&p, 1, 500);
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    if (pr < 0) {
      diag::error(kTarget, "❌ Health server recv error: {}", std::strerror(errno));
      break;
    }
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These errors concern a single connection or a passing shortage of descriptors, so the
      // server carries on; others end the loop.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      diag::error(kTarget, "❌ Health server recv error: {}", std::strerror(errno));
      break;
    }
    auto target = read_target(conn);
    // A request that cannot be read gets no reply, just a closed connection.
    if (!target.ok()) {
      close(conn);
      continue;
    }
    HealthAnswer a = answer_health_request(*target);
    // Any status but 200 is labelled "Not Found", so a new code in answer_health_request needs its
    // own reason phrase here.
    std::string resp = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: " + a.content_type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                       "\r\nConnection: close\r\n\r\n" + a.body;
    if (!write_all(conn, resp)) diag::warn(kTarget, "⚠️ Health response error: {}", std::strerror(errno));
    close(conn);
  }
  close(listener);
  diag::info(kTarget, "🛑 Health server stopped");
  return Status::success();
}

}  // namespace gw::worker
