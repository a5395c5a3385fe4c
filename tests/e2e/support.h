// Helpers of the system tests: start the real gridwell-api process in a private working directory
// with a chosen environment, wait for it to serve, talk HTTP to it over loopback, stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gzip.h"

namespace e2e {

using Env = std::map<std::string, std::string>;

std::string api_binary();   // path of gridwell-api
std::string stub_core_dir(); // directory of the stand-in libgridwell_core.so
std::string source_dir();

// A fresh directory under the system temp dir (mode 0755 so service users can reach it).
std::string make_temp_dir(const std::string& tag);
unsigned short free_port();
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
// Waits until the file holds `text` (the stand-in core's GW_STUB_CORE_MARK file, a log); false when
// the time runs out first.
bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

struct HttpResult {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
};

// One request on a new connection. `extra` headers are sent as given.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& extra = {},
                        const std::string& body = "", std::chrono::seconds timeout = std::chrono::seconds(30));
// Sends raw bytes and reads the answer until the server closes or the answer is complete.
HttpResult http_raw(unsigned short port, const std::string& bytes, std::chrono::seconds timeout = std::chrono::seconds(30));
// The same to another loopback address ("::1", "127.0.0.1").
HttpResult http_raw_at(const std::string& ip, unsigned short port, const std::string& bytes,
                       std::chrono::seconds timeout = std::chrono::seconds(30));
HttpResult http_get_at(const std::string& ip, unsigned short port, const std::string& target);

// Every gridwell-api a test starts sees Debian 12's stock /etc/hosts (tests/e2e/debian-hosts, where
// localhost is ::1 as well as 127.0.0.1), bound over the machine's own in a mount namespace of
// the child, so the tests meet what a user's machine gives whatever the test machine's file says.
// Where no namespace can be made (no root and no user namespaces), the machine's file stays.
struct HostsMaps {  // made before fork: the child allocates nothing
  std::string uid_map, gid_map, hosts;
};
std::string stock_hosts_path();
HostsMaps hosts_maps();
bool use_stock_hosts(const HostsMaps& maps);  // in a forked child before exec
bool stock_hosts_in_effect();                 // whether children get the stock file on this machine

// Whether ::1 exists here (IPv6 may be off).
bool has_ipv6_loopback();

// The file-creation mask of this process, read without changing it.
mode_t process_umask();

// While alive, the calling thread (and every process or thread it starts) lives in a network
// namespace of its own with only a loopback interface, so fixed ports such as the service's default
// are free whatever else runs on the machine. Root returns to the machine's namespace at the end;
// another user gets the namespace inside a user namespace of the process's own (where the machine
// allows those and the process has one thread) and stays there, on the private loopback. When
// neither works, error() says why and needs_root() tells the test to skip.
class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool ok() const { return error_.empty(); }
  // Not root: the test that needs the namespace is skipped with error() as the reason.
  bool needs_root() const { return needs_root_; }
  const std::string& error() const { return error_; }

 private:
  int saved_ = -1;  // the namespace to return to
  bool needs_root_ = false;
  std::string error_;
};

class ApiProcess {
 public:
  ApiProcess() = default;
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  // Starts gridwell-api in `workdir` with exactly `env` (plus PATH). Returns false when it could
  // not be spawned.
  bool start(const std::string& workdir, const std::map<std::string, std::string>& env);
  // Waits until GET /ready on `port` answers 200; false on time-out or when the process ended.
  bool wait_ready(unsigned short port, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
  void signal(int sig);
  // Waits for the exit status; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  bool running();
  std::string output() const;  // standard output and error so far
  // Waits until the output holds `text`; false when the time runs out first.
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// The frame of most system tests: a private directory (removed afterwards) and a free port for the
// gridwell-api processes a test starts.
class ApiTest : public ::testing::Test {
 protected:
  explicit ApiTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override;
  void TearDown() override;
  // Loopback on `port`.
  Env base_env() const;
  // base_env() with the per-address rate limiter off, so a test's many requests are all served.
  Env env() const;
  // Starts `p` in `dir` and waits until it serves on `port`.
  void start(ApiProcess& p, const Env& e, std::chrono::milliseconds ready_within = std::chrono::milliseconds(15000));
  // SIGTERM, then expects a clean exit.
  void stop(ApiProcess& p);

  std::string dir;
  unsigned short port = 0;

 private:
  std::string tag_;
};

// Runs scripts/start-services.sh with `args`; its output, and its exit status in `rc`.
std::string run_services_script(const std::string& args, int* rc);

// A private PostgreSQL server under a directory of the test, stopped when this goes.
class LocalPostgres {
 public:
  LocalPostgres() = default;
  ~LocalPostgres();
  LocalPostgres(const LocalPostgres&) = delete;
  LocalPostgres& operator=(const LocalPostgres&) = delete;
  // Starts it in `dir` on a free port; "" on success, else what the start script printed.
  std::string start(const std::string& dir, const std::string& password = "gwtest");
  const std::string& url() const { return url_; }
  void stop();

 private:
  std::string dir_, url_;
  bool started_ = false;
};

// Runs one SQL statement: the value of a one-row, one-column answer, "ok" for a statement without
// rows, else the server's error text.
std::string pg_value(const std::string& url, const std::string& sql);

// The gzip form of `data` (a .gz upload).
using gwtest::gzip;

}  // namespace e2e
