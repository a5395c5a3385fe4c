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

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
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
  explicit ServerFixture(ServerOptions o, Handler h = echo_digest, InlineProbe probe = {})
      : server_(prepare(std::move(o)), std::move(h), std::move(probe)) {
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

// A large upload becomes the handler's file by a link of the spool, byte for byte and with the
// permissions a copy would have had; what cannot be linked (a body kept in memory, one over the
// bound given, one over the reader's limit) is refused and still reads whole, or trips the limit.
TEST(HttpServerBody, ALargeUploadIsLinkedIntoPlace) {
  char tmpl[] = "/tmp/gw-link-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::atomic<int> counter{0};
  ServerOptions o;
  o.spool_dir = dir;
  ServerFixture srv(o, [&](Request& req) {
    std::string path = dir + "/input-" + std::to_string(counter++);
    std::string limit = req.header("X-Limit");
    if (!limit.empty()) req.body = std::make_shared<LimitedBodyReader>(req.body, std::stoull(limit));
    if (!req.body->link_to(path, std::stoull(req.header("X-Max")))) {
      Response r = echo_digest(req);
      r.body = "copied " + r.body;
      return r;
    }
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    struct stat st {};
    ::stat(path.c_str(), &st);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
    char probe[4];
    auto after = req.body->read(probe, sizeof probe);  // the body reads as consumed
    return Response::text(200,
                          "linked " + std::string(buf) + " " + std::to_string(data.size()) + " " +
                              std::to_string(fnv1a(data)) + (after.ok() && *after == 0 ? "" : " readable"),
                          "text/plain");
  });
  mode_t mask = ::umask(022);
  ::umask(mask);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", 0666 & ~mask);

  std::mt19937 rng(5);
  std::string big(3u << 20, '\0'), small(100000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  for (auto& c : small) c = static_cast<char>(rng());
  auto digest = [](const std::string& d) { return std::to_string(d.size()) + " " + std::to_string(fnv1a(d)); };
  auto with_length = [](const std::string& d, const std::string& extra) {
    return "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(d.size()) + "\r\n\r\n" + d;
  };
  std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Max: 99999999\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t pos = 0; pos < big.size(); pos += 300000) {
    size_t n = std::min<size_t>(300000, big.size() - pos);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    chunked += head + big.substr(pos, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string size = std::to_string(big.size());
  struct Case {
    const char* what;
    std::string request, want;
  } cases[] = {
      {"Content-Length", with_length(big, "X-Max: 99999999\r\n"), "linked " + std::string(mode) + " " + digest(big)},
      {"exactly the bound", with_length(big, "X-Max: " + size + "\r\n"), "linked " + std::string(mode) + " " + digest(big)},
      {"over the bound", with_length(big, "X-Max: " + std::to_string(big.size() - 1) + "\r\n"), "copied " + digest(big)},
      {"held in memory", with_length(small, "X-Max: 99999999\r\n"), "copied " + digest(small)},
      {"chunked", chunked, "linked " + std::string(mode) + " " + digest(big)},
      {"over the reader's limit", with_length(big, "X-Max: 99999999\r\nX-Limit: 1000000\r\n"),
       "copied error: " + std::string(kBodyTooLarge)},
  };
  for (const auto& c : cases) {
    std::mt19937 split(9);
    EXPECT_EQ(body_of_answer(srv.exchange(split_irregularly(c.request, split))), c.want) << c.what;
  }
  std::filesystem::remove_all(dir);
}

// A request the inline probe vouches for is answered on the I/O thread even while every handler
// thread is busy; requests with a body are never offered to the probe.
TEST(HttpServerInline, AnsweredWhileEveryHandlerThreadIsBusy) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0}, probed{0};
  ServerFixture srv(
      ServerOptions{},
      [&](Request& req) {
        if (req.path == "/block") {
          ++blocked;
          gate.wait();
        }
        return Response::text(200, "answer " + req.path, "text/plain");
      },
      [&](Request& req) {
        ++probed;
        return req.path == "/inline";
      });
  const std::string block = "GET /block HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  auto b1 = std::async(std::launch::async, [&] { return srv.exchange({block}); });
  auto b2 = std::async(std::launch::async, [&] { return srv.exchange({block}); });
  for (int i = 0; i < 500 && blocked < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked.load(), 2) << "both handler threads are taken";

  auto t0 = std::chrono::steady_clock::now();
  std::string answer = srv.exchange({"GET /inline HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"});
  EXPECT_EQ(body_of_answer(answer), "answer /inline");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(probed.load(), 3);

  release.set_value();
  EXPECT_EQ(body_of_answer(b1.get()), "answer /block");
  EXPECT_EQ(body_of_answer(b2.get()), "answer /block");
  std::string posted = srv.exchange({"POST /inline HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"});
  EXPECT_EQ(body_of_answer(posted), "answer /inline");
  EXPECT_EQ(probed.load(), 3) << "a request with a body goes to the pool unasked";
}

// The answer's head byte for byte: fields in the order the answer holds them, then the connection
// and length fields the server adds; HEAD gets the head alone with the body's length.
TEST(HttpServerAnswer, HeadBytesInOrder) {
  ServerFixture srv(ServerOptions{}, [](Request& req) {
    if (req.path == "/none") return Response::text(204, "", "text/plain");
    Response r = Response::text(req.path == "/missing" ? 404 : 200, "hello", "text/plain");
    r.headers.add("Set-Cookie", "a=1");
    r.headers.add("Set-Cookie", "b=2");
    return r;
  });
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Connection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Connection: close\r\nContent-Length: 5\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\nGET /none HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Content-Length: 5\r\n\r\nhello"
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(srv.exchange({c.request}), c.want) << c.request;
}

}  // namespace
