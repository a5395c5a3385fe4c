#include "testkit/fake_worker.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "queue/redis_client.h"

namespace gw::queue::testkit {
namespace {

using std::chrono::milliseconds;

// One AMQP connection with channel 1, reconnected on the next call after any failure.
class Amqp {
 public:
  explicit Amqp(std::string url) : url_(std::move(url)) {}
  ~Amqp() { drop(); }

  std::string error;

  bool publish(const std::string& queue, const std::string& body, const char* expiration = nullptr) {
    if (!ensure()) return false;
    amqp_queue_declare(st_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(st_).reply_type != AMQP_RESPONSE_NORMAL) {
      // Passive declare refused (no such queue): the channel is closed; reopen and create it.
      if (!reopen()) return false;
      amqp_queue_declare(st_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
      if (!ok("declare")) return false;
    }
    amqp_basic_properties_t p{};
    if (expiration) {
      p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
      p.content_type = amqp_cstring_bytes("application/json");
      p.expiration = amqp_cstring_bytes(expiration);
    }
    if (amqp_basic_publish(st_, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &p,
                           amqp_bytes_t{body.size(), const_cast<char*>(body.data())}) != AMQP_STATUS_OK) {
      error = "publish failed";
      drop();
      return false;
    }
    return true;
  }

  // One message body from `queue` (no-ack); nullopt when empty, missing or on failure.
  std::optional<std::string> get(const std::string& queue) {
    if (!ensure()) return std::nullopt;
    amqp_basic_get(st_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    auto rep = amqp_get_rpc_reply(st_);
    if (rep.reply_type != AMQP_RESPONSE_NORMAL) {
      if (rep.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && rep.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        reopen();
      } else {
        error = "basic.get failed";
        drop();
      }
      return std::nullopt;
    }
    if (rep.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    amqp_message_t msg;
    if (amqp_read_message(st_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      drop();
      return std::nullopt;
    }
    std::string body(static_cast<const char*>(msg.body.bytes), msg.body.len);
    amqp_destroy_message(&msg);
    return body;
  }

 private:
  bool ok(const char* what) {
    if (amqp_get_rpc_reply(st_).reply_type == AMQP_RESPONSE_NORMAL) return true;
    error = std::string(what) + " failed";
    drop();
    return false;
  }
  bool reopen() {
    amqp_channel_close_ok_t cok{};
    amqp_send_method(st_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &cok);
    amqp_channel_open(st_, 1);
    return ok("channel");
  }
  bool ensure() {
    if (st_) return true;
    std::string copy = url_;
    amqp_connection_info info{};
    if (amqp_parse_url(copy.data(), &info) != AMQP_STATUS_OK) {
      error = "bad url";
      return false;
    }
    st_ = amqp_new_connection();
    auto* sock = amqp_tcp_socket_new(st_);
    timeval tv{2, 0};
    if (amqp_socket_open_noblock(sock, info.host, info.port, &tv) != AMQP_STATUS_OK) {
      error = "connect failed";
      drop();
      return false;
    }
    amqp_set_rpc_timeout(st_, &tv);
    if (amqp_login(st_, info.vhost && *info.vhost ? info.vhost : "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password).reply_type !=
        AMQP_RESPONSE_NORMAL) {
      error = "login failed";
      drop();
      return false;
    }
    amqp_channel_open(st_, 1);
    return ok("channel");
  }
  void drop() {
    if (!st_) return;
    amqp_destroy_connection(st_);
    st_ = nullptr;
  }
  std::string url_;
  amqp_connection_state_t st_ = nullptr;
};

std::vector<std::string> input_queues(const QueueNames& n) {
  std::vector<std::string> q = n.priority_queues;
  if (!n.queue_in.empty() && std::find(q.begin(), q.end(), n.queue_in) == q.end()) q.push_back(n.queue_in);
  // Demo jobs go to "<base>:demo"; this worker serves them too.
  auto [base, suffix] = split_queue_suffix(n.queue_in, n.queue_sync);
  q.push_back((base.empty() ? std::string("excel:in") : base) + ":demo" + suffix);
  return q;
}

}  // namespace

// The worker's side of one broker: receive, claim, release, push, heartbeat.
class FakeWorker::Peer {
 public:
  explicit Peer(const FakeWorkerOptions& o) : o_(o) {
    if (o.transport == "redis") {
      auto a = parse_redis_url(o.url);
      ConnectOptions co;
      co.max_message_bytes = 1u << 30;
      if (a.ok()) redis_ = std::make_unique<RedisClient>(a.value(), co);
    } else {
      amqp_ = std::make_unique<Amqp>(o.url);
    }
  }

  // (raw text, queue) of the next job, waiting about `wait`.
  std::optional<std::pair<std::string, std::string>> receive(milliseconds wait, std::string& err) {
    auto queues = input_queues(o_.names);
    if (redis_) {
      std::vector<std::string> argv = {"BLPOP"};
      argv.insert(argv.end(), queues.begin(), queues.end());
      argv.push_back(std::to_string(std::max<int64_t>(1, wait.count() / 1000)));
      auto r = redis_->command(argv, wait);
      if (!r.ok()) {
        err = r.error().message();
        std::this_thread::sleep_for(milliseconds(100));
        return std::nullopt;
      }
      if (r->elements.size() < 2) return std::nullopt;
      return std::make_pair(r->elements[1].str, r->elements[0].str);
    }
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& q : queues)
        if (auto b = amqp_->get(q)) return std::make_pair(*b, q);
      if (!amqp_->error.empty()) err = amqp_->error, amqp_->error.clear();
      std::this_thread::sleep_for(milliseconds(50));
    }
    return std::nullopt;
  }

  // Redis keeps a pending copy and a claim key; RabbitMQ claims in memory.
  bool claim(QueueMessage& m) {
    if (!redis_) {
      if (claimed_.count(m.id)) return false;
      claimed_.insert(m.id);
      return true;
    }
    m.status = MessageStatus::Pending;
    pending_ = to_worker_json(m);
    (void)redis_->command({"LPUSH", o_.names.queue_pending, pending_});
    (void)redis_->command({"EXPIRE", o_.names.queue_pending, "3600"});
    uint64_t t = m.timeout_secs + m.timeout_secs / 2;
    auto r = redis_->command({"SET", claim_key(m.id), "claimed", "NX", "EX", std::to_string(std::max<uint64_t>(t, 1))});
    return r.ok() && r->kind != RedisReply::Kind::Nil;
  }

  void release(const QueueMessage& m) {
    if (!redis_) {
      claimed_.erase(m.id);
      return;
    }
    (void)redis_->command({"DEL", claim_key(m.id)});
    (void)redis_->command({"LREM", o_.names.queue_pending, "1", pending_});
  }

  bool push(const std::string& queue, const std::string& body, std::string& err) {
    if (redis_) {
      auto r = redis_->command({"LPUSH", queue, body});
      if (!r.ok()) err = r.error().message();
      return r.ok();
    }
    bool ok = amqp_->publish(queue, body);
    if (!ok) err = amqp_->error;
    return ok;
  }

  bool heartbeat(const std::string& key, const std::string& json, std::string& err) {
    if (redis_) {
      auto r = redis_->command({"SET", key, json, "EX", "60"});
      if (!r.ok()) err = r.error().message();
      return r.ok();
    }
    bool ok = amqp_->publish(key, json, "60000");
    if (!ok) err = amqp_->error;
    return ok;
  }

 private:
  const FakeWorkerOptions& o_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<Amqp> amqp_;
  std::set<std::string> claimed_;
  std::string pending_;
};

FakeWorker::FakeWorker(FakeWorkerOptions o)
    : opts_(std::move(o)), behaviour_(opts_.behaviour), heartbeat_on_(opts_.heartbeat), delay_ms_(opts_.delay.count()) {}

FakeWorker::~FakeWorker() { stop(); }

void FakeWorker::start() {
  stop_ = false;
  jobs_ = std::thread([this] { run_jobs(); });
  beats_ = std::thread([this] { run_heartbeat(); });
}

void FakeWorker::stop() {
  stop_ = true;
  if (jobs_.joinable()) jobs_.join();
  if (beats_.joinable()) beats_.join();
}

std::vector<QueueMessage> FakeWorker::received() {
  std::lock_guard lk(mu_);
  return received_;
}

std::string FakeWorker::last_error() {
  std::lock_guard lk(mu_);
  return last_error_;
}

void FakeWorker::run_heartbeat() {
  Peer peer(opts_);
  while (!stop_) {
    if (heartbeat_on_) {
      WorkerHeartbeat hb = WorkerHeartbeat::make(opts_.transport);
      hb.worker_id = opts_.worker_id;
      hb.queues = input_queues(opts_.names);
      hb.capacity = opts_.capacity;
      std::string err;
      if (!peer.heartbeat(heartbeat_key(opts_.names.queue_sync), to_json(hb), err)) {
        std::lock_guard lk(mu_);
        last_error_ = err;
      }
    }
    for (int i = 0; i < opts_.heartbeat_interval.count() / 50 && !stop_; ++i) std::this_thread::sleep_for(milliseconds(50));
  }
}

void FakeWorker::run_jobs() {
  Peer peer(opts_);
  while (!stop_) {
    std::string err;
    auto got = peer.receive(milliseconds(1000), err);
    if (!err.empty()) {
      std::lock_guard lk(mu_);
      last_error_ = err;
    }
    if (!got) continue;
    auto m = parse_message(got->first);
    if (!m.ok()) continue;  // a real worker files it under parse errors
    QueueMessage msg = m.value();
    if (!peer.claim(msg)) continue;
    {
      std::lock_guard lk(mu_);
      received_.push_back(msg);
    }
    handle(peer, msg, got->first);
    peer.release(msg);
  }
}

void FakeWorker::handle(Peer& peer, const QueueMessage& m, const std::string&) {
  for (int64_t waited = 0; waited < delay_ms_ && !stop_; waited += 20) std::this_thread::sleep_for(milliseconds(20));
  QueueMessage out = m;
  out.processed_at = Timestamp::now();
  const std::string& queue = result_queue(m, opts_.names.queue_out);
  std::string body;
  switch (behaviour_.load()) {
    case Behaviour::Convert: {
      std::error_code ec;
      std::filesystem::create_directories(m.output_dir, ec);
      std::ifstream in(m.input_path, std::ios::binary);
      std::stringstream data;
      data << in.rdbuf();
      std::ofstream(m.output_dir + "/sheet_0.csv", std::ios::binary) << (data.str().empty() ? "a\n1\n" : data.str());
      out.status = MessageStatus::Completed;
      out.result = R"({"start_time":1.0,"end_time":2.0,"global_logs":[],"sheets":{},"worker":")" + opts_.worker_id +
                   R"(","status":"success"})";
      body = to_worker_json(out);
      break;
    }
    case Behaviour::Fail:
      out.status = MessageStatus::Failed;
      out.error = "conversion failed in worker: broken input";
      body = to_worker_json(out);
      break;
    case Behaviour::Empty:
      out.status = MessageStatus::Completed;
      body = to_worker_json(out);
      break;
    case Behaviour::Silent:
      return;
    case Behaviour::Malformed:
      body = "{\"id\": \"" + m.id + "\", \"priority\": 999, this is not a job message";
      break;
    case Behaviour::Oversized:
      out.status = MessageStatus::Completed;
      out.result = std::string(opts_.oversize_bytes, 'x');
      body = to_worker_json(out);
      break;
    case Behaviour::DeadLetter: {
      out.status = MessageStatus::Failed;
      out.error = "publish failed: result queue unreachable";
      std::string err;
      peer.push(dlq_queue(m, opts_.names.queue_dlq), to_worker_json(out), err);
      return;
    }
  }
  // Like a real worker: a few attempts with pauses, then the dead-letter queue.
  std::string err;
  const auto give_up = std::chrono::steady_clock::now() + opts_.publish_give_up;
  for (int attempt = 0; !stop_; ++attempt) {
    if (peer.push(queue, body, err)) return;
    {
      std::lock_guard lk(mu_);
      last_error_ = err;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(milliseconds(attempt == 0 ? 1000 : 2000));
  }
  out.status = MessageStatus::Failed;
  out.error = "publish failed: " + err;
  peer.push(dlq_queue(m, opts_.names.queue_dlq), to_worker_json(out), err);
}

}  // namespace gw::queue::testkit
