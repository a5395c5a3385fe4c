// gw_convert_load: N clients post the same file to POST /api/v1/convert for a while, each on its
// own kept-alive connection, and the run's figures are printed: conversions per second, latency
// percentiles of the archives (200) and of the refusals (429), the share of 429, other statuses,
// and the server's resident memory sampled every second from /proc.
//   gw_convert_load --port P --file F --options JSON [--clients 50] [--seconds 60] [--pid PID]
//                   [--name FILE_NAME] [--sequential N]
// With --sequential N one client posts N times in a row instead (per-conversion time).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the file into memory once, then either runs client() on the main thread (sequential) or
// gives each client its own thread beside a sampler thread. The clients append to one vector of
// samples under one mutex, and main reads it only after joining them, so the summary takes no
// lock. The memory readings are written by the sampler alone and likewise read after its join. An
// exchange that throws is recorded as status 0, which flows through the same counts as real
// statuses and makes a load run exit with 1.
struct Options {
  unsigned short port = 0;
  std::string file, options, name = "bench.xlsx";
  int clients = 50;
  int seconds = 60;
  int pid = 0;
  int sequential = 0;
};

// `ms` runs from just before the request is sent until the whole response is read. Status 0 with 0
// ms stands for an exchange that ended in an exception.
struct Sample {
  unsigned status;
  double ms;
  size_t bytes;
};

// atol skips the blanks after "VmRSS:" and stops at the unit, so the result is the kernel's KiB
// figure. A process that is gone has no file to read, so the loop never runs and the answer is -1.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Takes its own copy to sort, so the caller's order stays. The empty case must return first:
// size() - 1 would wrap around.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank on 0..n-1. For 4 values, p50 gives 0.5 * 3 + 0.5 = 2, the third
  // smallest; p100 gives 3.5, cut to 3, the largest.
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One client: posts until `until`, reconnecting when the server closes the connection.
void client(const Options& o, const std::string& body, Clock::time_point until, int max_requests,
            std::vector<Sample>& out, std::mutex& mu) {
  net::io_context ioc;
  std::unique_ptr<beast::tcp_stream> stream;
  int done = 0;
  // The deadline is checked only between requests, so one already sent is waited for. `done`
  // counts responses of any status; an exchange that throws does not use up one of `max_requests`.
  while (Clock::now() < until && (max_requests <= 0 || done < max_requests)) {
    try {
      if (!stream) {
        stream = std::make_unique<beast::tcp_stream>(ioc);
        stream->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), o.port));
      }
      http::request<http::string_body> req{http::verb::post, "/api/v1/convert", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set("X-File-Name", o.name);
      req.set("x-job-options", o.options);
      req.set(http::field::content_type, "application/octet-stream");
      req.body() = body;
      // Derives Content-Length from the body, so it has to come after the body is assigned.
      req.prepare_payload();
      req.keep_alive(true);
      // The clock starts with the connection open and the body copied, so neither counts as
      // latency.
      auto t0 = Clock::now();
      http::write(*stream, req);
      beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      // Beast's default limit for a response body is 8 MB, and a larger archive would end in an
      // exception; this raises it to 2 GiB.
      parser.body_limit(1ull << 31);
      http::read(*stream, buf, parser);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      auto res = parser.release();
      {
        // Taken after `ms` is computed, so waiting for other clients' pushes does not lengthen the
        // latency.
        std::lock_guard lk(mu);
        out.push_back({res.result_int(), ms, res.body().size()});
      }
      ++done;
      if (!res.keep_alive()) stream.reset();
    } catch (const std::exception& e) {
      std::lock_guard lk(mu);
      out.push_back({0, 0, 0});
      // After an exception the connection may hold half a message, so it is dropped and the next
      // round connects anew. The pause below keeps a refused connection from spinning and flooding
      // the samples.
      stream.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are taken in pairs: an unknown name is skipped with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (k == "--file") o.file = v;
    else if (k == "--options") o.options = v;
    else if (k == "--name") o.name = v;
    else if (k == "--clients") o.clients = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--pid") o.pid = std::atoi(v.c_str());
    else if (k == "--sequential") o.sequential = std::atoi(v.c_str());
  }
  if (!o.port || o.file.empty()) {
    std::fprintf(stderr, "usage: gw_convert_load --port P --file F --options JSON [--clients N] [--seconds S] [--pid PID]\n");
    return 2;
  }
  std::ifstream f(o.file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string body = ss.str();

  std::vector<Sample> samples;
  std::mutex mu;
  if (o.sequential > 0) {
    // The hour is only an outer bound; normally the request count ends the loop.
    client(o, body, Clock::now() + std::chrono::hours(1), o.sequential, samples, mu);
    std::vector<double> ok;
    for (const auto& s : samples) {
      if (s.status == 200) ok.push_back(s.ms);
    }
    std::printf("sequential: %zu of %d answered 200; per conversion through the gateway: median %.1f ms, min %.1f ms\n",
                ok.size(), o.sequential, pct(ok, 50), ok.empty() ? 0.0 : *std::min_element(ok.begin(), ok.end()));
    return ok.size() == static_cast<size_t>(o.sequential) ? 0 : 1;
  }

  std::atomic<bool> stop{false};
  std::vector<std::pair<int, long>> rss;
  std::thread sampler([&] {
    auto start = Clock::now();
    while (!stop) {
      // Without --pid nothing is recorded, and the empty vector later suppresses the memory
      // section.
      if (o.pid) rss.emplace_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                                  rssKiB(o.pid));
      // The second is slept in ten slices so that the join after `stop` waits about 100 ms at
      // most, plus a reading.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto start = Clock::now();
  auto until = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&] { client(o, body, until, 0, samples, mu); });
  }
  for (auto& t : threads) t.join();
  // Measured after the joins, so it includes requests that outlast the deadline; the rates divide
  // by this time, not by --seconds.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  sampler.join();

  std::map<unsigned, size_t> by_status;
  std::vector<double> ok, busy;
  for (const auto& s : samples) {
    by_status[s.status]++;
    if (s.status == 200) ok.push_back(s.ms);
    if (s.status == 429) busy.push_back(s.ms);
  }
  std::printf("%d clients, %.1f s, file %zu bytes\n", o.clients, wall, body.size());
  std::printf("conversions: %zu (%.2f /s); answers: %zu (%.2f /s)\n", ok.size(), static_cast<double>(ok.size()) / wall,
              samples.size(), static_cast<double>(samples.size()) / wall);
  std::printf("200 latency ms: p50 %.0f  p99 %.0f  max %.0f\n", pct(ok, 50), pct(ok, 99), pct(ok, 100));
  std::printf("429 share: %.1f %% (latency p50 %.0f ms)\n",
              samples.empty() ? 0.0 : 100.0 * static_cast<double>(busy.size()) / static_cast<double>(samples.size()),
              pct(busy, 50));
  std::printf("statuses:");
  for (const auto& [st, n] : by_status) std::printf(" %u=%zu", st, n);
  std::printf("\n");
  if (!rss.empty()) {
    long peak = 0;
    std::printf("gateway RSS MiB over time (s:MiB):");
    // Thins the printed series: 60 readings give step 5 and 12 points, while fewer than 24 are all
    // printed. The peak below still looks at each reading.
    size_t step = std::max<size_t>(1, rss.size() / 12);
    for (size_t i = 0; i < rss.size(); i += step) std::printf(" %d:%ld", rss[i].first, rss[i].second / 1024);
    for (const auto& [t, kib] : rss) peak = std::max(peak, kib);
    std::printf("\nRSS peak %ld MiB, at the end %ld MiB\n", peak / 1024, rss.back().second / 1024);
  }
  // A 429 is an accepted answer under load, but a run without a single 200 fails, as does one with
  // another status, 0 included.
  bool bad = ok.empty();
  for (const auto& [st, n] : by_status) bad = bad || (st != 200 && st != 429);
  return bad ? 1 : 0;
}
