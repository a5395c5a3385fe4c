// Process diagnostic log on spdlog: filter directives, collector installation, init_logging and the
// terminate hook that reports abnormal terminations of any thread.
#include "logging/diag_log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "base/text/strings.h"

namespace gw::diag {

namespace {

// Compares a lower-cased copy, so "WARN" and "Warning" both give Warn; only A-Z are folded.
// Filter::parse relies on nullopt for two things: telling a bare target from a bare level, and
// rejecting "target=" with an unknown level.
std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return std::nullopt;
}

// The "::" test keeps a prefix from matching in the middle of a name: "gridwell_core" matches
// "gridwell_core::panic" but not "gridwell_core2". The size check comes first, so the second
// substr never starts beyond the end of the target.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

struct Collector {
  std::shared_ptr<spdlog::logger> logger;
  Filter filter;
};

// The current collector. Replaced collectors are kept alive for the life of the process (the list is
// deliberately never destroyed) so that a thread still emitting through an old one stays safe.
std::atomic<const Collector*> g_current{nullptr};
// Serialises install_collector and uninstall_collector; logging threads take no lock and read
// g_current alone.
std::mutex g_install_mu;
std::vector<std::unique_ptr<Collector>>& all_collectors() {
  static auto* all = new std::vector<std::unique_ptr<Collector>>();
  return *all;
}

constexpr std::string_view kNoTextPayload = "<паника без строкового сообщения>";
constexpr std::string_view kPanicTarget = "gridwell_core::panic";

// Full name given to set_thread_name; empty means that this thread was never named.
thread_local std::string t_thread_name;

std::once_flag g_hook_once;
std::terminate_handler g_previous_handler = nullptr;

[[noreturn]] void panic_terminate_handler() {
  // Null when std::terminate was called with no exception in flight; panic_message then gives
  // kNoTextPayload.
  const std::string message = panic_message(std::current_exception());
  // Source positions do not travel with C++ exceptions.
  emit(Level::Error, kPanicTarget,
       fmt::format("🔥 PANIC (FILES-09): {} | поток: {} | место: {}", message, current_thread_name(),
                   "<неизвестно>"));
  if (g_previous_handler) g_previous_handler();
  // Reached when there was no previous handler or when it returned; a terminate handler must not
  // return to its caller.
  std::abort();
}

}  // namespace

// "info,gridwell_core=debug" gives the default level Info and one target at Debug. Empty items are
// skipped, and a text with nothing else gives nullopt, as does one "target=level" item with an
// empty target or unknown level, however good the others are. A later bare level replaces an
// earlier one.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  bool any = false;
  size_t pos = 0;
  // The bound is <= because a trailing comma leaves pos equal to the size, which yields one empty
  // item. After the last item pos is size + 1, which ends the loop.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view item = str::trim(directives.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_level_ = *level;
      } else {
        f.targets_.emplace_back(std::string(item), Level::Trace);  // a bare target enables everything
      }
    } else {
      const std::string_view target = str::trim(item.substr(0, eq));
      const auto level = parse_level(str::trim(item.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      f.targets_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = default_level_;
  size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, lv] : targets_) {
    // The longest matching prefix wins whatever its place in the list; >= lets the later of two
    // equally long ones win, so "a=debug,a=warn" ends at Warn.
    if (target_matches(target, prefix) && (!matched || prefix.size() >= best)) {
      threshold = lv;
      best = prefix.size();
      matched = true;
    }
  }
  // Off is numerically above Error, so an event sent at level Off would pass the >= test if it
  // were not excluded here.
  return threshold != Level::Off && level != Level::Off && level >= threshold;
}

bool enabled(Level level, std::string_view target) {
  // The acquire pairs with the release store in install_collector: a thread that sees the pointer
  // also sees the finished logger and filter behind it.
  const Collector* c = g_current.load(std::memory_order_acquire);
  return c != nullptr && c->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  const Collector* c = g_current.load(std::memory_order_acquire);
  // The filter is asked again although event() has done so, because panic_terminate_handler calls
  // emit directly and the collector may have changed between the two loads.
  if (c == nullptr || !c->filter.enabled(level, target)) return;
  try {
    // The message is passed as an argument, not as the format, so braces inside it are printed as
    // they are.
    c->logger->log(to_spdlog(level), "{}: {}", target, message);
  } catch (...) {
    // A diagnostic line must never take a conversion down.
  }
}

bool console_colors_wanted() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(std::FILE* target, bool colors) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  // The mode is always or never, not automatic, so the caller's flag alone decides about colour.
  return std::make_shared<Sink>(target, colors ? spdlog::color_mode::always : spdlog::color_mode::never);
}

void install_collector(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Filter filter) {
  auto logger = std::make_shared<spdlog::logger>("gridwell_core", sinks.begin(), sinks.end());
  // %^ and %$ bracket the coloured part, here the level name alone. %t prints the numeric thread
  // id, not the name from set_thread_name.
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v");
  logger->set_level(spdlog::level::trace);  // filtering is ours
  logger->flush_on(spdlog::level::trace);   // few events; none lost when the process aborts
  auto c = std::make_unique<Collector>(Collector{std::move(logger), std::move(filter)});
  std::lock_guard lock(g_install_mu);
  g_current.store(c.get(), std::memory_order_release);
  all_collectors().push_back(std::move(c));
}

void uninstall_collector() {
  std::lock_guard lock(g_install_mu);
  // Only the pointer is cleared. The collector stays in all_collectors(), so a thread that has
  // already loaded it can finish its line.
  g_current.store(nullptr, std::memory_order_release);
}

// The collector is installed as the last step, so a failure to create the directory or open the
// file returns with the earlier collector, if there is one, still in place.
Status init_logging(const std::string& log_file, bool to_file) {
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  // Colour codes only for a terminal: a redirected log file would keep them as noise.
  sinks.push_back(make_console_sink(stderr, console_colors_wanted() && isatty(fileno(stderr)) == 1));
  if (to_file) {
    const std::filesystem::path path(log_file);
    const std::filesystem::path dir = path.parent_path();
    // A bare name such as "run.log" has no parent path, hence no directory to create.
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) {
        return Error(fmt::format("Не удалось создать директорию логов: {}: {}", dir.string(), ec.message()));
      }
    }
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file, /*truncate=*/false));
    } catch (const std::exception& e) {
      return Error(fmt::format("Не удалось открыть лог-файл: {}: {}", log_file, e.what()));
    }
  }
  std::optional<Filter> filter;
  if (const char* env = std::getenv(kFilterEnvVar)) filter = Filter::parse(env);
  // Covers both an unset variable and one that does not parse. The default directives do parse, so
  // the dereference below has a value.
  if (!filter) filter = Filter::parse(kDefaultDirectives);
  install_collector(std::move(sinks), std::move(*filter));
  return Status::success();
}

void install_panic_hook() {
  // The once flag matters: a second set_terminate would return panic_terminate_handler itself as
  // the previous handler, and it would then call itself without end.
  std::call_once(g_hook_once, [] { g_previous_handler = std::set_terminate(panic_terminate_handler); });
}

std::string panic_message(const std::exception_ptr& payload) {
  if (!payload) return std::string(kNoTextPayload);
  try {
    // An exception_ptr cannot be inspected directly, so the payload is rethrown and sorted by the
    // catch clauses. Each text is copied into the returned string before the exception object is
    // released.
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string(kNoTextPayload);
  } catch (...) {
  }
  return std::string(kNoTextPayload);
}

void set_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // The OS keeps at most 15 bytes; cut on a UTF-8 boundary.
  size_t n = std::min<size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  const std::string os_name(name.substr(0, n));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  // On Linux the first thread's id equals the process id. An explicitly set name takes precedence
  // over "main".
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return "<безымянный>";
}

}  // namespace gw::diag
