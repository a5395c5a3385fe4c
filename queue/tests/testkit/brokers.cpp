#include "testkit/brokers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

namespace gw::queue::testkit {
namespace {

bool port_free(unsigned p) {
  if (p == 0 || p > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // connections left in TIME_WAIT do not make the port busy
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(p));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string run(const std::string& args, int* rc) {
  std::string cmd = std::string("bash ") + GW_SOURCE_DIR + "/scripts/start-services.sh " + args + " 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    *rc = -1;
    return "popen failed";
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace

QueueNames queue_names(const std::string& tag) {
  QueueNames n;
  n.queue_in = tag + ":in";
  n.queue_sync = tag + ":in:sync";
  n.queue_out = tag + ":out";
  n.queue_dlq = tag + ":dlq";
  n.queue_pending = tag + ":pending";
  n.priority_queues = {n.queue_sync, tag + ":in:high", tag + ":in:medium", tag + ":in:low"};
  n.reply_prefix = tag + ":resp:";
  return n;
}

unsigned short pick_port(bool rabbitmq) {
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int i = 0; i < 500; ++i) {
    unsigned p = 21000 + rng() % 20000;
    if (!port_free(p)) continue;
    if (rabbitmq && (!port_free(p + 1) || !port_free(p + 20000 > 65000 ? p - 20000 : p + 20000))) continue;
    return static_cast<unsigned short>(p);
  }
  return 0;
}

Broker* shared_broker(Broker::Kind kind, std::string* error) {
  static std::unique_ptr<Broker> brokers[2];
  static std::string errors[2];
  const int k = kind == Broker::Kind::Redis ? 0 : 1;
  if (!brokers[k]) {
    brokers[k] = std::make_unique<Broker>(kind);
    errors[k] = brokers[k]->start();
  }
  *error = errors[k];
  return errors[k].empty() ? brokers[k].get() : nullptr;
}

std::string http_exchange(unsigned short port, const std::string& request) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  for (int i = 0; i < 50; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)!::write(fd, request.data(), request.size());
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      ::close(fd);
      break;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

Broker::Broker(Kind kind, unsigned short port, bool persistent) : kind_(kind), persistent_(persistent), port_(port) {
  char tmpl[] = "/tmp/gwbroker-XXXXXX";
  if (char* d = ::mkdtemp(tmpl)) dir_ = d;
}

Broker::~Broker() {
  stop();
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

std::string Broker::start() {
  if (dir_.empty()) return "no temporary directory";
  const bool rabbit = kind_ == Kind::RabbitMQ;
  // A port picked here can be taken by another test process before the server binds it (a RabbitMQ
  // node needs three: its own, its port mapper's and its distribution port): then the start is
  // tried again on other ports. A port the test chose, or one a restart must keep, is kept.
  const bool may_move = port_ == 0;
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
    if (may_move && attempt > 0) (void)!std::system(("rm -rf '" + dir_ + "/srv'").c_str());
    if (port_ == 0 || (may_move && attempt > 0)) port_ = pick_port(rabbit);
    if (port_ == 0) return "no free port";
    out = run(std::string("start ") + (rabbit ? "rabbitmq" : "redis") + " --dir " + dir_ + "/srv --port " +
                  std::to_string(port_) + (persistent_ && !rabbit ? " --persist" : ""),
              &rc);
    if (rc != 0) stop_port_mapper();
    if (!may_move) break;
  }
  if (rc != 0) return out.empty() ? "start-services failed" : out;
  std::string key = rabbit ? "RABBITMQ_URL=" : "REDIS_URL=";
  auto p = out.find(key);
  if (p == std::string::npos) return "no URL in: " + out;
  url_ = out.substr(p + key.size());
  url_ = url_.substr(0, url_.find('\n'));
  running_ = true;
  return "";
}

// The port mapper a RabbitMQ node starts refuses to stop while the node is still registered, and
// outlives a node that failed to boot: ask it again until its port is free.
void Broker::stop_port_mapper() {
  if (kind_ != Kind::RabbitMQ || port_ == 0) return;
  const unsigned epmd = port_ + 1u;
  for (int i = 0; i < 50 && !port_free(epmd); ++i) {
    std::system(("ERL_EPMD_PORT=" + std::to_string(epmd) + " epmd -kill >/dev/null 2>&1").c_str());
    ::usleep(200000);
  }
}

void Broker::stop() {
  if (!running_) return;
  int rc = 0;
  run(std::string("stop ") + (kind_ == Kind::RabbitMQ ? "rabbitmq" : "redis") + " --dir " + dir_ + "/srv", &rc);
  // Redis stops on its signal a moment later; wait until the port is really free.
  for (int i = 0; i < 100 && !port_free(port_); ++i) ::usleep(100000);
  stop_port_mapper();
  running_ = false;
}

}  // namespace gw::queue::testkit
