// Profiling routes over /proc/self and the dynamic linker's symbol tables.
#include "profiling/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>

#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/settings.h"
#include "util/log.h"
#include "base/text/strings.h"

namespace gw::profiling {

namespace {

// Serves process diagnostics over HTTP on localhost. start_pprof_server builds a router, binds the
// listener and hands the running server to its caller; the handlers read /proc/self, ask the
// dynamic linker for symbols or run gperftools' CPU profiler. The index handler both lists and
// dispatches the entries of kProfiles, while the other routes have handlers of their own. This
// reader returns an empty string for a file that cannot be opened, and its callers count on that.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

http::Response plain(std::string body) {
  http::Response r = http::Response::text(200, std::move(body), "text/plain; charset=utf-8");
  // Stops browsers from guessing another content type for process data.
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// Memory of the process as the kernel accounts it.
std::string heap_profile() {
  std::string out = "# memory of this process (/proc/self/status)\n";
  std::istringstream st(read_file("/proc/self/status"));
  std::string line;
  while (std::getline(st, line)) {
    if (str::starts_with(line, "Vm") || str::starts_with(line, "Rss") || str::starts_with(line, "Threads")) out += line + "\n";
  }
  std::string rollup = read_file("/proc/self/smaps_rollup");
  // The section is left out when the file is absent or unreadable.
  if (!rollup.empty()) out += "\n# /proc/self/smaps_rollup\n" + rollup;
  return out;
}

// One line per thread: id, name, state.
std::string threads_profile() {
  std::string out = "# threads of this process: tid name state\n";
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  std::vector<std::string> lines;
  while (dirent* e = ::readdir(d)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    // A thread may exit while the directory is being read; its files then read as empty and the
    // line shows no name and the state "?".
    std::string comm(str::trim(read_file("/proc/self/task/" + tid + "/comm")));
    std::string stat = read_file("/proc/self/task/" + tid + "/stat");
    // The thread name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // ends it. In "12 (gw io) S 1" that is index 9, and the state letter is at 9 + 2 = 11.
    size_t close = stat.rfind(')');
    std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
    lines.push_back(tid + " " + comm + " " + state);
  }
  ::closedir(d);
  // Sorts as text, not by number: tid 100 comes before tid 99.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct NamedProfile {
  const char* name;
  const char* about;
  std::string (*make)();
};

// index() uses this table for the listing and for the look-up, so a new entry is served without a
// further route.
const NamedProfile kProfiles[] = {
    {"heap", "memory the process holds: virtual size, resident set, mappings", heap_profile},
    {"threads", "every thread of the process with its name and scheduler state", threads_profile},
};

http::Response index(http::Request& req) {
  // Relies on the route pattern: the path must start with the prefix, since substr throws when the
  // path is shorter than it. An empty rest asks for the listing.
  std::string name = req.path.substr(std::string("/debug/pprof/").size());
  if (!name.empty()) {
    for (const auto& p : kProfiles) {
      if (name == p.name) return plain(p.make());
    }
    return http::Response::text(404, "Unknown profile\n", "text/plain; charset=utf-8");
  }
  std::string out = "/debug/pprof/\n\nProfiles:\n";
  for (const auto& p : kProfiles) out += fmt::format("  {:<8} {}\n", p.name, p.about);
  out +=
      "\nOther routes:\n  cmdline  the command line of the process\n  symbol   symbol look-up (POST addresses "
      "joined by '+')\n  profile  CPU profile of the next ?seconds=N (default 30, at most 300), gperftools' "
      "pprof format\n  trace    execution trace (not available in this build)\n";
  return plain(out);
}

http::Response cmdline(http::Request&) {
  std::string raw = read_file("/proc/self/cmdline");
  // The kernel ends the last argument with NUL too; only that one is dropped.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return plain(raw);  // arguments separated by NUL, as they were given
}

// Resolves one hexadecimal address to a function name, or returns an empty string when the text is
// not wholly hexadecimal, the address is 0, or the linker knows no symbol for it. Empty input
// parses as 0 and so ends the same way.
std::string symbol_of(const std::string& hex) {
  char* end = nullptr;
  unsigned long long a = std::strtoull(hex.c_str(), &end, 16);
  if (!end || *end != '\0' || a == 0) return {};
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(a)), &info) == 0 || !info.dli_sname) return {};
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Plain C names fail to demangle and are returned as they are. The name is copied before the
  // demangler's malloc'ed buffer is freed; freeing null is harmless.
  std::string s = status == 0 && dem ? dem : info.dli_sname;
  std::free(dem);
  return s;
}

// A request other than POST gets a nonzero symbol count, which tells pprof clients that look-up is
// available. A POST body such as "0x4005d0+0x4006a0" gives one line per resolved address;
// unresolved ones are left out.
http::Response symbol(http::Request& req) {
  if (req.method != http::bhttp::verb::post) return plain("num_symbols: 1\n");
  auto body = req.read_body(1 << 20);
  if (!body.ok()) return http::Response::text(400, "bad request\n", "text/plain; charset=utf-8");
  std::string out;
  for (const auto& part : str::split(*body, '+')) {
    std::string h(str::trim(part));
    // The prefix is removed here because the answer adds "0x" itself.
    if (str::starts_with(h, "0x") || str::starts_with(h, "0X")) h = h.substr(2);
    std::string name = symbol_of(h);
    if (!name.empty()) out += "0x" + h + " " + name + "\n";
  }
  return plain(out);
}

http::Response unavailable(http::Request&) {
  return http::Response::text(501, "Could not enable execution traces: this program has no tracing runtime\n",
                              "text/plain; charset=utf-8");
}

// One CPU profile at a time: the sampler is process-wide.
std::mutex g_cpu_profile_mu;

// Samples every thread for the asked number of seconds with gperftools' profiler and answers its
// file (the pprof CPU profile format; `google-pprof --text PROGRAM FILE` reads it).
http::Response cpu_profile(http::Request& req) {
  int64_t seconds = 30;
  if (std::string q = req.query_param("seconds"); !q.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(q.c_str(), &end, 10);
    // Rejects trailing text such as "30s". A number too large for long long saturates in strtoll
    // and fails the upper bound.
    if (!end || *end != '\0' || v < 1 || v > 300) {
      return http::Response::text(400, "seconds must be a whole number from 1 to 300\n", "text/plain; charset=utf-8");
    }
    seconds = v;
  }
  // A second request is refused at once instead of waiting up to 300 seconds for the first.
  std::unique_lock lk(g_cpu_profile_mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    return http::Response::text(409, "Could not enable CPU profiling: a profile is already being taken\n",
                                "text/plain; charset=utf-8");
  }
  std::error_code ec;
  // The name depends only on the process id, so every profile uses the same file; the mutex must
  // stay held until it has been read and removed.
  std::filesystem::path file = std::filesystem::temp_directory_path(ec) / fmt::format("gw-cpu-{}.prof", ::getpid());
  if (ec || ProfilerStart(file.c_str()) == 0) {
    return http::Response::text(500, "Could not enable CPU profiling: the profiler did not start\n",
                                "text/plain; charset=utf-8");
  }
  // Blocks the thread that runs this handler for the whole sampling time.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Must come before the read: stopping flushes the remaining samples to the file.
  ProfilerStop();
  std::string data = read_file(file.string());
  std::filesystem::remove(file, ec);
  http::Response r = http::Response::text(200, std::move(data), "application/octet-stream");
  r.headers.set("Content-Disposition", "attachment; filename=\"profile\"");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

// Both "7070" and ":7070" give "localhost:7070"; an empty setting or a lone ":" gives port 6060.
std::string pprof_address(const std::string& configured_port) {
  std::string port = configured_port;
  if (!port.empty() && port[0] == ':') port = port.substr(1);
  if (port.empty()) port = "6060";
  return "localhost:" + port;
}

void register_pprof_routes(http::Router& r) {
  // The wildcard also covers the paths below, but index() answers 404 for names outside kProfiles,
  // so the router has to prefer the exact routes.
  r.get("/debug/pprof/*", index);
  r.get("/debug/pprof/cmdline", cmdline);
  r.get("/debug/pprof/profile", cpu_profile);
  r.get("/debug/pprof/symbol", symbol);
  r.post("/debug/pprof/symbol", symbol);
  r.get("/debug/pprof/trace", unavailable);
}

// The caller owns the returned server. Null means that profiling is off or the address could not
// be bound, and callers must expect it.
std::unique_ptr<http::HttpServer> start_pprof_server(const config::Settings::Server& c) {
  if (!c.enable_pprof) {
    log::line("🔒 pprof disabled in production mode");
    return nullptr;
  }
  auto router = std::make_shared<http::Router>();
  register_pprof_routes(*router);
  http::ServerOptions opts;
  opts.address = pprof_address(c.pprof_port);
  opts.io_threads = 1;
  opts.workers = 4;
  opts.header_timeout = std::chrono::seconds(60);  // idle time of a kept-alive connection
  opts.body_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(10);
  opts.body_limit = 1 << 20;
  // The handler captures the shared pointer, which keeps the router alive as long as the server
  // holds the handler.
  auto srv = std::make_unique<http::HttpServer>(opts, [router](http::Request& req) { return router->dispatch(req); });
  if (Status st = srv->listen(); !st.ok()) {
    log::printf("⚠️ pprof server error: {}", st.error().message());
    return nullptr;
  }
  srv->start();
  log::printf("🔬 pprof available at http://{}/debug/pprof (localhost only)", opts.address);
  return srv;
}

}  // namespace gw::profiling
