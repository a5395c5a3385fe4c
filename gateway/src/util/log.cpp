// Logger sinks: standard error before set-up, then standard output and an optional rotating file.
#include "util/log.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <mutex>

#include "util/log_rotation.h"

namespace gw::log {
namespace {

struct State {
  std::mutex mu;  // the sinks
  // Lines handed in and not yet written, and whether a caller is writing them (see submit).
  std::mutex queue_mu;
  std::condition_variable idle;
  std::string pending;
  bool writing = false;
  bool setup = false;
  std::FILE* file = nullptr;
  std::string path;
  uint64_t size = 0;
  uint64_t max_size = 10ull << 20;
  int64_t max_backups = 5;
  bool capture = false;
  std::string captured;
};

State& state() {
  static State* s = new State();  // never destroyed: background threads may log during exit
  return *s;
}

std::string prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void rotate_locked(State& s) {
  if (!s.file) return;
  std::fclose(s.file);
  s.file = nullptr;
  (void)log::rotate_log_file(s.path, s.max_backups, std::chrono::system_clock::now());
  s.file = std::fopen(s.path.c_str(), "a");
  s.size = 0;
}

void write_locked(State& s, std::string_view text) {
  if (s.capture) {
    s.captured.append(text);
    return;
  }
  std::FILE* out = s.setup ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  if (s.file) {
    if (s.size + text.size() > s.max_size && s.size > 0) rotate_locked(s);
    if (s.file) {
      std::fwrite(text.data(), 1, text.size(), s.file);
      std::fflush(s.file);
      s.size += text.size();
    }
  }
}

// Lines are queued in order and written by whichever caller finds no write in progress, together
// with the lines queued meanwhile: under load one system call carries the lines of several callers
// instead of each waiting for the sinks in turn. A caller that finds a write in progress returns at
// once; its line goes out with the writer's next round.
void submit(std::string_view line) {
  State& s = state();
  {
    std::lock_guard q(s.queue_mu);
    s.pending.append(line);
    if (s.writing) return;
    s.writing = true;
  }
  std::string batch;
  while (true) {
    {
      std::lock_guard q(s.queue_mu);
      if (s.pending.empty()) {
        s.writing = false;
        s.idle.notify_all();
        return;
      }
      batch.swap(s.pending);
    }
    {
      std::lock_guard lk(s.mu);
      write_locked(s, batch);
    }
    batch.clear();
  }
}

// Waits until every line handed in so far has been written.
void drain() {
  State& s = state();
  std::unique_lock q(s.queue_mu);
  s.idle.wait(q, [&] { return !s.writing && s.pending.empty(); });
}

}  // namespace

std::string capped_line(std::string_view text) {
  if (text.size() <= kMaxLineBytes) return std::string(text);
  const std::string marker = fmt::format("… [обрезано: всего {} байт]", text.size());
  size_t cut = kMaxLineBytes - marker.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += marker;
  return out;
}

void line(std::string_view text) {
  std::string l = prefix();
  if (text.size() > kMaxLineBytes) {
    l += capped_line(text);
  } else {
    l.append(text);
  }
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  submit(l);
}

void raw(std::string_view text) {
  std::string l = capped_line(text);
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  submit(l);
}

void console_only(std::string_view text) {
  drain();
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.capture) return;  // tests capture what would reach the sinks; this line reaches no file
  std::string l = prefix();
  l.append(text);
  l.push_back('\n');
  std::FILE* out = s.setup ? stdout : stderr;
  std::fwrite(l.data(), 1, l.size(), out);
  std::fflush(out);
}

void setup(const std::string& file_path, int64_t max_size_mb, int64_t max_backups) {
  drain();  // lines handed in before go to the sinks they were meant for
  State& s = state();
  std::lock_guard lk(s.mu);
  s.setup = true;
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.path = file_path;
  s.max_size = static_cast<uint64_t>(max_size_mb < 1 ? 100 : max_size_mb) << 20;
  s.max_backups = max_backups < 1 ? 0 : max_backups;  // 0: every backup stays
  if (!file_path.empty()) {
    s.file = std::fopen(file_path.c_str(), "a");
    if (s.file) {
      struct stat st {};
      s.size = ::stat(file_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    } else {
      std::string msg = prefix() + "[logger] cannot open log file " + file_path + "\n";
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
  }
}

void flush() { drain(); }

void capture_for_tests(bool on) {
  drain();
  State& s = state();
  std::lock_guard lk(s.mu);
  s.capture = on;
  s.captured.clear();
}

std::string captured() {
  drain();
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.captured;
}

}  // namespace gw::log
