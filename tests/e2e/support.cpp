// Process and HTTP helpers of the system tests.
#include "support.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

std::string api_binary() { return GW_API_BIN; }
std::string stub_core_dir() { return GW_STUB_DIR; }
std::string source_dir() { return GW_SOURCE_DIR; }

std::string make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("gw-e2e-" + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = mkdtemp(buf.data());
  if (!d) return {};
  chmod(d, 0755);
  return d;
}

// A port below the kernel's ephemeral range (32768 and up on Debian), where outgoing connections
// never land, and below the brokers' test ports (21000 and up): a port the kernel handed out and we
// closed again can be taken by any client's connection before the server binds it. Free when picked.
unsigned short free_port() {
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 500; ++attempt) {
    const auto port = static_cast<unsigned short>(10000 + rng() % 11000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {
HttpResult from_response(bhttp::response<bhttp::string_body>& res) {
  HttpResult r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}
}  // namespace

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& extra, const std::string& body,
                        std::chrono::seconds timeout) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : extra) {
    req += k + ": " + v + "\r\n";
    if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
  }
  if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return http_raw(port, req, timeout);
}

HttpResult http_raw(unsigned short port, const std::string& bytes, std::chrono::seconds timeout) {
  return http_raw_at("127.0.0.1", port, bytes, timeout);
}

HttpResult http_get_at(const std::string& ip, unsigned short port, const std::string& target) {
  return http_raw_at(ip, port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                     std::chrono::seconds(30));
}

HttpResult http_raw_at(const std::string& ip, unsigned short port, const std::string& bytes,
                       std::chrono::seconds timeout) {
  HttpResult out;
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    beast::error_code ec;
    stream.connect(tcp::endpoint(net::ip::make_address(ip), port), ec);
    if (ec) {
      out.error = "connect: " + ec.message();
      return out;
    }
    // Write and read concurrently: the server may answer before it has read everything.
    bool write_done = false;
    net::async_write(stream, net::buffer(bytes), [&](beast::error_code, size_t) { write_done = true; });
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);
    parser.header_limit(1u << 20);
    bool read_done = false;
    bhttp::async_read(stream, buf, parser, [&](beast::error_code e, size_t) {
      read_done = true;
      ec = e;
    });
    ioc.run();
    (void)write_done;
    if (!read_done || (ec && !parser.is_header_done())) {
      out.error = "read: " + ec.message();
      return out;
    }
    auto res = parser.release();
    out = from_response(res);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

namespace {

bool write_proc(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

}  // namespace

std::string stock_hosts_path() { return source_dir() + "/tests/e2e/debian-hosts"; }

HostsMaps hosts_maps() {
  return {std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1",
          std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1", stock_hosts_path()};
}

// Runs in a child between fork and exec (one thread, system calls only). Root gets a mount
// namespace of its own; another user first a user namespace in which it keeps its own ids.
bool use_stock_hosts(const HostsMaps& maps) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", maps.uid_map.c_str()) ||
        !write_proc("/proc/self/gid_map", maps.gid_map.c_str())) {
      return false;
    }
  }
  // Private first, so the bind below never reaches the machine's own mount table.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(maps.hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

bool stock_hosts_in_effect() {
  static const bool ok = [] {
    const HostsMaps maps = hosts_maps();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (!use_stock_hosts(maps)) _exit(1);
      // The bound file is the stock one when it reads the same as the file in the tree.
      struct stat a {}, b {};
      _exit(::stat("/etc/hosts", &a) == 0 && ::stat(maps.hosts.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
                    a.st_dev == b.st_dev
                ? 0
                : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return ok;
}

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

mode_t process_umask() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

ApiProcess::~ApiProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

bool ApiProcess::start(const std::string& workdir, const std::map<std::string, std::string>& env) {
  log_path_ = workdir + "/gridwell-api." + std::to_string(std::random_device{}()) + ".log";
  std::vector<std::string> envs;
  envs.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    if (const char* v = std::getenv(pass); v && !env.count(pass)) envs.push_back(std::string(pass) + "=" + v);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = api_binary();
  const HostsMaps maps = hosts_maps();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    use_stock_hosts(maps);
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    char* argv[] = {bin.data(), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  pid_ = pid;
  status_.reset();
  return true;
}

bool ApiProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool ApiProcess::wait_ready(unsigned short port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return false;
    auto r = http_request(port, "GET", "/ready", {}, "", std::chrono::seconds(2));
    if (r.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ApiProcess::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ApiProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string ApiProcess::output() const { return read_file(log_path_); }

bool ApiProcess::wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_for_text(log_path_, text, timeout);
}

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

PrivateNetwork::PrivateNetwork() {
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_ < 0) {
    error_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    int e = errno;
    ::close(saved_);
    saved_ = -1;
    // Without root, a user namespace of the process's own may own the new network namespace. There
    // is no way back from it (the machine's namespace belongs to the machine's user namespace), and
    // none is needed: the rest of the process talks over the private loopback, as every system test
    // does anyway. The kernel allows it only while the process has a single thread.
    if (e == EPERM && ::geteuid() != 0) {
      const HostsMaps maps = hosts_maps();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", maps.uid_map.c_str()) ||
            !write_proc("/proc/self/gid_map", maps.gid_map.c_str())) {
          error_ = std::string("writing the user namespace's id maps: ") + std::strerror(errno);
          return;
        }
      } else {
        error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(e) + "; unshare(CLONE_NEWUSER): " +
                 std::strerror(errno) +
                 ": a network namespace of its own needs root (CAP_SYS_ADMIN) or a user namespace "
                 "(allowed users, one thread)";
        needs_root_ = true;
        return;
      }
    } else {
      error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(e);
      return;
    }
  }
  // A new namespace has its loopback interface down.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
    error_ = std::string("bringing up lo: ") + std::strerror(errno);
  }
  if (s >= 0) ::close(s);
}

PrivateNetwork::~PrivateNetwork() {
  if (saved_ < 0) return;
  if (::setns(saved_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run would talk to nothing
  ::close(saved_);
}

void ApiTest::SetUp() {
  dir = make_temp_dir(tag_);
  ASSERT_FALSE(dir.empty());
  port = free_port();
}

void ApiTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Env ApiTest::base_env() const { return {{"SERVER_HOST", "127.0.0.1"}, {"SERVER_PORT", std::to_string(port)}}; }

Env ApiTest::env() const {
  Env e = base_env();
  e["SECURITY_RATE_LIMITER_ENABLED"] = "false";
  return e;
}

void ApiTest::start(ApiProcess& p, const Env& e, std::chrono::milliseconds ready_within) {
  ASSERT_TRUE(p.start(dir, e));
  ASSERT_TRUE(p.wait_ready(port, ready_within)) << p.output();
}

void ApiTest::stop(ApiProcess& p) {
  p.signal(SIGTERM);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value()) << p.output();
  EXPECT_EQ(*st, 0) << p.output();
}

std::string run_services_script(const std::string& args, int* rc) {
  std::string cmd = "bash " + source_dir() + "/scripts/start-services.sh " + args + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string LocalPostgres::start(const std::string& dir, const std::string& password) {
  dir_ = dir;
  const unsigned short port = free_port();
  int rc = 0;
  std::string out = run_services_script(
      "start postgres --dir " + dir_ + " --port " + std::to_string(port) + " --password " + password, &rc);
  if (rc != 0) return out.empty() ? "start-services failed" : out;
  started_ = true;
  url_ = "postgres://postgres:" + password + "@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable";
  return "";
}

LocalPostgres::~LocalPostgres() { stop(); }

void LocalPostgres::stop() {
  if (!started_) return;
  started_ = false;
  int rc = 0;
  run_services_script("stop postgres --dir " + dir_, &rc);
}

std::string pg_value(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string v = "<error>";
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      v = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) == PGRES_COMMAND_OK)
      v = "ok";
    else
      v = PQerrorMessage(c);
    PQclear(r);
  } else {
    v = PQerrorMessage(c);
  }
  PQfinish(c);
  return v;
}

}  // namespace e2e
