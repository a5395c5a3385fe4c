// The HTTP server on a loopback socket: a body read ahead of the handler (memory, then the spool
// file) reaches the handler byte for byte, whatever its framing and however the client splits it;
// pipelined requests behind a body are served; a body over the server's bound, or one the disk
// does not take, fails the read.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace {

using namespace gw::http;
using namespace std::chrono_literals;

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Answers "<bytes> <hash>" of the body it read, or "error: <text>".
Response echo_digest(Request& req) {
  std::string body;
  char buf[10000];  // an odd size, so reads cross the memory/file boundary of the spool
  while (true) {
    auto r = req.body->read(buf, sizeof buf);
    if (!r.ok()) return Response::text(200, "error: " + r.error().message(), "text/plain");
    if (*r == 0) break;
    body.append(buf, *r);
  }
  return Response::text(200, std::to_string(body.size()) + " " + std::to_string(fnv1a(body)), "text/plain");
}

class ServerFixture {
 public:
  explicit ServerFixture(ServerOptions o) : server_(prepare(std::move(o)), echo_digest) {
    EXPECT_TRUE(server_.listen().ok());
    server_.start();
  }
  ~ServerFixture() { EXPECT_TRUE(server_.shutdown(5s).ok()); }

  // Sends `pieces` with a short pause between them, half-closes, then reads until the server closes.
  std::string exchange(const std::vector<std::string>& pieces) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (const auto& p : pieces) {
      EXPECT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), static_cast<ssize_t>(p.size()));
      std::this_thread::sleep_for(2ms);
    }
    ::shutdown(fd, SHUT_WR);  // a server draining an unread body stops at once
    std::string out;
    char buf[65536];
    pollfd pf{fd, POLLIN, 0};
    while (::poll(&pf, 1, 10000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  static ServerOptions prepare(ServerOptions o) {
    o.address = "127.0.0.1:0";
    o.workers = 2;
    return o;
  }
  HttpServer server_;
};

std::string body_of_answer(const std::string& answer, size_t from = 0) {
  size_t head_end = answer.find("\r\n\r\n", from);
  size_t cl = answer.find("Content-Length: ", from);
  if (head_end == std::string::npos || cl == std::string::npos) return "";
  size_t n = std::stoul(answer.substr(cl + 16));
  return answer.substr(head_end + 4, n);
}

std::vector<std::string> split_irregularly(const std::string& s, std::mt19937& rng) {
  std::vector<std::string> out;
  std::uniform_int_distribution<size_t> size(1, 300000);
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(size(rng), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

TEST(HttpServerBody, ArrivesWholeWhateverTheFramingAndSplitting) {
  ServerFixture srv(ServerOptions{});
  std::mt19937 rng(7);
  std::string data(3u << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const std::string expected = std::to_string(data.size()) + " " + std::to_string(fnv1a(data));

  // Content-Length, in pieces of irregular sizes.
  auto pieces = split_irregularly(data, rng);
  pieces.insert(pieces.begin(), "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(data.size()) + "\r\n\r\n");
  EXPECT_EQ(body_of_answer(srv.exchange(pieces)), expected);

  // Chunked, with chunks of 1 byte up to more than the read-ahead buffer.
  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const size_t sizes[] = {1, 7, 65536, 65537, 200000, 3};
  size_t pos = 0;
  for (size_t i = 0; pos < data.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], data.size() - pos);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    chunked += head + data.substr(pos, n) + "\r\n";
    pos += n;
  }
  chunked += "0\r\n\r\n";
  EXPECT_EQ(body_of_answer(srv.exchange(split_irregularly(chunked, rng))), expected);

  // Two requests with bodies in one write: the second is served after the first on the same connection.
  std::string small = data.substr(0, 1000);
  std::string two = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + small +
                    "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" + small;
  std::string answers = srv.exchange({two});
  std::string want = "1000 " + std::to_string(fnv1a(small));
  EXPECT_EQ(body_of_answer(answers), want);
  size_t second = answers.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_EQ(body_of_answer(answers, second), want);
}

TEST(HttpServerBody, OverTheBoundTheReadFails) {
  ServerOptions o;
  o.body_limit = 1u << 20;
  ServerFixture srv(o);
  std::string part(1u << 20, 'a');
  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + part +
                        "\r\n100000\r\n" + part + "\r\n0\r\n\r\n";
  EXPECT_EQ(body_of_answer(srv.exchange({chunked})), "error: http: request body too large");
  std::string declared = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n" + part + part;
  EXPECT_EQ(body_of_answer(srv.exchange({declared})), "error: http: request body too large");
  // At the bound exactly, the body is whole.
  std::string exact = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" + part;
  EXPECT_EQ(body_of_answer(srv.exchange({exact})), "1048576 " + std::to_string(fnv1a(part)));
}

// This process's file-size limit stands in for a full disk under the spool file.
TEST(HttpServerBody, ASpoolTheDiskRefusesFailsTheRead) {
  ServerFixture srv(ServerOptions{});
  signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small{64 * 1024, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string part(1u << 20, 'a');
  auto answer = srv.exchange({"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + part});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(body_of_answer(answer), "error: the upload could not be stored: File too large");
}

}  // namespace
