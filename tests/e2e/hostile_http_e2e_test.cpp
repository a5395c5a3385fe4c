// gridwell-api against hostile HTTP clients, over raw sockets: framing that two parties could read
// differently is refused and closes the connection (no request smuggled behind it); hundreds of
// uploads trickling a byte at a time leave /health and a real conversion answering, and are cut
// off by the minimum rate or the whole-body deadline; refusals sent before the body was read
// reach a client that is still sending.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends everything (false on a failed send: broken pipe, reset).
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server closed the connection (rather than our time-out ending the read)
};

// Reads until the server closes or `timeout` passes.
Received read_until_close(int fd, std::chrono::milliseconds timeout) {
  Received out;
  auto until = Clock::now() + timeout;
  char buf[65536];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

size_t count_answers(const std::string& bytes) {
  size_t n = 0;
  for (size_t pos = bytes.find("HTTP/1."); pos != std::string::npos; pos = bytes.find("HTTP/1.", pos + 1)) {
    if (pos == 0 || bytes[pos - 1] == '\n') ++n;
  }
  return n;
}

int status_of(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(0, 7, "HTTP/1.") != 0) return 0;
  return std::atoi(bytes.c_str() + 9);
}

std::string body_of(const std::string& bytes) {
  size_t p = bytes.find("\r\n\r\n");
  return p == std::string::npos ? "" : bytes.substr(p + 4);
}

const std::string kOptions = R"({"read":{"format":"csv"},"write":{"format":"json"}})";
const std::string kCsv = "name,amount\nAlpha,10.5\nBeta,20\n";

class HostileHttpE2E : public ApiTest {
 protected:
  HostileHttpE2E() : ApiTest("hostile") {}
};

// Each request on its own connection. A refusal is the framework's 400 (or 431), the only answer
// on the connection, which the server then closes: what follows the refused head is never run.
TEST_F(HostileHttpE2E, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  ApiProcess p;
  start(p, env());
  const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string validate = "POST /api/v1/validate HTTP/1.1\r\nHost: x\r\nx-job-options: " + kOptions + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      // Accepted forms, so that the refusals below are about framing alone.
      {"chunked body", validate + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
      {"chunked, case and blanks", validate + "Transfer-Encoding:  Chunked \r\nConnection: close\r\n\r\n0\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
      // A folded line is unfolded into one value (which a server may do instead of refusing it).
      {"obs-fold", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\nConnection: close\r\n\r\n", 200},
      // Transfer codings other than a single final chunked.
      {"chunked, identity", validate + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"identity", validate + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"gzip, chunked", validate + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"identity folded in", validate + "Transfer-Encoding: chunked\r\n , identity\r\n\r\n" + smuggled, 400},
      {"chunked twice", validate + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in HTTP/1.0",
       "POST /api/v1/validate HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      // Host.
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      // Length and chunk framing.
      {"two different Content-Length", validate + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc" + smuggled, 400},
      {"Content-Length with chunked",
       validate + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"chunk size not hex", validate + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk size overflow", validate + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400},
      {"1 MiB header", "GET /ready HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.bytes);  // the server may answer and close before it took everything
    Received r = read_until_close(fd, 5000ms);
    ::close(fd);
    EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
    EXPECT_EQ(count_answers(r.bytes), 1u) << r.bytes.substr(0, 600);
    EXPECT_TRUE(r.closed) << "the connection stays open after the answer";
    if (c.status == 400) {
      EXPECT_EQ(body_of(r.bytes), "{\"error\":\"Bad Request\",\"message\":\"Bad Request\"}\n");
    }
    // Answers the server writes before the request is complete carry the security fields too.
    std::string head = r.bytes.substr(0, r.bytes.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Frame-Options: DENY"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Security-Policy: "), std::string::npos) << head;
  }
  EXPECT_EQ(p.output().find("GET /metrics"), std::string::npos) << "a smuggled request was run:\n" << p.output();
  stop(p);
}

// Three hundred uploads trickle one byte a second (far below the minimum rate), and one upload
// sends a steady 4 KB/s that would need longer than the whole-body deadline. Meanwhile /health
// and a real conversion on fresh connections answer at once. The tricklers are answered 408 once
// the grace period of the minimum rate is over, the steady upload at the deadline.
TEST_F(HostileHttpE2E, SlowUploadsLeaveTheServiceAnsweringAndAreCutOff) {
  ApiProcess p;
  Env e = env();
  e["SERVER_BODY_TIMEOUT_SECONDS"] = "14";
  start(p, e);

  constexpr int kTricklers = 300;
  const std::string head = "POST /api/v1/convert HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\nx-job-options: " +
                           kOptions + "\r\nContent-Length: 200000\r\n\r\n";
  struct Slow {
    int fd = -1;
    std::string got;
    std::optional<Clock::duration> answered_after;
  };
  std::vector<Slow> slow(kTricklers + 1);  // the last one is the steady upload
  auto t0 = Clock::now();
  for (auto& s : slow) {
    s.fd = connect_to(port);
    ASSERT_GE(s.fd, 0) << "connect: " << std::strerror(errno);
    ASSERT_TRUE(send_all(s.fd, head + "n"));
    ::fcntl(s.fd, F_SETFL, O_NONBLOCK);
  }

  // Fast clients while every slow upload is in progress.
  struct Timed {
    int status;
    double seconds;
  };
  auto timed = [&](auto&& call) {
    auto t = Clock::now();
    int status = call();
    return Timed{status, std::chrono::duration<double>(Clock::now() - t).count()};
  };
  auto fast = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(2s);
    std::vector<Timed> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(timed([&] { return http_request(port, "GET", "/health", {}, "", 5s).status; }));
      out.push_back(timed([&] { return http_request(port, "GET", "/ready", {}, "", 5s).status; }));
    }
    out.push_back(timed([&] {
      return http_request(port, "POST", "/api/v1/convert", {{"Content-Type", "text/csv"}, {"x-job-options", kOptions}},
                          kCsv, 20s)
          .status;
    }));
    return out;
  });

  auto last_trickle = Clock::now() - 1s;
  while (Clock::now() - t0 < 18s) {
    bool trickle = Clock::now() - last_trickle >= 1s;
    if (trickle) last_trickle = Clock::now();
    bool all_answered = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      auto& s = slow[i];
      if (s.answered_after) continue;
      all_answered = false;
      char buf[4096];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) s.got.append(buf, static_cast<size_t>(n));
      if (n == 0 || s.got.find("\r\n\r\n") != std::string::npos) {
        s.answered_after = Clock::now() - t0;
        continue;
      }
      if (i == slow.size() - 1) {
        ::send(s.fd, std::string(400, 'x').data(), 400, MSG_NOSIGNAL);  // every 100 ms
      } else if (trickle) {
        ::send(s.fd, "x", 1, MSG_NOSIGNAL);
      }
    }
    if (all_answered) break;
    std::this_thread::sleep_for(100ms);
  }

  for (const auto& t : fast.get()) {
    EXPECT_TRUE(t.status == 200 && t.seconds < 3.0) << "a fast client waited behind the slow uploads: status "
                                                     << t.status << " after " << t.seconds << " s";
  }
  int cut_by_rate = 0;
  for (size_t i = 0; i + 1 < slow.size(); ++i) {
    const auto& s = slow[i];
    if (s.answered_after && status_of(s.got) == 408 && *s.answered_after >= 9s && *s.answered_after < 13s) ++cut_by_rate;
  }
  EXPECT_EQ(cut_by_rate, kTricklers) << "example: " << slow[0].got.substr(0, 200);
  const auto& steady = slow.back();
  ASSERT_TRUE(steady.answered_after.has_value()) << "the steady upload was never cut off";
  EXPECT_EQ(status_of(steady.got), 408) << steady.got;
  EXPECT_NE(steady.got.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << steady.got;
  EXPECT_GE(*steady.answered_after, 13500ms) << "a client above the minimum rate was cut before the deadline";
  for (auto& s : slow) ::close(s.fd);
  stop(p);
}

// Answers given before the body was read reach a client that is still sending it: a rate-limited
// upload sent at a modest pace over a few seconds, and bodies over the global limit, declared or
// chunked. The client must see the answer, not a broken pipe.
TEST_F(HostileHttpE2E, RefusalsReachAClientStillSendingItsBody) {
  ApiProcess p;
  Env e = env();
  e["SECURITY_RATE_LIMITER_ENABLED"] = "true";
  e["SECURITY_RATE_LIMIT_BURST"] = "1";
  e["SECURITY_RATE_LIMIT_RPS"] = "0.001";
  start(p, e);

  auto chunked = [](const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 65536) {
      std::string part = data.substr(i, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const std::string big(7u << 20, 'z');
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::chrono::milliseconds pause;  // between pieces of 64 KiB
    int status;
  };
  // In this order: a declared size is refused before the rate limiter, the chunked upload takes
  // the single token of the bucket, so the third request is rate-limited.
  const std::vector<Case> cases = {
      {"declared over the limit", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, 0ms, 413},
      {"chunked over the limit", "Transfer-Encoding: chunked\r\n", chunked(big), 0ms, 413},
      {"rate-limited, paced", "Content-Length: 655360\r\n", std::string(655360, 'a'), 400ms, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string head = "POST /api/v1/convert HTTP/1.1\r\nHost: x\r\nContent-Type: text/csv\r\nx-job-options: " +
                       kOptions + "\r\n" + c.head + "\r\n";
    auto sender = std::async(std::launch::async, [&] {
      if (!send_all(fd, head)) return false;
      for (size_t i = 0; i < c.body.size(); i += 65536) {
        if (!send_all(fd, std::string_view(c.body).substr(i, 65536))) return false;
        std::this_thread::sleep_for(c.pause);
      }
      return true;
    });
    bool sent = sender.get();
    ::shutdown(fd, SHUT_WR);  // lets the server end its drain at once
    Received r = read_until_close(fd, 8000ms);
    ::close(fd);
    EXPECT_TRUE(sent) << "the body could not be sent (broken pipe or reset)";
    EXPECT_EQ(status_of(r.bytes), c.status) << r.bytes.substr(0, 300);
  }
  stop(p);
}

}  // namespace
