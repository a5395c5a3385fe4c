// The real gridwell-core worker program as a child process of a system test: started in a
// directory holding its service.toml, its output appended to gridwell-core.log there; stopped with
// SIGTERM, or killed outright to play a worker that dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace e2e {

// The [queues] names and the transport section of a worker's service.toml.
struct WorkerSettings {
  bool rabbit = false;
  std::string broker_url;        // amqp://… for RabbitMQ
  unsigned short redis_port = 0;  // for Redis
  std::string queue_in, queue_sync, queue_out, queue_dlq, queue_pending;
  std::vector<std::string> priority_queues;
  std::string allowed_dir;
  unsigned short health_port = 0;
  int tasks = 2;
  std::string extra_queues;       // more [queues] lines
  std::string extra_performance;  // more [performance] lines
};

inline void write_service_toml(const std::string& path, const WorkerSettings& s) {
  std::ofstream f(path);
  if (s.rabbit) {
    f << "[transport]\ntype = \"rabbitmq\"\n[transport.rabbitmq]\nurl = \"" << s.broker_url << "\"\n";
  } else {
    f << "[transport]\ntype = \"redis\"\n[transport.redis]\nhost = \"127.0.0.1\"\nport = " << s.redis_port
      << "\nconnection_timeout = 3\n";
  }
  f << "[health]\nhost = \"127.0.0.1\"\nport = " << s.health_port << "\n"
    << "[performance]\nheartbeat_interval_secs = 1\nmax_concurrent_files = " << s.tasks << "\n"
    << s.extra_performance << "[queues]\nblpop_timeout = 1\nqueue_in = \"" << s.queue_in << "\"\nqueue_sync = \""
    << s.queue_sync << "\"\nqueue_out = \"" << s.queue_out << "\"\nqueue_dlq = \"" << s.queue_dlq
    << "\"\nqueue_pending = \"" << s.queue_pending << "\"\npriority_queues = [";
  for (size_t i = 0; i < s.priority_queues.size(); ++i) f << (i ? ", " : "") << '"' << s.priority_queues[i] << '"';
  f << "]\n" << s.extra_queues << "[storage]\nallowed_dirs = [\"" << s.allowed_dir << "\"]\n";
}

class WorkerProcess {
 public:
  ~WorkerProcess() { stop(); }
  bool start(const std::string& dir) {
    log_ = dir + "/gridwell-core.log";
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      unsetenv("TRANSPORT_TYPE");
      unsetenv("RABBITMQ_URL");
      execl(GW_CORE_BIN, GW_CORE_BIN, "--config", "service.toml", static_cast<char*>(nullptr));
      _exit(127);
    }
    return true;
  }
  // SIGTERM, then the exit status (-1 when it did not end within 15 s).
  int stop() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        return status_;
      }
      std::this_thread::sleep_for(100ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_;
  }
  // A worker that dies on the spot: no stop, no hand-back, no goodbye to the broker.
  void kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Holds the worker still (SIGSTOP) and lets it go on (SIGCONT): what happens meanwhile happens while
  // it is in the middle of whatever it was doing.
  void pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  bool running() const { return pid_ > 0; }
  std::string output() const { return read_file(log_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

}  // namespace e2e
