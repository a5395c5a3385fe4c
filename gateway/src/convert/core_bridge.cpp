// ping_core, convert_in_core and the run-report readers.
#include "convert/core_bridge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "archive/result_zip.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "gridwell_core.h"
#include "intake/limits.h"
#include "jobopts/text_util.h"
#include "util/log.h"

namespace gw::convert {

namespace {

// Carries conversions across the C interface to the Rust core and interprets what comes back.
// convert_in_core returns the core's JSON report, or a report of the same shape built here when
// the call cannot be made or yields nothing, so callers read both alike. core_report_error then
// extracts the failure text, write_core_error turns such text into an HTTP answer, and
// output_has_data tells whether files were produced. Messages given to fixed_answer are not
// escaped, so they must hold no quotes or backslashes.
std::string fixed_answer(const char* msg) { return std::string(R"({"status":"error","msg":")") + msg + "\"}"; }

// Resident memory of the process in bytes (the heap figure of the log lines).
int64_t resident_bytes() {
  // The first two fields of statm are total and resident size, counted in pages; an unreadable
  // file gives 0.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(f >> pages >> resident)) return 0;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// The caller releases the copy with std::free; null means the allocation failed.
char* c_copy(const std::string& s) {
  // A NUL inside the text ends the argument for the core, as it would for any C string.
  size_t n = std::strlen(s.c_str());
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s.c_str(), n + 1);
  return p;
}

}  // namespace

Status ping_core() {
  char* p = ping_rust();
  if (!p) return make_error("rust library returned nil pointer");
  std::string text(p);
  // The text belongs to the Rust side and goes back through its own function, after it has been
  // copied.
  free_rust_string(p);
  if (text != "pong") return make_error("rust library returned unexpected response: " + text);
  return {};
}

// Blocks until the core returns. Failures come back as report text, not as a Status.
std::string convert_in_core(const std::string& config_json, const std::string& input_path,
                            const std::string& output_dir) {
  log::printf("[FFI] Convert called | config_len={} | input={} | output={}", config_json.size(), input_path, output_dir);
  int64_t before = resident_bytes();
  if (!is_valid_utf8(config_json)) return fixed_answer("config contains invalid UTF-8");
  if (!is_valid_utf8(input_path)) return fixed_answer("input path contains invalid UTF-8");
  if (!is_valid_utf8(output_dir)) return fixed_answer("output path contains invalid UTF-8");
  char* c_cfg = c_copy(config_json);
  char* c_in = c_copy(input_path);
  char* c_out = c_copy(output_dir);
  // Covers the malloc copies only and must run on every path after them; free accepts the null
  // left by a failed copy.
  auto release = [&] {
    std::free(c_out);
    std::free(c_in);
    std::free(c_cfg);
  };
  if (!c_cfg || !c_in || !c_out) {
    release();
    return fixed_answer("out of memory");
  }
  char* result = run_conversion(c_cfg, c_in, c_out);
  if (!result) {
    log::line("[FFI] ⚠️ Rust returned nil pointer");
    release();
    return fixed_answer("rust returned nil pointer");
  }
  // The copy must come before free_rust_string, which ends the life of the result buffer.
  std::string copy(result);
  log::printf("[FFI] 🗑️ Calling free_rust_string for ptr={}", static_cast<const void*>(result));
  free_rust_string(result);
  // The figure covers the whole process, so work on other threads shifts it too; a drop is logged
  // as 0.
  int64_t delta = resident_bytes() - before;
  log::printf("[FFI] Convert completed | result_len={} | Alloc_delta={} MB", copy.size(), delta > 0 ? delta / 1048576 : 0);
  release();
  return copy;
}

// An empty result means no error was recognised, which includes blank, malformed or wrongly typed
// reports.
std::string core_report_error(const std::string& report) {
  if (str::is_blank(report)) return {};
  // Only the three top-level members read below are kept: the sheets of a wide file's report can
  // be many times the input's size, and building them all would cost memory for nothing.
  const nlohmann::json::parser_callback_t keep_read_members = [](int depth, nlohmann::json::parse_event_t event,
                                                                 nlohmann::json& parsed) {
    // Keys of the top-level object arrive at depth 1; returning false drops the key together with
    // its value.
    if (event != nlohmann::json::parse_event_t::key || depth != 1) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    return key == "status" || key == "msg" || key == "global_logs";
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(report, keep_read_members);
  } catch (...) {
    return {};
  }
  if (!j.is_object()) return {};
  std::string status, msg;
  // Absent or null leaves out empty and is accepted; another type makes the whole report
  // unreadable.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("status", status) || !text("msg", msg)) return {};
  auto logs = j.find("global_logs");
  if (logs != j.end() && !logs->is_null() && !logs->is_array()) return {};
  if (str::lower(status) != "error") return {};
  // The top-level message wins over the logs, which are searched only when it is blank.
  if (!str::is_blank(msg)) return str::trimmed(msg);
  if (logs != j.end() && logs->is_array()) {
    // Checks every entry before any is used, so one malformed entry voids the report even if an
    // earlier one holds an error.
    for (const auto& e : *logs) {
      if (!e.is_object()) return {};
      auto lv = e.find("level");
      auto m = e.find("msg");
      if ((lv != e.end() && !lv->is_string() && !lv->is_null()) || (m != e.end() && !m->is_string() && !m->is_null())) {
        return {};
      }
    }
    for (const auto& e : *logs) {
      std::string level = e.value("level", std::string());
      std::string text_msg = e.contains("msg") && e["msg"].is_string() ? e["msg"].get<std::string>() : std::string();
      if (str::lower(level) == "error" && !str::is_blank(text_msg)) return text_msg;
    }
  }
  return "conversion failed";
}

// A quota rejection is answered as 413, payload too large; other core errors are 400.
unsigned core_error_status(const std::string& error_text) { return intake::is_quota_rejection(error_text) ? 413 : 400; }

http::Response write_core_error(const std::string& error_text) {
  return http::Response::error(core_error_status(error_text), error_text);
}

namespace {
bool walk_has_data(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // Names are gathered first so the directory handle is closed before recursing, leaving one open
  // at a time however deep the tree.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither counted as data nor walked into,
    // and link loops cannot trap the recursion.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (walk_has_data(p)) return true;
      continue;
    }
    // Staging files and metadata.json do not prove that anything was converted; an empty file does
    // not count either.
    if (!S_ISREG(st.st_mode) || archive::is_staging_name(n) || n == "metadata.json") continue;
    if (st.st_size > 0) return true;
  }
  return false;
}
}  // namespace

// An unreadable or missing directory counts as no data. The queue-worker path fails a job on a
// reported error only when this is false, so partial output is still delivered.
bool output_has_data(const std::string& dir) { return walk_has_data(dir); }

}  // namespace gw::convert
